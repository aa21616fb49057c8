lumora_add_executable(lumora_x11_windows_fixture SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/x11_windows_fixture.cpp DEPS X11)

lumora_add_gtest(lumora_window_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/window_test.cpp
  DEPS lumora_media_core lumora_testing IN lumora_media_tests
  LABELS integration)
target_compile_definitions(lumora_window_test INTERFACE
  LUMORA_X11_FIXTURE="$<TARGET_FILE:lumora_x11_windows_fixture>")
add_dependencies(lumora_window_test lumora_x11_windows_fixture)
