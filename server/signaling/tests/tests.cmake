lumora_add_library(lumora_signaling_test_support SOURCES ${CMAKE_CURRENT_LIST_DIR}/support.cpp
  DEPS lumora_signaling lumora_testing)
target_compile_definitions(lumora_signaling_test_support PUBLIC
  LUMORA_SIGNALING_HOST="$<TARGET_FILE:lumora_signaling_host>")

lumora_add_executable(lumora_signaling_host SOURCES ${CMAKE_CURRENT_LIST_DIR}/signaling_host.cpp
  DEPS lumora_signaling_test_support)

lumora_add_gtest(lumora_signaling_unit_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/metrics_test.cpp ${CMAKE_CURRENT_LIST_DIR}/config_test.cpp
  DEPS lumora_signaling LABELS unit IN lumora_signaling_tests)
lumora_add_gtest(lumora_signaling_tls_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tls_test.cpp
  DEPS lumora_signaling_test_support LABELS integration TIMEOUT 60 IN lumora_signaling_tests)
lumora_add_gtest(lumora_signaling_server_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/server_test.cpp ${CMAKE_CURRENT_LIST_DIR}/host_test.cpp
  DEPS lumora_signaling_test_support LABELS integration TIMEOUT 90 IN lumora_signaling_tests)
add_dependencies(lumora_signaling_server_test lumora_signaling_host)

lumora_add_gtest(lumora_signaling_rooms_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/rooms_test.cpp ${CMAKE_CURRENT_LIST_DIR}/tokens_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/join_throttle_test.cpp
  DEPS lumora_signaling LABELS unit IN lumora_signaling_tests)
lumora_add_gtest(lumora_signaling_ws_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ws_scenarios_test.cpp
  DEPS lumora_signaling_test_support LABELS integration TIMEOUT 120 IN lumora_signaling_tests)
target_compile_definitions(lumora_signaling_ws_test INTERFACE
  LUMORA_WS_SCENARIOS="${CMAKE_CURRENT_LIST_DIR}/ws_scenarios.py"
  LUMORA_WS_FAULTS="${CMAKE_CURRENT_LIST_DIR}/ws_faults.py"
  LUMORA_WS_FLOODS="${CMAKE_CURRENT_LIST_DIR}/ws_floods.py")
add_dependencies(lumora_signaling_ws_test lumora_signaling_host)

# A receiver silent for longer than a stock server's keep-alive ping interval: 155 s of waiting, so
# only in the release build's end-to-end tests.
lumora_add_gtest(lumora_signaling_ws_silence_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ws_silence_test.cpp
  DEPS lumora_signaling_test_support LABELS e2e TIMEOUT 240 IN lumora_signaling_tests)
target_compile_definitions(lumora_signaling_ws_silence_test INTERFACE
  LUMORA_WS_FAULTS="${CMAKE_CURRENT_LIST_DIR}/ws_faults.py")
add_dependencies(lumora_signaling_ws_silence_test lumora_signaling_host)

lumora_add_gtest(lumora_signaling_relay_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/relay_test.cpp
  DEPS lumora_signaling_test_support LABELS integration TIMEOUT 90 IN lumora_signaling_tests)
target_compile_definitions(lumora_signaling_relay_test INTERFACE
  LUMORA_RELAY_SCENARIOS="${CMAKE_CURRENT_LIST_DIR}/relay_scenarios.py")
add_dependencies(lumora_signaling_relay_test lumora_signaling_host)
lumora_add_gtest(lumora_signaling_ice_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ice_test.cpp
  DEPS lumora_signaling lumora_testing LABELS integration TIMEOUT 60 IN lumora_signaling_tests)

# Inner parts on their own: the room protocol of a connection without sockets, and the server's
# WebSocket framing against Beast's own reader and writer.
lumora_add_gtest(lumora_signaling_internals_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/connection_test.cpp ${CMAKE_CURRENT_LIST_DIR}/websocket_frames_test.cpp
  DEPS lumora_signaling LABELS unit IN lumora_signaling_tests)
target_include_directories(lumora_signaling_internals_test INTERFACE ${CMAKE_CURRENT_LIST_DIR}/../src)
