# Run after a test binary is linked (cmake -P): lists its GoogleTest cases and
# writes one CTest test per test suite, "<pkg>/<Suite>", that runs the suite's
# cases in one process (--gtest_filter=<Suite>.*). A process per suite rather
# than per case saves the sanitizers' start-up and exit work hundreds of
# times over; the output still names every case that fails.
#
#   -D TEST_EXECUTABLE=<binary> -D TEST_PKG=<pkg> -D TEST_WORKING_DIR=<dir>
#   -D TEST_LABELS=<label> -D TEST_COST=<n>
#   -D CTEST_FILE=<file to write>
#   -D TEST_LAUNCHER=<program>|<arg>|... (optional: each suite runs through it)
#   -D TEST_SUITE_COSTS=<Suite>=<n>|... (optional: the COST of single suites,
#      in place of TEST_COST)
#   -D TEST_KEY_SUITES=<Suite>|... -D TEST_KEYS_FILE=<file> (optional: the
#      suites that read the run's generated private keys from <file>, made
#      by the fixture tarnwick_private_keys)
foreach(var TEST_EXECUTABLE TEST_PKG TEST_WORKING_DIR CTEST_FILE)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "gtest_suites.cmake: ${var} is not set")
  endif()
endforeach()

# Listing runs no test; leak checking at exit is not wanted for it.
set(ENV{ASAN_OPTIONS} "detect_leaks=0")
execute_process(
  COMMAND "${TEST_EXECUTABLE}" --gtest_list_tests
  WORKING_DIRECTORY "${TEST_WORKING_DIR}"
  TIMEOUT 60
  OUTPUT_VARIABLE listing
  ERROR_VARIABLE listing_err
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  file(REMOVE "${CTEST_FILE}")
  message(FATAL_ERROR "Listing the tests of ${TEST_EXECUTABLE} failed (${rc}):\n${listing}${listing_err}")
endif()

# Lines: "Suite." (maybe followed by "  # TypeParam = ..."), then one
# indented line per case. Anything else (the "Running main() ..." banner) is
# skipped.
string(REPLACE "\n" ";" lines "${listing}")
set(suites "")
set(current "")
foreach(line IN LISTS lines)
  if(line MATCHES "^([^ #][^ ]*)\\.( .*)?$")
    set(current "${CMAKE_MATCH_1}")
    list(APPEND suites "${current}")
    set(cases_${current} 0)
  elseif(current AND line MATCHES "^  [^ ]")
    math(EXPR cases_${current} "${cases_${current}} + 1")
  endif()
endforeach()
if(NOT suites)
  message(FATAL_ERROR "${TEST_EXECUTABLE} lists no tests:\n${listing}")
endif()

set(launcher_args "")
if(TEST_LAUNCHER)
  string(REPLACE "|" ";" launcher_list "${TEST_LAUNCHER}")
  foreach(arg IN LISTS launcher_list)
    string(APPEND launcher_args "[==[${arg}]==] ")
  endforeach()
endif()

set(suite_cost_list "")
if(TEST_SUITE_COSTS)
  string(REPLACE "|" ";" suite_cost_list "${TEST_SUITE_COSTS}")
endif()
foreach(entry IN LISTS suite_cost_list)
  if(NOT entry MATCHES "^([^=]+)=([0-9]+)$")
    message(FATAL_ERROR "gtest_suites.cmake: a suite cost is <Suite>=<n>, not \"${entry}\"")
  endif()
  set(costed_suite "${CMAKE_MATCH_1}")
  set(costed_value "${CMAKE_MATCH_2}")
  list(FIND suites "${costed_suite}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "gtest_suites.cmake: ${TEST_EXECUTABLE} has no suite ${costed_suite} to give a cost")
  endif()
  set(cost_${costed_suite} ${costed_value})
endforeach()

set(key_suite_list "")
if(TEST_KEY_SUITES)
  string(REPLACE "|" ";" key_suite_list "${TEST_KEY_SUITES}")
endif()
foreach(key_suite IN LISTS key_suite_list)
  list(FIND suites "${key_suite}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "gtest_suites.cmake: ${TEST_EXECUTABLE} has no suite ${key_suite} to give the keys")
  endif()
  set(keys_${key_suite} TRUE)
endforeach()

set(out "# Generated from ${TEST_EXECUTABLE} --gtest_list_tests; do not edit.\n")
foreach(suite IN LISTS suites)
  set(name "${TEST_PKG}/${suite}")
  # Each case may take up to ten minutes, as when cases ran one per process;
  # the suite gets that once plus a minute for every further case.
  math(EXPR timeout "600 + 60 * (${cases_${suite}} - 1)")
  string(APPEND out "add_test([==[${name}]==] ${launcher_args}[==[${TEST_EXECUTABLE}]==] [==[--gtest_filter=${suite}.*]==])\n")
  string(APPEND out "set_tests_properties([==[${name}]==] PROPERTIES WORKING_DIRECTORY [==[${TEST_WORKING_DIR}]==]"
                    " TIMEOUT ${timeout}")
  if(TEST_LABELS)
    string(APPEND out " LABELS [==[${TEST_LABELS}]==]")
  endif()
  if(DEFINED cost_${suite})
    string(APPEND out " COST ${cost_${suite}}")
  elseif(TEST_COST)
    string(APPEND out " COST ${TEST_COST}")
  endif()
  if(keys_${suite})
    string(APPEND out " FIXTURES_REQUIRED tarnwick_private_keys ENVIRONMENT [==[TARNWICK_TEST_KEYS_FILE=${TEST_KEYS_FILE}]==]")
  endif()
  string(APPEND out ")\n")
endforeach()
file(WRITE "${CTEST_FILE}" "${out}")
