# Casts of the monitor a real headless portal stack hands out (lumora::testing::PortalStack), to
# the webrtcbin receiver and the es-stream receiver on a host of their own (receiver_host.hpp).
lumora_add_gtest(lumora_session_portal_cast_e2e_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/portal_cast_e2e_test.cpp
  DEPS lumora_session_test_support LABELS e2e TIMEOUT 180 IN lumora_session_tests
  NETNS empty)
if(TARGET lumora_session_portal_cast_e2e_test)
  target_compile_definitions(lumora_session_portal_cast_e2e_test INTERFACE
    LUMORA_WEBRTC_RECEIVER="${CMAKE_CURRENT_LIST_DIR}/webrtc_receiver.py"
    LUMORA_ESS1_RECEIVER="${CMAKE_CURRENT_LIST_DIR}/ess1_receiver.py")
endif()
