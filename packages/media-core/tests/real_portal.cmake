# The negotiation and the PipeWire capture against a real headless portal stack
# (lumora::testing::PortalStack); skips where the machine cannot run it.
lumora_add_gtest(lumora_media_real_portal_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/real_portal_test.cpp
  DEPS lumora_media_core lumora_testing IN lumora_media_tests
  LABELS integration
  TIMEOUT 90)
