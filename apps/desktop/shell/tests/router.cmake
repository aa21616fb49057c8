lumora_add_gtest(lumora_desktop_router_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/router_test.cpp
  DEPS lumora_desktop_commands lumora_protocol lumora_asio
  IN lumora_desktop_tests)
