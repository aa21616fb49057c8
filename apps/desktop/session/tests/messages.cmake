# The runtime's reaction to signaling messages: tables on a runtime built from scripted parts. In a
# private network namespace: the address a TV receiver is given comes from the test's own route.
lumora_add_gtest(lumora_session_messages_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/messages_test.cpp
  DEPS lumora_session_test_support LABELS unit TIMEOUT 60 IN lumora_session_tests
  NETNS empty)
# The same over the wire: the real in-process signaling server and a receiver on Python's
# websockets (tv_peer.py), in a private network namespace whose addresses are the test's.
lumora_add_gtest(lumora_session_receiver_peer_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/receiver_peer_test.cpp
  DEPS lumora_session_test_support LABELS integration TIMEOUT 90 IN lumora_session_tests
  NETNS empty)
if(TARGET lumora_session_receiver_peer_test)
  target_compile_definitions(lumora_session_receiver_peer_test INTERFACE
    LUMORA_SESSION_TV_PEER="${CMAKE_CURRENT_LIST_DIR}/tv_peer.py")
endif()
