# tarnwick_library(<pkg> SOURCES ... [DEPS ...])
#   Defines the library tarnwick_<pkg> (alias tarnwick::<pkg>) for internal/<pkg>.
#   Includes are rooted at the repository: #include "internal/<pkg>/<file>.h".
function(tarnwick_library pkg)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(tarnwick_${pkg} STATIC ${ARG_SOURCES})
  add_library(tarnwick::${pkg} ALIAS tarnwick_${pkg})
  target_include_directories(tarnwick_${pkg} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(tarnwick_${pkg} PUBLIC ${ARG_DEPS})
endfunction()

# tarnwick_test(<pkg> SOURCES ... [DEPS ...])
#   One GoogleTest binary per package: tarnwick_<pkg>_test, registered with CTest.
#   Tests run with the package directory as working directory, so fixtures are
#   reachable as testdata/... and the shared corpus as ../../../shared/corpus.
function(tarnwick_test pkg)
  if(NOT TARNWICK_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(tarnwick_${pkg}_test ${ARG_SOURCES})
  target_link_libraries(tarnwick_${pkg}_test PRIVATE tarnwick_${pkg} ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(tarnwick_${pkg}_test PRIVATE
    TARNWICK_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    TARNWICK_CORPUS_DIR="${CMAKE_SOURCE_DIR}/../shared/corpus")
  gtest_discover_tests(tarnwick_${pkg}_test
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS ${pkg})
endfunction()

# tarnwick_package(<pkg> [DEPS ...] [TEST_DEPS ...])
#   The common case: every *.cc in the package directory (and its folders)
#   except *_test.cc forms the library; every *_test.cc forms the package's
#   test binary. New
#   files are picked up without editing the CMakeLists.txt.
function(tarnwick_package pkg)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS" ${ARGN})
  # A package may keep parts in folders of their own (internal/parser/<agent>/);
  # they belong to the same library and test binary.
  file(GLOB lib_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc ${CMAKE_CURRENT_SOURCE_DIR}/*/*.cc)
  file(GLOB test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc ${CMAKE_CURRENT_SOURCE_DIR}/*/*_test.cc)
  list(FILTER lib_sources EXCLUDE REGEX "/testdata/")
  list(FILTER test_sources EXCLUDE REGEX "/testdata/")
  if(test_sources)
    list(REMOVE_ITEM lib_sources ${test_sources})
  endif()
  tarnwick_library(${pkg} SOURCES ${lib_sources} DEPS ${ARG_DEPS})
  if(test_sources)
    tarnwick_test(${pkg} SOURCES ${test_sources} DEPS ${ARG_TEST_DEPS})
  endif()
endfunction()
