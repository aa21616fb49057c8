lumora_add_gtest(lumora_lg_ssap_unit_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ssap_unit_test.cpp
  DEPS lumora_lg_ssap)

include(${PROJECT_SOURCE_DIR}/tests/fake_tv/fake_tv.cmake)

# Against the fake TV (python3-websockets) over ws and wss.
lumora_add_gtest(lumora_lg_ssap_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ssap_test.cpp
  DEPS lumora_lg_ssap lumora_fake_tv
  LABELS integration)
