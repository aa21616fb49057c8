lumora_add_gtest(lumora_core_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/error_test.cpp ${CMAKE_CURRENT_LIST_DIR}/log_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/uuid_test.cpp ${CMAKE_CURRENT_LIST_DIR}/channel_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/env_test.cpp ${CMAKE_CURRENT_LIST_DIR}/subprocess_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/utf8_test.cpp ${CMAKE_CURRENT_LIST_DIR}/fingerprint_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/debug_text_test.cpp ${CMAKE_CURRENT_LIST_DIR}/private_file_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/text_test.cpp ${CMAKE_CURRENT_LIST_DIR}/url_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/ack_watch_test.cpp
  DEPS lumora_core IN lumora_core_tests)
