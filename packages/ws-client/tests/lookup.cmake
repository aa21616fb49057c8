lumora_add_gtest(lumora_ws_client_lookup_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/lookup_test.cpp
  DEPS lumora_ws_client
  LABELS integration TIMEOUT 60
  WRAPPER ${CMAKE_CURRENT_LIST_DIR}/with-silent-dns
  IN lumora_ws_client_tests)
