# Run after a test binary is linked (tavmir_test(), cmake/TavmirTargets.cmake): lists its
# GoogleTest cases and writes one CTest test per test suite, named <binary>.<suite>, which
# runs the suite's cases in one process (`--gtest_filter=<suite>.*`). A process of the
# sanitizer build costs about a third of a second to start and end (the dynamic loader, the
# sanitizers' set-up, the leak check), which one process per case paid for over a thousand
# short cases. A suite listed in CASE_SUITES (cases that need a process of their own, such
# as those of a process-wide state) gets a test per case, <binary>.<suite>.<case>. Disabled
# cases (helpers that tests start as children) get no test.
#
# Each test writes GoogleTest's XML report to <TEST_RESULTS_DIR>/<binary>/<name>.xml, where
# scripts/test.sh finds the skipped cases and the times of single cases.
#
# -D TEST_EXECUTABLE=<binary> -D TEST_WORKING_DIR=<folder> -D CTEST_FILE=<output>
# -D TEST_RESULTS_DIR=<folder> -D TEST_PROPERTIES=<name|value|name|value...> (the test
# properties, '|' for ';') -D CASE_SUITES=<suite|suite...> -D COSTS=<suite=seconds|...>

cmake_minimum_required(VERSION 3.25)

execute_process(COMMAND "${TEST_EXECUTABLE}" --gtest_list_tests
                WORKING_DIRECTORY "${TEST_WORKING_DIR}"
                TIMEOUT 60
                OUTPUT_VARIABLE listing
                ERROR_VARIABLE errors
                RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  file(REMOVE "${CTEST_FILE}")
  message(FATAL_ERROR "Listing the tests of ${TEST_EXECUTABLE} failed (${result}):\n${listing}${errors}")
endif()

string(REPLACE "|" ";" properties "${TEST_PROPERTIES}")
string(REPLACE "|" ";" case_suites "${CASE_SUITES}")
string(REPLACE "|" ";" costs "${COSTS}")
set(named_costs)
foreach(entry IN LISTS costs)
  if(NOT entry MATCHES "^([^=]+)=([0-9]+)$")
    message(FATAL_ERROR "A test cost is <suite>=<seconds>, not ${entry}")
  endif()
  set("cost_${CMAKE_MATCH_1}" "${CMAKE_MATCH_2}")
  list(APPEND named_costs "${CMAKE_MATCH_1}")
endforeach()
get_filename_component(binary "${TEST_EXECUTABLE}" NAME)
set(text "")

# One test running the cases that `filter` selects; `suite` names its cost.
function(tavmir_add_batch name filter suite)
  string(REPLACE "/" "_" report "${name}")
  set(report "${TEST_RESULTS_DIR}/${binary}/${report}.xml")
  set(test "${binary}.${name}")
  string(APPEND text "add_test([==[${test}]==] [==[${TEST_EXECUTABLE}]==] [==[--gtest_filter=${filter}]==]"
                     " [==[--gtest_output=xml:${report}]==])\n")
  string(APPEND text "set_tests_properties([==[${test}]==] PROPERTIES WORKING_DIRECTORY [==[${TEST_WORKING_DIR}]==]")
  foreach(item IN LISTS properties)
    string(APPEND text " [==[${item}]==]")
  endforeach()
  if(DEFINED "cost_${suite}")
    string(APPEND text " COST ${cost_${suite}}")
    list(REMOVE_ITEM named_costs "${suite}")
    set(named_costs "${named_costs}" PARENT_SCOPE)
  endif()
  string(APPEND text ")\n")
  set(text "${text}" PARENT_SCOPE)
endfunction()

# As GoogleTest has it: a suite or case whose name, or the part after a '/', starts with
# DISABLED_ is disabled.
string(REPLACE "\n" ";" lines "${listing}")
set(suite "")
set(suite_disabled OFF)
set(listed)
foreach(line IN LISTS lines)
  if(line MATCHES "^([^ #][^ ]*)\\.( .*)?$")
    set(suite "${CMAKE_MATCH_1}")
    set(suite_disabled OFF)
    if(suite MATCHES "(^|/)DISABLED_")
      set(suite_disabled ON)
    endif()
  elseif(line MATCHES "^  ([^ ]+)" AND NOT suite STREQUAL "" AND NOT suite_disabled)
    set(case "${CMAKE_MATCH_1}")
    if(case MATCHES "(^|/)DISABLED_")
      continue()
    endif()
    if(suite IN_LIST case_suites)
      tavmir_add_batch("${suite}.${case}" "${suite}.${case}" "${suite}")
    elseif(NOT suite IN_LIST listed)
      list(APPEND listed "${suite}")
      tavmir_add_batch("${suite}" "${suite}.*" "${suite}")
    endif()
  endif()
endforeach()
list(REMOVE_DUPLICATES named_costs)
if(named_costs)
  file(REMOVE "${CTEST_FILE}")
  message(FATAL_ERROR "${binary} has no test suite ${named_costs} that COSTS names")
endif()
file(WRITE "${CTEST_FILE}" "${text}")
# A full disk leaves a short file behind without an error, and the binary's tests would
# silently not run.
string(LENGTH "${text}" expected)
file(SIZE "${CTEST_FILE}" written)
if(NOT written EQUAL expected)
  file(REMOVE "${CTEST_FILE}")
  message(FATAL_ERROR "Writing ${CTEST_FILE} failed: ${written} of ${expected} bytes written")
endif()
