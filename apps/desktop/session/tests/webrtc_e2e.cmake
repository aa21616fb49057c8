# The session driver casting to real receivers on a host of their own (receiver_host.hpp): the
# Python webrtcbin receiver and headless Chromium with the page under browser/, which the
# session's server serves. Needs scripts/install-deps (chromium, the page's npm packages).
lumora_add_gtest(lumora_session_webrtc_e2e_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/webrtc_e2e_test.cpp
  DEPS lumora_session_internals lumora_testing LABELS e2e TIMEOUT 120 IN lumora_session_tests
  NETNS empty)
if(TARGET lumora_session_webrtc_e2e_test)
  # Each case encodes and decodes live and asserts the frame rate that arrives: it takes cores of
  # its own rather than sharing them with whatever else CTest runs beside it.
  if(TEST lumora_session_webrtc_e2e_test)
    set_tests_properties(lumora_session_webrtc_e2e_test PROPERTIES PROCESSORS 3)
  endif()
  add_dependencies(lumora_session_webrtc_e2e_test lumora-cli)
  target_compile_definitions(lumora_session_webrtc_e2e_test INTERFACE
    LUMORA_CLI="$<TARGET_FILE:lumora-cli>"
    LUMORA_WEBRTC_RECEIVER="${CMAKE_CURRENT_LIST_DIR}/webrtc_receiver.py"
    LUMORA_BROWSER_RECEIVER_DIR="${CMAKE_CURRENT_LIST_DIR}/browser")
endif()
