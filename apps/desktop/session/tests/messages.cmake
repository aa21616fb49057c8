# The runtime's reaction to signaling messages: tables on a runtime built from scripted parts.
lumora_add_gtest(lumora_session_messages_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/messages_test.cpp
  DEPS lumora_session_test_support LABELS unit TIMEOUT 60)
if(TARGET lumora_session_messages_test)
  target_compile_options(lumora_session_messages_test PRIVATE -Wno-mismatched-new-delete)
endif()
