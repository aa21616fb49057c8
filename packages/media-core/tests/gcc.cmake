lumora_add_gtest(gcc_estimator_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/gcc_estimator_test.cpp
  DEPS lumora_media_core
  LABELS unit TIMEOUT 60)

lumora_add_gtest(gcc_element_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/gcc_element_test.cpp
  DEPS lumora_media_core PkgConfig::GST_CHECK
  LABELS unit TIMEOUT 60)
