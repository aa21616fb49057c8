lumora_add_gtest(lumora_lg_keystore_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/keystore_test.cpp
  DEPS lumora_lg_ssap lumora_testing IN lumora_lg_ssap_tests)

# Secret Service tests, each test process on a private bus of its own (never the user's).
lumora_add_library(lumora_lg_secret_bus SOURCES ${CMAKE_CURRENT_LIST_DIR}/secret_bus.cpp
  INCLUDE ${CMAKE_CURRENT_LIST_DIR} DEPS lumora_testing)
target_compile_definitions(lumora_lg_secret_bus PRIVATE LUMORA_LG_SSAP_TESTS_DIR="${CMAKE_CURRENT_LIST_DIR}")
lumora_add_gtest(lumora_lg_keystore_secret_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/keystore_secret_test.cpp
  DEPS lumora_lg_ssap lumora_lg_secret_bus LABELS integration IN lumora_lg_ssap_tests)
lumora_add_gtest(lumora_lg_keystore_fallback_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/keystore_fallback_test.cpp
  DEPS lumora_lg_ssap lumora_lg_secret_bus LABELS integration IN lumora_lg_ssap_tests)
lumora_add_gtest(lumora_lg_keystore_bound_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/keystore_bound_test.cpp
  DEPS lumora_lg_ssap lumora_lg_secret_bus LABELS integration IN lumora_lg_ssap_tests)
