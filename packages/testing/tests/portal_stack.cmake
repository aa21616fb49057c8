# The headless portal stack: sway in a user namespace, so not in the sanitizer stage's reach of
# every machine; it skips where user namespaces are missing.
lumora_add_gtest(lumora_testing_portal_stack_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/portal_stack_test.cpp
  DEPS lumora_testing LABELS integration TIMEOUT 60 IN lumora_testing_tests)
