# Capture sources: builders, caps translations and probes without services; then real captures
# from an X server, PulseAudio and PipeWire that each test process starts for itself.
# The builders' cases initialise GStreamer in a global test environment, which every case of a
# shared program would get: they keep a program of their own.
lumora_add_gtest(lumora_capture_unit_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/capture_unit_test.cpp
  DEPS lumora_media_core PkgConfig::GST_CHECK
  LABELS unit)

lumora_add_gtest(lumora_capture_x11_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/capture_x11_test.cpp
  DEPS lumora_media_core lumora_testing PkgConfig::GST IN lumora_media_tests
  LABELS integration TIMEOUT 60)

# Each case in a process of its own, with the sound-server set-up of its suite.
lumora_add_gtest(lumora_capture_pulse_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/capture_pulse_test.cpp
  DEPS lumora_media_core lumora_testing PkgConfig::GST IN lumora_media_tests
  LABELS integration TIMEOUT 60)

lumora_add_gtest(lumora_capture_pipewire_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/capture_pipewire_test.cpp
  DEPS lumora_media_core lumora_testing PkgConfig::GST IN lumora_media_tests
  LABELS integration TIMEOUT 90)
