# The es-stream: its transport on loopback (plain, TLS, through the relay) with receivers written
# here, in Python and openssl, and the session side on scripted and real senders.
set(_es_receiver LUMORA_ESS1_RECEIVER="${CMAKE_CURRENT_LIST_DIR}/ess1_receiver.py")
lumora_add_gtest(lumora_session_es_transport_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/es_transport_test.cpp
  DEPS lumora_session_test_support LABELS integration TIMEOUT 120)
foreach(t lumora_session_es_transport_test)
  if(TARGET ${t})
    target_compile_options(${t} PRIVATE -Wno-mismatched-new-delete)
    target_compile_definitions(${t} PRIVATE ${_es_receiver})
  endif()
endforeach()
# In a private network namespace: the addresses the desktop names are the test's.
lumora_add_gtest(lumora_session_es_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/es_session_test.cpp
  DEPS lumora_session_test_support LABELS integration TIMEOUT 120
  WRAPPER unshare -rn)
if(TARGET lumora_session_es_test)
  target_compile_options(lumora_session_es_test PRIVATE -Wno-mismatched-new-delete)
endif()
