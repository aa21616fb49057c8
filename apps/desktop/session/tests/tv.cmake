include(${PROJECT_SOURCE_DIR}/tests/fake_tv/fake_tv.cmake)

# The TV operations with the LG TV manager against the fake TV, in a private network namespace
# whose interfaces each case lays out; the cases on the process's own credential store each on a
# private session bus with a Secret Service of their own.
lumora_add_gtest(lumora_session_tv_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tv_test.cpp
  DEPS lumora_session_test_support lumora_lg_ssap lumora_fake_tv lumora_lg_secret_bus LABELS integration
       TIMEOUT 120 IN lumora_session_tests
  NETNS empty)
