lumora_add_gtest(lumora_lg_discovery_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/discovery_test.cpp
  DEPS lumora_lg_ssap)
# Real multicast, inside a private network namespace only.
lumora_add_gtest(lumora_lg_discovery_netns_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/discovery_netns_test.cpp
  DEPS lumora_lg_ssap lumora_testing
  LABELS integration
  WRAPPER ${CMAKE_CURRENT_LIST_DIR}/in-lo-netns)
if(TARGET lumora_lg_discovery_netns_test)
  target_compile_definitions(lumora_lg_discovery_netns_test PRIVATE LUMORA_SOURCE_ROOT="${PROJECT_SOURCE_DIR}")
endif()
