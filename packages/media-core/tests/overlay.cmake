lumora_add_gtest(media_overlay_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/overlay_test.cpp ${CMAKE_CURRENT_SOURCE_DIR}/tests/registry.cpp
  DEPS lumora_media_core PkgConfig::GST_CHECK IN lumora_media_tests
  LABELS integration
  TIMEOUT 60
  ENV G_DEBUG=fatal-warnings)
