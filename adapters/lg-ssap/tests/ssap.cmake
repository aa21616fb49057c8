lumora_add_gtest(lumora_lg_ssap_unit_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ssap_unit_test.cpp ${CMAKE_CURRENT_LIST_DIR}/pointer_unit_test.cpp
  DEPS lumora_lg_ssap IN lumora_lg_ssap_tests)

include(${PROJECT_SOURCE_DIR}/tests/fake_tv/fake_tv.cmake)

# Against the fake TV (python3-websockets) over ws and wss.
lumora_add_gtest(lumora_lg_ssap_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ssap_test.cpp
  DEPS lumora_lg_ssap lumora_fake_tv
  LABELS integration
  IN lumora_lg_ssap_tests)

# The manager and the pointer socket against the fake TV, credentials in a temporary file.
lumora_add_gtest(lumora_lg_manager_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/manager_test.cpp
  DEPS lumora_lg_ssap lumora_fake_tv
  LABELS integration
  IN lumora_lg_ssap_tests)
# A search through the manager with real multicast, inside a private network namespace only.
lumora_add_gtest(lumora_lg_manager_discover_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/manager_discover_test.cpp
  DEPS lumora_lg_ssap lumora_fake_tv
  LABELS integration
  NETNS lo
  IN lumora_lg_ssap_tests)
# The default store on gnome-keyring, on a private bus.
lumora_add_gtest(lumora_lg_manager_keyring_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/manager_keyring_test.cpp
  DEPS lumora_lg_ssap lumora_fake_tv lumora_lg_secret_bus
  LABELS e2e
  IN lumora_lg_ssap_tests)
# The manager's receiver launch and remote-control commands against the fake TV.
lumora_add_gtest(lumora_lg_control_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/control_test.cpp
  DEPS lumora_lg_ssap lumora_fake_tv
  LABELS integration
  IN lumora_lg_ssap_tests)
