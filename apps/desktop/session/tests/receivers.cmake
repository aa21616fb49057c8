lumora_add_gtest(lumora_session_receivers_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/receivers_test.cpp ${CMAKE_CURRENT_LIST_DIR}/invite_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/inviter_test.cpp
  DEPS lumora_session_internals lumora_testing LABELS integration TIMEOUT 60 IN lumora_session_tests)

# Two network namespaces with their own system bus and avahi-daemon (root only; skipped otherwise).
lumora_add_gtest(lumora_session_mdns_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/mdns_test.cpp
  DEPS lumora_session_internals lumora_testing LABELS integration TIMEOUT 90 IN lumora_session_tests
  WRAPPER ${CMAKE_CURRENT_LIST_DIR}/mdns-hosts
    --publish "Kitchen 47000 platform=androidtv ver=1.2" --publish "Attic 47001 platform=" --)
set_tests_properties(lumora_session_mdns_test PROPERTIES SKIP_RETURN_CODE 77)
add_dependencies(lumora_session_mdns_test lumora-cli)
target_compile_definitions(lumora_session_mdns_test INTERFACE LUMORA_CLI="$<TARGET_FILE:lumora-cli>")
