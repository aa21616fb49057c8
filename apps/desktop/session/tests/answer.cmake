# The receiver's answer as the run task applies it: awaited on a thread that goes on serving other
# tasks, through the media engine's webrtcbin and the media tests' webrtcbin receiver.
lumora_add_gtest(lumora_session_answer_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/answer_test.cpp
  DEPS lumora_session media_webrtc_peer LABELS integration TIMEOUT 120 IN lumora_session_tests SYSTEM_STACKS)
