lumora_add_gtest(lumora_desktop_commands_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/commands_test.cpp ${CMAKE_CURRENT_LIST_DIR}/environment_test.cpp
  DEPS lumora_desktop_commands lumora_testing
  IN lumora_desktop_tests)
