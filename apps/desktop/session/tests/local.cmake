lumora_add_gtest(lumora_session_local_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/portal_token_test.cpp ${CMAKE_CURRENT_LIST_DIR}/text_test.cpp
  DEPS lumora_session_internals lumora_testing LABELS unit IN lumora_session_tests)
# Runs in a private network namespace of its own; each case lays out its interfaces with `ip`.
lumora_add_gtest(lumora_session_net_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/net_test.cpp
  DEPS lumora_session_internals lumora_testing LABELS integration TIMEOUT 60 IN lumora_session_tests
  NETNS empty)
