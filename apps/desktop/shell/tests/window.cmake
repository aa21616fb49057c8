# The tests start their helper programs from tests/ of the shell's build folder.
lumora_add_executable(lumora_desktop_window_host
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/window_host.cpp DEPS lumora_desktop_fixture_page lumora_desktop_lib)
set_target_properties(lumora_desktop_window_host PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/tests)

lumora_add_gtest(lumora_desktop_window_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/window_test.cpp
  DEPS lumora_desktop_lib lumora_testing lumora_protocol PkgConfig::WEBKITGTK
  LABELS e2e TIMEOUT 400
  NETNS lo
  IN lumora_desktop_tests)
add_dependencies(lumora_desktop_window_test lumora_desktop lumora_desktop_window_host)
