# The es-stream: its transport on loopback (plain, TLS, through the relay) with receivers written
# here, in Python and openssl; the session side on scripted senders with the real transport; and
# end to end with the media engine, the run task, a signaling server and the Python receiver.
lumora_add_gtest(lumora_session_es_transport_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/es_transport_test.cpp
  DEPS lumora_session_test_support LABELS integration TIMEOUT 120 IN lumora_session_tests)
# These two in a private network namespace: the addresses the desktop names are the test's.
lumora_add_gtest(lumora_session_es_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/es_session_test.cpp
  DEPS lumora_session_test_support LABELS integration TIMEOUT 120 IN lumora_session_tests
  NETNS empty)
lumora_add_gtest(lumora_session_es_e2e_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/es_e2e_test.cpp
  DEPS lumora_session_test_support LABELS e2e TIMEOUT 180 IN lumora_session_tests
  NETNS empty)
foreach(t lumora_session_es_transport_test lumora_session_es_test lumora_session_es_e2e_test)
  if(TARGET ${t})
    target_compile_definitions(${t} INTERFACE LUMORA_ESS1_RECEIVER="${CMAKE_CURRENT_LIST_DIR}/ess1_receiver.py")
  endif()
endforeach()
