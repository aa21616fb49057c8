lumora_add_gtest(gcc_estimator_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/gcc_estimator_test.cpp
  DEPS lumora_media_core IN lumora_media_tests
  LABELS unit TIMEOUT 60)

lumora_add_gtest(gcc_delay_based_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/gcc_delay_based_test.cpp
  DEPS lumora_media_core IN lumora_media_tests
  LABELS unit TIMEOUT 60)

lumora_add_gtest(gcc_loss_based_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/gcc_loss_based_test.cpp
  DEPS lumora_media_core IN lumora_media_tests
  LABELS unit TIMEOUT 60)

lumora_add_gtest(gcc_element_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/gcc_element_test.cpp
  DEPS lumora_media_core PkgConfig::GST_CHECK IN lumora_media_tests
  LABELS unit TIMEOUT 60)

# A WebRTC sender and receiver pair across a tc tbf limit (also used by bench/gcc).
lumora_add_library(gcc_webrtc_peer
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/gcc_peer.cpp INCLUDE ${CMAKE_CURRENT_LIST_DIR}
  DEPS lumora_media_core lumora_testing)
lumora_add_executable(gcc_receiver SOURCES ${CMAKE_CURRENT_LIST_DIR}/gcc_receiver.cpp DEPS gcc_webrtc_peer)

# A real encoder must keep up with the shaped link for the estimate to climb; under the sanitizers
# it does not reliably, so this runs with the release build's end-to-end tests.
lumora_add_gtest(gcc_webrtc_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/gcc_webrtc_test.cpp
  DEPS gcc_webrtc_peer IN lumora_media_tests
  LABELS e2e TIMEOUT 90
  NETNS)
target_compile_definitions(gcc_webrtc_test INTERFACE LUMORA_GCC_RECEIVER="$<TARGET_FILE:gcc_receiver>")
add_dependencies(gcc_webrtc_test gcc_receiver)
