# The fake TV's C++ harness for tests (never installed).
if(NOT TARGET lumora_fake_tv)
  add_library(lumora_fake_tv STATIC ${CMAKE_CURRENT_LIST_DIR}/fake_tv.cpp)
  target_include_directories(lumora_fake_tv PUBLIC ${CMAKE_CURRENT_LIST_DIR})
  target_link_libraries(lumora_fake_tv PUBLIC lumora_testing lumora_protocol)
  target_compile_definitions(lumora_fake_tv PRIVATE LUMORA_FAKE_TV="${CMAKE_CURRENT_LIST_DIR}/fake_tv.py")
endif()
