include(${PROJECT_SOURCE_DIR}/tests/fake_tv/fake_tv.cmake)

# The TV operations with the LG TV manager against the fake TV, in a private network namespace
# whose interfaces each case lays out.
lumora_add_gtest(lumora_session_tv_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tv_test.cpp
  DEPS lumora_session_test_support lumora_lg_ssap lumora_fake_tv LABELS integration TIMEOUT 120 IN lumora_session_tests
  NETNS empty)
