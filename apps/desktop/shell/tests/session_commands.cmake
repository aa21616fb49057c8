# The commands over the real runtime and searches, in a private network namespace; the TV
# credential store falls back to a file of its own at once (no session bus).
include(${PROJECT_SOURCE_DIR}/tests/fake_tv/fake_tv.cmake)
lumora_add_gtest(lumora_desktop_session_commands_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/session_commands_test.cpp
  DEPS lumora_desktop_commands lumora_testing lumora_fake_tv
  LABELS integration TIMEOUT 120
  NETNS
  ENV DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/lumora-bus
      XDG_CONFIG_HOME=${CMAKE_CURRENT_BINARY_DIR}/tests/session_commands_config
  IN lumora_desktop_tests)
