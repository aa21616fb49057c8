# A program of its own: its exit test needs the order in which this program's statics are made.
lumora_add_gtest(lumora_core_async_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/async_channel_test.cpp ${CMAKE_CURRENT_LIST_DIR}/async_mutex_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/runtime_test.cpp ${CMAKE_CURRENT_LIST_DIR}/oneshot_test.cpp
  DEPS lumora_asio)
