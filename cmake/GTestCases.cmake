# Run after a GoogleTest binary is built: writes the names of its cases ("Suite.Case", one a
# line), for the CTest file of lumora_add_gtest. Variables (-D): EXE, and either OUT (the file of
# all its cases) or MEMBERS (a bundle's: lines "source|case list", each case going to the list of
# the source that defines it).
if(MEMBERS)
  get_filename_component(_dir "${EXE}" DIRECTORY)
  set(_json "${EXE}.list.json")
  execute_process(
    COMMAND "${EXE}" --gtest_list_tests "--gtest_output=json:${_json}"
    OUTPUT_VARIABLE listing
    ERROR_VARIABLE errors
    RESULT_VARIABLE rc
    TIMEOUT 60)
else()
  execute_process(
    COMMAND "${EXE}" --gtest_list_tests
    OUTPUT_VARIABLE listing
    ERROR_VARIABLE errors
    RESULT_VARIABLE rc
    TIMEOUT 60)
endif()
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${EXE} --gtest_list_tests failed (${rc}):\n${listing}${errors}")
endif()

if(NOT MEMBERS)
  set(names "")
  set(suite "")
  string(REPLACE "\n" ";" lines "${listing}")
  foreach(line IN LISTS lines)
    if(line MATCHES "^([^ #][^ ]*)\\.( .*)?$")
      set(suite "${CMAKE_MATCH_1}")
    elseif(line MATCHES "^  ([^ #]+)" AND suite)
      set(case "${CMAKE_MATCH_1}")
      if(NOT case MATCHES "^DISABLED_" AND NOT suite MATCHES "^DISABLED_")
        string(APPEND names "${suite}.${case}\n")
      endif()
    endif()
  endforeach()
  file(WRITE "${OUT}" "${names}")
  return()
endif()

file(STRINGS "${MEMBERS}" members)
set(lists "")
foreach(member IN LISTS members)
  string(REGEX MATCH "^([^|]*)\\|(.*)$" _ "${member}")
  set(list_of_${CMAKE_MATCH_1} "${CMAKE_MATCH_2}")
  list(APPEND lists "${CMAKE_MATCH_2}")
  set(cases_of_${CMAKE_MATCH_2} "")
endforeach()
list(REMOVE_DUPLICATES lists)
file(READ "${_json}" json)
file(REMOVE "${_json}")
string(JSON suites LENGTH "${json}" testsuites)
math(EXPR last_suite "${suites} - 1")
foreach(i RANGE ${last_suite})
  string(JSON suite GET "${json}" testsuites ${i} name)
  string(JSON count LENGTH "${json}" testsuites ${i} testsuite)
  math(EXPR last_case "${count} - 1")
  foreach(j RANGE ${last_case})
    string(JSON case GET "${json}" testsuites ${i} testsuite ${j} name)
    string(JSON source GET "${json}" testsuites ${i} testsuite ${j} file)
    if(case MATCHES "^DISABLED_" OR suite MATCHES "^DISABLED_")
      continue()
    endif()
    if(NOT DEFINED list_of_${source})
      message(FATAL_ERROR "${EXE}: ${suite}.${case} is defined in ${source}, which is no test's source")
    endif()
    set(_list "${list_of_${source}}")
    string(APPEND cases_of_${_list} "${suite}.${case}\n")
  endforeach()
endforeach()
foreach(_list IN LISTS lists)
  file(WRITE "${_list}" "${cases_of_${_list}}")
endforeach()
