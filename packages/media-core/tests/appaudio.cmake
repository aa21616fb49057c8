# The application audio list; its PipeWire-backed cases run in lumora_capture_pipewire_test.
lumora_add_gtest(lumora_appaudio_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/appaudio_test.cpp
  DEPS lumora_media_core lumora_testing IN lumora_media_tests
  LABELS unit)
