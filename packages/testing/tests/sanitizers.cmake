# Faults the sanitizer stages must still report (the canary program makes them on purpose).
lumora_add_executable(lumora_sanitizer_canary SOURCES ${CMAKE_CURRENT_LIST_DIR}/sanitizer_canary.cpp
  DEPS lumora_glib Threads::Threads)
lumora_add_gtest(lumora_sanitizers_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/sanitizers_test.cpp DEPS lumora_testing
  LABELS unit IN lumora_testing_tests)
add_dependencies(lumora_sanitizers_test lumora_sanitizer_canary)
target_compile_definitions(lumora_sanitizers_test INTERFACE
  LUMORA_SANITIZER_CANARY="$<TARGET_FILE:lumora_sanitizer_canary>"
  LUMORA_SYSTEM_STACK_LSAN_OPTIONS="${LUMORA_SYSTEM_STACK_LSAN_OPTIONS}")
