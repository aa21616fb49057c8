lumora_add_library(media_webrtc_peer
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/webrtc_peer.cpp INCLUDE ${CMAKE_CURRENT_LIST_DIR}
  DEPS lumora_media_core)

lumora_add_gtest(media_webrtc_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/webrtc_test.cpp
  DEPS media_webrtc_peer lumora_testing IN lumora_media_tests
  LABELS integration
  TIMEOUT 60)

# Sender and receiver need an interface besides lo for ICE: both run inside a private namespace.
lumora_add_gtest(media_webrtc_loopback_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/webrtc_loopback_test.cpp
  DEPS media_webrtc_peer lumora_testing IN lumora_media_tests
  LABELS integration
  TIMEOUT 150
  NETNS)

# Headless Chromium receives the stream through a test page; needs scripts/install-deps (chromium
# and the page driver's npm packages).
lumora_add_gtest(media_webrtc_browser_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/webrtc_browser_test.cpp
  DEPS media_webrtc_peer lumora_protocol lumora_testing IN lumora_media_tests
  LABELS e2e
  TIMEOUT 90
  NETNS)
target_compile_definitions(media_webrtc_browser_test INTERFACE
  LUMORA_BROWSER_FIXTURE_DIR="${CMAKE_CURRENT_LIST_DIR}/browser")
