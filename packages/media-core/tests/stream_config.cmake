lumora_add_gtest(media_stream_config_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/stream_config_test.cpp ${CMAKE_CURRENT_LIST_DIR}/session_type_test.cpp
  DEPS lumora_media_core IN lumora_media_tests
  LABELS unit
  TIMEOUT 30)
