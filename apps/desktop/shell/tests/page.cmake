# The fixture page: a small hand-written page embedded by the same generator as the product's.
# Built for the programs that link it only, so a tree without them builds no window.
file(GLOB_RECURSE LUMORA_FIXTURE_PAGE CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/page/*)
lumora_desktop_embed_page(${CMAKE_CURRENT_LIST_DIR}/page ${CMAKE_CURRENT_BINARY_DIR}/generated/fixture_page.cpp
  fixture_page DEPENDS ${LUMORA_FIXTURE_PAGE})
lumora_add_library(lumora_desktop_fixture_page EXCLUDE_FROM_ALL
  SOURCES ${CMAKE_CURRENT_BINARY_DIR}/generated/fixture_page.cpp DEPS lumora_desktop_lib)

lumora_add_gtest(lumora_desktop_page_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/page_test.cpp ${CMAKE_CURRENT_LIST_DIR}/config_test.cpp
  DEPS lumora_desktop_lib lumora_desktop_fixture_page lumora_testing OpenSSL::Crypto PkgConfig::BROTLIENC
  IN lumora_desktop_tests)
