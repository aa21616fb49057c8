# The WebRTC stream of a session on scripted senders and a scripted portal.
lumora_add_gtest(lumora_session_webrtc_stream_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/webrtc_stream_test.cpp
  DEPS lumora_session_test_support LABELS unit TIMEOUT 60 IN lumora_session_tests)

# The settings step through the media engine's portal client, against the media engine's scripted
# portal on a private session bus. A program of its own: the bus is a global test environment,
# which every case of a shared program would start.
lumora_add_gtest(lumora_session_webrtc_portal_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/webrtc_portal_test.cpp
  DEPS lumora_session_test_support LABELS integration TIMEOUT 60)
if(TARGET lumora_session_webrtc_portal_test)
  target_include_directories(lumora_session_webrtc_portal_test PRIVATE ${PROJECT_SOURCE_DIR}/packages/media-core/tests)
endif()
