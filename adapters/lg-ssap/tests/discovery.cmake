# Its own program: its suite Discover is also the manager's search suite, with another fixture,
# and a program holds one fixture per suite (the suite's name is part of each test's name).
lumora_add_gtest(lumora_lg_discovery_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/discovery_test.cpp
  DEPS lumora_lg_ssap)
# Real multicast, inside a private network namespace only.
lumora_add_gtest(lumora_lg_discovery_netns_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/discovery_netns_test.cpp
  DEPS lumora_lg_ssap lumora_testing
  LABELS integration
  NETNS lo
  IN lumora_lg_ssap_tests)
if(TARGET lumora_lg_discovery_netns_test)
  target_compile_definitions(lumora_lg_discovery_netns_test INTERFACE LUMORA_SOURCE_ROOT="${PROJECT_SOURCE_DIR}")
endif()
