lumora_add_gtest(lumora_desktop_startup_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/startup_test.cpp
  DEPS lumora_desktop_lib lumora_testing PkgConfig::WEBKITGTK
  LABELS integration
  IN lumora_desktop_tests)
add_dependencies(lumora_desktop_startup_test lumora_desktop)
