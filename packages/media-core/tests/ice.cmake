lumora_add_gtest(media_ice_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/ice_test.cpp
  DEPS lumora_media_core IN lumora_media_tests
  LABELS integration
  ENV G_DEBUG=fatal-warnings)
