lumora_add_gtest(esstreamer_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/esstreamer_test.cpp ${CMAKE_CURRENT_LIST_DIR}/registry.cpp
  DEPS lumora_media_core media_webrtc_peer lumora_testing PkgConfig::GST_CHECK IN lumora_media_tests
  LABELS integration
  TIMEOUT 60
  ENV G_DEBUG=fatal-warnings)
