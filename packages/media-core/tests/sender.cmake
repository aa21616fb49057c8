# Both senders as their owner sees them: create results, awaited events, start and stop.
lumora_add_gtest(media_sender_events_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/sender_events_test.cpp
  DEPS media_webrtc_peer lumora_asio IN lumora_media_tests
  LABELS integration
  TIMEOUT 60)
