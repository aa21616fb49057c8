# The fake TV's C++ harness for tests (never installed).
if(NOT TARGET lumora_fake_tv)
  lumora_add_library(lumora_fake_tv SOURCES ${CMAKE_CURRENT_LIST_DIR}/fake_tv.cpp INCLUDE ${CMAKE_CURRENT_LIST_DIR}
    DEPS lumora_testing lumora_protocol)
  target_compile_definitions(lumora_fake_tv PRIVATE LUMORA_FAKE_TV="${CMAKE_CURRENT_LIST_DIR}/fake_tv.py")
endif()
