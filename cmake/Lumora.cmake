# Helpers shared by every component.

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(OpenSSL 3 REQUIRED)
if(LUMORA_TESTS AND NOT LUMORA_FUZZ)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()

# Every target of project code compiles with these, through the helpers below.
set(LUMORA_WARNINGS -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # GCC 12 takes the frames of Asio's coroutines, which Asio recycles through aligned_alloc, for
  # mismatched allocations.
  list(APPEND LUMORA_WARNINGS $<$<COMPILE_LANGUAGE:CXX>:-Wno-mismatched-new-delete>)
endif()

# How much debug information the objects carry: "full" (-g), "lines" (-g1: line tables only, which
# is what the sanitizers' reports, backtraces and profilers need; the presets use it, since the
# full information of the Asio and Beast templates costs more to compile, link and compress than
# the code itself) or "none".
set(LUMORA_DEBUG_INFO "full" CACHE STRING "Debug information: full, lines or none")
set_property(CACHE LUMORA_DEBUG_INFO PROPERTY STRINGS full lines none)
if(LUMORA_DEBUG_INFO STREQUAL "lines")
  add_compile_options(-g1)
elseif(LUMORA_DEBUG_INFO STREQUAL "none")
  add_compile_options(-g0)
elseif(NOT LUMORA_DEBUG_INFO STREQUAL "full")
  message(FATAL_ERROR "LUMORA_DEBUG_INFO must be full, lines or none, not ${LUMORA_DEBUG_INFO}")
endif()

# Two checkouts of one commit in different folders share their ccache entries: the debug
# information and __FILE__ name files relative to the source tree, and ccache is told where the
# tree is (paths under it are hashed relative to it, the working directory not at all). Set here
# rather than in a user's ccache configuration, which a CI machine does not have. The sloppiness is
# the one the development machines' configuration has, so that both make the same entries.
add_compile_options(-ffile-prefix-map=${PROJECT_SOURCE_DIR}/=)
foreach(_lang C CXX)
  if(CMAKE_${_lang}_COMPILER_LAUNCHER)
    list(GET CMAKE_${_lang}_COMPILER_LAUNCHER 0 _launcher)
    get_filename_component(_launcher ${_launcher} NAME)
    if(_launcher STREQUAL "ccache")
      set(CMAKE_${_lang}_COMPILER_LAUNCHER env CCACHE_BASEDIR=${PROJECT_SOURCE_DIR} CCACHE_NOHASHDIR=1
          CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
          ${CMAKE_${_lang}_COMPILER_LAUNCHER})
    endif()
  endif()
endforeach()
# Every compile and link waits for a job slot of scripts/job-slot (at once when no slots are set):
# scripts/test holds a tree that builds beside a test stage to part of the cores and hands it the
# rest as soon as those tests end, without restarting the build.
set(_job_slot ${PROJECT_SOURCE_DIR}/scripts/job-slot)
foreach(_lang C CXX)
  if(NOT CMAKE_${_lang}_COMPILER_LAUNCHER MATCHES "job-slot")
    set(CMAKE_${_lang}_COMPILER_LAUNCHER ${_job_slot} ${CMAKE_${_lang}_COMPILER_LAUNCHER})
  endif()
  if(NOT CMAKE_${_lang}_LINKER_LAUNCHER MATCHES "job-slot")
    set(CMAKE_${_lang}_LINKER_LAUNCHER ${_job_slot} ${CMAKE_${_lang}_LINKER_LAUNCHER})
  endif()
endforeach()

# Full debug sections are stored compressed, in objects and in what links them: every test binary
# carries the session and shell libraries, and the debug names of their Asio and Beast templates
# would make most of a build tree's size. Line tables are small, and compressing them costs more
# compile and link time than it saves on disk. gdb, addr2line and the sanitizers' symbolizers read
# either form.
if(LUMORA_DEBUG_INFO STREQUAL "full")
  add_compile_options(-gz)
  add_link_options(-gz)
endif()

# Each target's sources compile in batches of a few files (a unity build): the Asio, Beast,
# GStreamer and record-toolkit headers, and the templates every file instantiates from them, are
# then compiled once a batch instead of once a file, which is most of the build's time. Sources
# keep their constants and helpers in names of their own, since a batch is one translation unit.
# -DLUMORA_UNITY=OFF compiles file by file (a single edit then rebuilds one file, not its batch).
option(LUMORA_UNITY "Compile each target's sources in batches (unity build)" ON)
if(LUMORA_UNITY)
  set(CMAKE_UNITY_BUILD ON)
  if(NOT DEFINED CMAKE_UNITY_BUILD_BATCH_SIZE)
    set(CMAKE_UNITY_BUILD_BATCH_SIZE 8)
  endif()
endif()
include(CheckLinkerFlag)
# LLVM's linker where it is installed: it links the test programs, each of which carries the
# session and shell libraries, in under half the CPU time of the BFD linker.
check_linker_flag(CXX "-fuse-ld=lld" LUMORA_LLD)
if(LUMORA_LLD)
  add_link_options(-fuse-ld=lld)
else()
  # Relative relocations packed: a sanitizer build's check-site records would otherwise need a
  # relocation each, a third of every such binary. (Debian's lld 14 cannot: it packs them without
  # the glibc version note the loader insists on.)
  check_linker_flag(CXX "-Wl,-z,pack-relative-relocs" LUMORA_PACKED_RELOCS)
  if(LUMORA_PACKED_RELOCS)
    add_link_options(-Wl,-z,pack-relative-relocs)
  endif()
endif()

# lumora_add_library(NAME [SOURCES ...] [INCLUDE dir] [DEPS ...] [PRIVATE_DEPS ...] [MODULE]
#                    [EXCLUDE_FROM_ALL])
# Public headers live in INCLUDE (default include/), sources in src/. Without sources the library
# is an interface library. MODULE makes a loadable module (dlopen, LD_PRELOAD) instead of a static
# library; EXCLUDE_FROM_ALL builds it only for what links it.
function(lumora_add_library name)
  cmake_parse_arguments(ARG "MODULE;EXCLUDE_FROM_ALL" "INCLUDE" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  if(NOT ARG_INCLUDE)
    set(ARG_INCLUDE include)
  endif()
  get_filename_component(_include ${ARG_INCLUDE} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  set(_exclude)
  if(ARG_EXCLUDE_FROM_ALL)
    set(_exclude EXCLUDE_FROM_ALL)
  endif()
  if(ARG_SOURCES)
    set(_type STATIC)
    if(ARG_MODULE)
      set(_type MODULE)
    endif()
    add_library(${name} ${_type} ${_exclude} ${ARG_SOURCES})
    target_include_directories(${name} PUBLIC ${_include})
    target_compile_options(${name} PRIVATE ${LUMORA_WARNINGS})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${_include})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# lumora_add_executable(NAME SOURCES ... [DEPS ...]): a program of project code (the application,
# test helpers and peers, benchmarks), with the project's warnings.
function(lumora_add_executable name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${LUMORA_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
endfunction()

# lumora_in_netns(VAR [lo|empty]): sets VAR to the command that runs what follows it in a private
# network namespace of scripts/in-netns: by default lo with multicast and a veth pair whose two
# ends are both inside; `lo` for lo alone; `empty` for one with no interface up, which the command
# lays out itself.
function(lumora_in_netns var)
  set(_cmd ${PROJECT_SOURCE_DIR}/scripts/in-netns)
  if(ARGC GREATER 1)
    if(ARGV1 STREQUAL "lo" OR ARGV1 STREQUAL "empty")
      list(APPEND _cmd --${ARGV1})
    else()
      message(FATAL_ERROR "network namespace layout must be lo or empty, not ${ARGV1}")
    endif()
  endif()
  set(${var} ${_cmd} PARENT_SCOPE)
endfunction()

set(LUMORA_TEST_LABELS "" CACHE STRING "Labels of the tests to build, when not all (for example unit;integration)")

# lumora_add_gtest(NAME SOURCES ... [DEPS ...] [LABELS unit|integration|e2e] [IN BUNDLE]
#                  [TIMEOUT seconds] [NETNS [lo|empty]] [WRAPPER cmd ...] [ENV VAR=value ...]
#                  [SYSTEM_STACKS])
# NETNS runs each case in a private network namespace of its own (lumora_in_netns: lo and a veth
# pair; `lo` for lo alone; `empty` for one with nothing up, which the test lays out itself).
# WRAPPER runs the test binary inside a prepared environment, within that namespace when both are
# given.
# IN BUNDLE compiles the sources into the test program BUNDLE, which the tests of one folder share:
# one program links the libraries once and compiles its sources in unity batches, where a program
# per test would compile the same headers and templates again for each. NAME keeps its CTest
# entries, labels, wrapper, environment and time limit; its cases are those defined in its own
# sources. NAME is then an interface library that BUNDLE links: its definitions, options and
# dependencies (target_compile_definitions(NAME INTERFACE ...), add_dependencies(NAME ...)) reach
# BUNDLE. A bundle takes only tests of its own folder, and none that installs a global test
# environment or a main of its own (every case of the bundle would get it).
# SYSTEM_STACKS (or LUMORA_SYSTEM_STACKS set in the declaring folder): the test's allocations go
# through GLib and GStreamer, whose process-lifetime blocks the leak suppressions (tests/lsan.supp)
# name by their system-library frames. Those libraries have no frame pointers, so LeakSanitizer's
# fast unwinding, which every other test uses, stops at their first frame (a leak reads "malloc,
# g_malloc" and nothing more): these tests unwind each allocation in full instead, twelve frames
# deep, which holds the frames the suppressions name and the test's own frames above them
# (LUMORA_SYSTEM_STACK_LSAN_OPTIONS); the full depth of 30 costs 40 % more of their CPU.
set(LUMORA_SYSTEM_STACK_LSAN_OPTIONS "fast_unwind_on_malloc=0:malloc_context_size=12")
function(lumora_add_gtest name)
  if(NOT LUMORA_TESTS OR LUMORA_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "SYSTEM_STACKS" "TIMEOUT;IN;NETNS" "SOURCES;DEPS;LABELS;WRAPPER;ENV" ${ARGN})
  if(DEFINED ARG_NETNS)
    lumora_in_netns(_netns ${ARG_NETNS})
    list(PREPEND ARG_WRAPPER ${_netns})
  elseif("NETNS" IN_LIST ARG_KEYWORDS_MISSING_VALUES)
    lumora_in_netns(_netns)
    list(PREPEND ARG_WRAPPER ${_netns})
  endif()
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  if(ARG_IN)
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  else()
    add_executable(${name} ${ARG_SOURCES})
    target_compile_options(${name} PRIVATE ${LUMORA_WARNINGS})
    target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  endif()
  # A preset may keep some tests only: by name or folder (LUMORA_ONLY_TESTS: test names, or folders
  # from the top whose tests all stay) and by label (LUMORA_TEST_LABELS: the labels its stage runs).
  # The others are neither built by default nor run.
  set(_kept TRUE)
  if(LUMORA_ONLY_TESTS)
    file(RELATIVE_PATH _folder ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
    if(NOT name IN_LIST LUMORA_ONLY_TESTS AND NOT _folder IN_LIST LUMORA_ONLY_TESTS)
      set(_kept FALSE)
    endif()
  endif()
  if(LUMORA_TEST_LABELS)
    set(_labelled FALSE)
    foreach(label IN LISTS ARG_LABELS)
      if(label IN_LIST LUMORA_TEST_LABELS)
        set(_labelled TRUE)
      endif()
    endforeach()
    if(NOT _labelled)
      set(_kept FALSE)
    endif()
  endif()
  if(NOT _kept)
    if(NOT ARG_IN)
      set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL TRUE)
    endif()
    set_property(GLOBAL APPEND PROPERTY LUMORA_LEFT_OUT_TESTS ${name})
    return()
  endif()
  set_property(GLOBAL APPEND PROPERTY LUMORA_KEPT_TESTS ${name})
  set(_list ${CMAKE_CURRENT_BINARY_DIR}/${name}.cases)
  set(_exe ${name})
  if(ARG_IN)
    set(_exe ${ARG_IN})
    _lumora_bundle_join(${ARG_IN} ${name} ${_list} ${ARG_SOURCES})
  endif()
  set(_env "LUMORA_SOURCE_DIR=${PROJECT_SOURCE_DIR}" "LUMORA_BINARY_DIR=${PROJECT_BINARY_DIR}" ${ARG_ENV})
  # One CTest entry per test case, so that a skipped case shows as skipped. Each case runs in a
  # process of its own: fixtures that a suite starts (Xvfb, sound servers, buses) start per case.
  # The cases are listed after each build (cmake/GTestCases.cmake). The entry named after the
  # test only lists them: it fails when the binary was not built, and properties that callers
  # set on it (set_tests_properties(<name> ...)) are passed on to every case.
  set(_cmd "")
  foreach(arg IN LISTS ARG_WRAPPER ITEMS $<TARGET_FILE:${_exe}>)
    string(APPEND _cmd " [==[${arg}]==]")
  endforeach()
  set_property(GLOBAL PROPERTY LUMORA_GTEST_COMMAND_${name} "${_cmd}")
  add_test(NAME ${name} COMMAND $<TARGET_FILE:${_exe}> --gtest_list_tests)
  set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT} ENVIRONMENT "${_env}"
    SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
  if(ARG_SYSTEM_STACKS OR LUMORA_SYSTEM_STACKS)
    # Appended to the test preset's options, where the later of two settings holds.
    set_tests_properties(${name} PROPERTIES ENVIRONMENT_MODIFICATION
      "LSAN_OPTIONS=string_append::${LUMORA_SYSTEM_STACK_LSAN_OPTIONS}")
  endif()
  if(NOT ARG_IN)
    add_custom_command(TARGET ${name} POST_BUILD
      COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=0
              ${CMAKE_COMMAND} -D EXE=$<TARGET_FILE:${name}> -D OUT=${_list} -P ${PROJECT_SOURCE_DIR}/cmake/GTestCases.cmake
      BYPRODUCTS ${_list}
      VERBATIM)
  endif()
  cmake_language(EVAL CODE "cmake_language(DEFER CALL _lumora_gtest_cases [==[${name}]==])")
endfunction()

# Adds a test's sources to its bundle (made on its first test) and notes which case list each
# source's cases go to.
function(_lumora_bundle_join bundle name list)
  if(NOT TARGET ${bundle})
    add_executable(${bundle})
    target_compile_options(${bundle} PRIVATE ${LUMORA_WARNINGS})
    target_link_libraries(${bundle} PRIVATE GTest::gtest GTest::gmock GTest::gtest_main)
    set_property(GLOBAL PROPERTY LUMORA_BUNDLE_DIR_${bundle} ${CMAKE_CURRENT_SOURCE_DIR})
    set_property(GLOBAL APPEND PROPERTY LUMORA_KEPT_TESTS ${bundle})
    cmake_language(EVAL CODE "cmake_language(DEFER CALL _lumora_bundle_finish [==[${bundle}]==])")
  endif()
  get_property(_dir GLOBAL PROPERTY LUMORA_BUNDLE_DIR_${bundle})
  if(NOT _dir STREQUAL CMAKE_CURRENT_SOURCE_DIR)
    message(FATAL_ERROR "${name}: the bundle ${bundle} belongs to ${_dir}")
  endif()
  target_sources(${bundle} PRIVATE ${ARGN})
  target_link_libraries(${bundle} PRIVATE ${name})
  foreach(src IN LISTS ARGN)
    get_filename_component(_abs ${src} ABSOLUTE)
    file(RELATIVE_PATH _rel ${PROJECT_SOURCE_DIR} ${_abs})
    set_property(GLOBAL APPEND PROPERTY LUMORA_BUNDLE_MEMBERS_${bundle} "${_rel}|${list}")
  endforeach()
endfunction()

# Runs at the end of the bundle's directory: after each build, the bundle's cases are split into
# the case lists of its tests by the source that defines them.
function(_lumora_bundle_finish bundle)
  get_property(_members GLOBAL PROPERTY LUMORA_BUNDLE_MEMBERS_${bundle})
  set(_file ${CMAKE_CURRENT_BINARY_DIR}/${bundle}.members)
  string(REPLACE ";" "\n" _text "${_members}")
  file(WRITE ${_file} "${_text}\n")
  set(_lists "")
  foreach(member IN LISTS _members)
    string(REGEX REPLACE "^[^|]*\\|" "" _list "${member}")
    list(APPEND _lists ${_list})
  endforeach()
  list(REMOVE_DUPLICATES _lists)
  add_custom_command(TARGET ${bundle} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=0
            ${CMAKE_COMMAND} -D EXE=$<TARGET_FILE:${bundle}> -D MEMBERS=${_file}
            -P ${PROJECT_SOURCE_DIR}/cmake/GTestCases.cmake
    BYPRODUCTS ${_lists}
    VERBATIM)
endfunction()

# The programs that only tests left out of the build wait for (their add_dependencies, such as a
# window host only the end-to-end tests start) are left out as well. Called once every folder is in.
function(lumora_leave_out_helpers)
  get_property(_left GLOBAL PROPERTY LUMORA_LEFT_OUT_TESTS)
  get_property(_kept GLOBAL PROPERTY LUMORA_KEPT_TESTS)
  set(_needed "")
  foreach(test IN LISTS _kept)
    get_target_property(_deps ${test} MANUALLY_ADDED_DEPENDENCIES)
    if(_deps)
      list(APPEND _needed ${_deps})
    endif()
  endforeach()
  foreach(test IN LISTS _left)
    get_target_property(_deps ${test} MANUALLY_ADDED_DEPENDENCIES)
    foreach(dep IN LISTS _deps)
      if(TARGET ${dep} AND NOT dep IN_LIST _needed)
        get_target_property(_type ${dep} TYPE)
        if(_type STREQUAL "EXECUTABLE")
          set_target_properties(${dep} PROPERTIES EXCLUDE_FROM_ALL TRUE)
        endif()
      endif()
    endforeach()
  endforeach()
endfunction()

# Runs at the end of the directory that declared the test: writes the CTest file that adds one
# entry per listed case with the properties its binary's entry has by then.
function(_lumora_gtest_cases name)
  get_property(_cmd GLOBAL PROPERTY LUMORA_GTEST_COMMAND_${name})
  set(_props "")
  foreach(p IN ITEMS LABELS TIMEOUT ENVIRONMENT ENVIRONMENT_MODIFICATION SKIP_RETURN_CODE SKIP_REGULAR_EXPRESSION
                     WILL_FAIL RUN_SERIAL RESOURCE_LOCK PROCESSORS FIXTURES_REQUIRED)
    get_test_property(${name} ${p} _value)
    if(NOT _value STREQUAL "NOTFOUND")
      string(REPLACE "\\" "\\\\" _value "${_value}")
      string(REPLACE "\"" "\\\"" _value "${_value}")
      string(APPEND _props " ${p} \"${_value}\"")
    endif()
  endforeach()
  set(_list ${CMAKE_CURRENT_BINARY_DIR}/${name}.cases)
  set(_ctest ${CMAKE_CURRENT_BINARY_DIR}/${name}_tests.cmake)
  file(GENERATE OUTPUT ${_ctest} CONTENT "if(EXISTS [==[${_list}]==])
  file(STRINGS [==[${_list}]==] _cases)
  foreach(_case IN LISTS _cases)
    add_test(\"${name}.\${_case}\"${_cmd} --gtest_filter=\${_case})
    set_tests_properties(\"${name}.\${_case}\" PROPERTIES${_props})
  endforeach()
endif()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${_ctest})
endfunction()

# lumora_add_fuzzer(NAME SOURCES ... DEPS ...): only in the clang fuzz build.
function(lumora_add_fuzzer name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  target_compile_options(${name} PRIVATE ${LUMORA_WARNINGS} -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
endfunction()
