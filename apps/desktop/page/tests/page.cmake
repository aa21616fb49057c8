# The interface page's unit tests (Vitest) and its type check, with the sample program whose JSON
# the page's record types are checked against. Included once, after every native library.
include_guard(GLOBAL)
if(NOT LUMORA_TESTS OR LUMORA_FUZZ)
  return()
endif()
find_program(LUMORA_NODE node REQUIRED)

set(_page ${PROJECT_SOURCE_DIR}/apps/desktop/page)
lumora_add_executable(lumora_page_samples SOURCES ${CMAKE_CURRENT_LIST_DIR}/native/page_samples.cpp DEPS lumora_session)
target_include_directories(lumora_page_samples PRIVATE ${PROJECT_SOURCE_DIR}/packages/protocol/tests)

add_test(NAME lumora_page_unit COMMAND ${LUMORA_NODE} node_modules/vitest/vitest.mjs run
  WORKING_DIRECTORY ${_page})
set_tests_properties(lumora_page_unit PROPERTIES LABELS unit TIMEOUT 300 ENVIRONMENT
  "NO_COLOR=1;LUMORA_PROTOCOL_SAMPLES=$<TARGET_FILE:lumora_protocol_samples>;LUMORA_PAGE_SAMPLES=$<TARGET_FILE:lumora_page_samples>")

add_test(NAME lumora_page_types COMMAND ${LUMORA_NODE} node_modules/typescript/bin/tsc --noEmit -p tsconfig.json
  WORKING_DIRECTORY ${_page})
set_tests_properties(lumora_page_types PROPERTIES LABELS unit TIMEOUT 300)

# The page in Debian's Chromium with a scripted bridge (tests/page), in a namespace with only lo;
# its light and dark screenshots land in the build tree.
lumora_in_netns(_page_lo lo)
add_test(NAME lumora_page_screen
  COMMAND ${_page_lo} ${LUMORA_NODE} node_modules/vitest/vitest.mjs run --config tests/page/vitest.config.ts
  WORKING_DIRECTORY ${_page})
set_tests_properties(lumora_page_screen PROPERTIES LABELS e2e TIMEOUT 600 ENVIRONMENT
  "NO_COLOR=1;LUMORA_PAGE_SHOTS=${PROJECT_BINARY_DIR}/apps/desktop/page-shots")

# The application's real window, one test file per screen (tests/window/*_test.py): Xvfb, openbox
# and a private bus in a private network namespace; the page is driven with xdotool and read
# through its accessibility tree, the X clipboard or WebKit's inspector.
lumora_in_netns(_page_lan)
add_test(NAME lumora_page_window
  COMMAND ${_page_lan} /usr/bin/python3 -m unittest discover -v -p "*_test.py"
  WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR}/window)
set(LUMORA_WINDOW_SHOTS ${PROJECT_BINARY_DIR}/apps/desktop/window-shots)
file(MAKE_DIRECTORY ${LUMORA_WINDOW_SHOTS})
set_tests_properties(lumora_page_window PROPERTIES LABELS e2e TIMEOUT 1200 ENVIRONMENT
  "PYTHONDONTWRITEBYTECODE=1;LUMORA_DESKTOP=$<TARGET_FILE:lumora_desktop>;LUMORA_FAKE_TV=${PROJECT_SOURCE_DIR}/tests/fake_tv/fake_tv.py;LUMORA_WINDOW_SHOTS=${LUMORA_WINDOW_SHOTS}")
