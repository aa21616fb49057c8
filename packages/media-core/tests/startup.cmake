lumora_add_executable(startup_probe SOURCES ${CMAKE_CURRENT_LIST_DIR}/startup_probe.cpp DEPS lumora_media_core)

lumora_add_gtest(media_startup_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/startup_test.cpp
  DEPS lumora_media_core lumora_testing IN lumora_media_tests
  LABELS integration
  TIMEOUT 60)
target_compile_definitions(media_startup_test INTERFACE LUMORA_STARTUP_PROBE="$<TARGET_FILE:startup_probe>")
add_dependencies(media_startup_test startup_probe)
