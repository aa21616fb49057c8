# Capture sources: builders, caps translations and probes without services; then real captures
# from an X server, PulseAudio and PipeWire that each test binary starts for itself.
lumora_add_gtest(lumora_capture_unit_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/capture_unit_test.cpp
  DEPS lumora_media_core PkgConfig::GST_CHECK
  LABELS unit)

lumora_add_gtest(lumora_capture_x11_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/capture_x11_test.cpp
  DEPS lumora_media_core lumora_testing PkgConfig::GST
  LABELS integration TIMEOUT 60)

lumora_add_gtest(lumora_capture_pulse_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/capture_pulse_test.cpp
  DEPS lumora_media_core lumora_testing PkgConfig::GST
  LABELS integration TIMEOUT 60 ENV GTEST_FILTER=PulseCapture.*)
# The other sound-server set-ups of that binary, one process each.
if(TARGET lumora_capture_pulse_test)
  foreach(suite PulseWithoutLoopback NoSoundServer)
    add_test(NAME lumora_capture_pulse_test_${suite} COMMAND $<TARGET_FILE:lumora_capture_pulse_test>)
    set_tests_properties(lumora_capture_pulse_test_${suite} PROPERTIES LABELS integration TIMEOUT 60
      ENVIRONMENT "GTEST_FILTER=${suite}.*;LUMORA_SOURCE_DIR=${PROJECT_SOURCE_DIR};LUMORA_BINARY_DIR=${PROJECT_BINARY_DIR}")
  endforeach()
endif()

lumora_add_gtest(lumora_capture_pipewire_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/capture_pipewire_test.cpp
  DEPS lumora_media_core lumora_testing PkgConfig::GST
  LABELS integration TIMEOUT 90)
