lumora_add_gtest(media_encoder_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/encoder_test.cpp ${CMAKE_CURRENT_SOURCE_DIR}/tests/fake_encoders.cpp ${CMAKE_CURRENT_SOURCE_DIR}/tests/registry.cpp
  DEPS lumora_media_core PkgConfig::GST_CHECK IN lumora_media_tests
  LABELS integration
  TIMEOUT 60
  ENV G_DEBUG=fatal-warnings)
lumora_add_gtest(media_bitrate_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/bitrate_test.cpp
  DEPS lumora_media_core IN lumora_media_tests
  LABELS unit)
