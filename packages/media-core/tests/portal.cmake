# The portal negotiation against a scripted portal (portal_mock.py) on a private session bus.
lumora_add_gtest(lumora_media_portal_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/portal_test.cpp
  DEPS lumora_media_core lumora_testing
  LABELS integration
  TIMEOUT 120)
