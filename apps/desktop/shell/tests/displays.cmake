lumora_add_executable(lumora_desktop_displays_probe
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/displays_probe.cpp DEPS lumora_desktop_lib PkgConfig::WEBKITGTK)
set_target_properties(lumora_desktop_displays_probe PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/tests)

lumora_add_gtest(lumora_desktop_displays_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/displays_test.cpp
  DEPS lumora_testing
  LABELS e2e TIMEOUT 120
  IN lumora_desktop_tests)
add_dependencies(lumora_desktop_displays_test lumora_desktop_displays_probe)
