# The portal negotiation against a scripted portal (portal_mock.py) on a private session bus.
# Both programs start that bus in a global test environment and point the process's session bus
# at it, which no other case must see: they stay programs of their own.
lumora_add_gtest(lumora_media_portal_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/portal_test.cpp
  DEPS lumora_media_core lumora_testing
  LABELS integration
  TIMEOUT 120)

# A negotiated capture read by the PipeWire video source, with its own private PipeWire.
lumora_add_gtest(lumora_media_portal_pipewire_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/portal_pipewire_test.cpp
  DEPS lumora_media_core lumora_testing
  LABELS integration
  TIMEOUT 90)
