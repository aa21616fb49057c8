# The element helpers: created with checked properties, added and linked in chains.
lumora_add_gtest(media_element_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/element_test.cpp
  DEPS lumora_media_core IN lumora_media_tests
  LABELS unit)
