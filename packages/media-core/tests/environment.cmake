lumora_add_gtest(media_environment_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/environment_test.cpp ${CMAKE_CURRENT_SOURCE_DIR}/tests/fake_encoders.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/tests/registry.cpp
  DEPS lumora_media_core IN lumora_media_tests
  LABELS integration
  ENV G_DEBUG=fatal-warnings)
