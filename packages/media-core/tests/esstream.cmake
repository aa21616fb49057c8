lumora_add_gtest(esstream_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/esstream_test.cpp
  DEPS lumora_media_core IN lumora_media_tests
  LABELS unit
  TIMEOUT 60)
