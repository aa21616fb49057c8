# Test support shared by the session's own tests and those of the concerns that build on the
# runtime (scripted TV and media, the scripted WebSocket peer, test certificates).
lumora_add_library(lumora_session_test_support
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/support.cpp
  INCLUDE ${CMAKE_CURRENT_LIST_DIR}
  DEPS lumora_session_internals lumora_testing)
target_compile_definitions(lumora_session_test_support PUBLIC
  LUMORA_SESSION_WS_PEER="${CMAKE_CURRENT_LIST_DIR}/ws_peer.py")

lumora_add_gtest(lumora_session_runtime_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/endpoint_test.cpp ${CMAKE_CURRENT_LIST_DIR}/runtime_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/ticker_test.cpp
  DEPS lumora_session_test_support LABELS unit TIMEOUT 60 IN lumora_session_tests)
lumora_add_gtest(lumora_session_client_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/signaling_client_test.cpp
  DEPS lumora_session_test_support LABELS integration TIMEOUT 180 IN lumora_session_tests)
# In a private network namespace: the local addresses, and so the session's URLs, are the test's.
lumora_add_gtest(lumora_session_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/session_test.cpp
  DEPS lumora_session_test_support LABELS integration TIMEOUT 120 IN lumora_session_tests
  NETNS empty)
