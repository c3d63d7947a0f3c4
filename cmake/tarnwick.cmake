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

# The test programs' precompiled header: GoogleTest and gMock, parsed once per
# build instead of once per test source. Every test program reuses it (their
# flags are the directory's; their own definitions do not reach these
# headers). -DCMAKE_DISABLE_PRECOMPILE_HEADERS=ON builds without it.
# ccache can only cache sources compiled against a precompiled header with
# these sloppiness settings, so the test programs' compiles get them.
# Every test program is compiled with -pthread (most get it from RE2's flags
# anyway): a header precompiled without it is refused where it is set.
# In the sanitizer builds (AddressSanitizer, ThreadSanitizer) the test
# programs' own code is compiled without optimisation, which takes a third
# to a half off their compile time; the code under test keeps the build's
# optimisation (TARNWICK_SANITIZE_OPT). (The header is precompiled the same way: GCC refuses one built at
# another optimisation level.)
if(TARNWICK_BUILD_TESTS)
  set(TARNWICK_TEST_PCH_SOURCE ${CMAKE_BINARY_DIR}/tarnwick_test_pch.cc)
  file(CONFIGURE OUTPUT ${TARNWICK_TEST_PCH_SOURCE} CONTENT "// The test programs' precompiled header is built with this file.\n")
  add_library(tarnwick_test_pch OBJECT ${TARNWICK_TEST_PCH_SOURCE})
  target_link_libraries(tarnwick_test_pch PRIVATE GTest::gtest GTest::gmock)
  target_compile_options(tarnwick_test_pch PRIVATE -pthread)
  target_precompile_headers(tarnwick_test_pch PRIVATE <gtest/gtest.h> <gmock/gmock.h>)
  if(TARNWICK_SANITIZE OR TARNWICK_TSAN)
    target_compile_options(tarnwick_test_pch PRIVATE -O0)
  endif()
  if(CCACHE_PROGRAM)
    set(TARNWICK_TEST_LAUNCHER ${CMAKE_COMMAND} -E env ${TARNWICK_CCACHE_ENV}
        CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime ${CCACHE_PROGRAM})
    set_target_properties(tarnwick_test_pch PROPERTIES CXX_COMPILER_LAUNCHER "${TARNWICK_TEST_LAUNCHER}")
  endif()
  # The generated private keys of a CTest run (tools/test-keys), for the
  # suites named with KEY_SUITES.
  set(TARNWICK_TEST_KEYS_FILE ${CMAKE_BINARY_DIR}/test-keys/keys)
endif()

# tarnwick_test_program(<target> <pkg> WORKING_DIRECTORY <dir> [COST <n>]
#                       [SUITE_COSTS <Suite>=<n>...] [KEY_SUITES <Suite>...]
#                       [LAUNCHER <cmd> <args>...])
#   Gives a GoogleTest program the shared precompiled header and registers it
#   with CTest: one test per GoogleTest suite, named <pkg>/<Suite> and labelled
#   <pkg>, run in <dir> (cmake/gtest_suites.cmake writes the list after every
#   link). `ctest -L <pkg>` runs a package, `ctest -R <Suite>` a suite; one
#   case: <target> --gtest_filter=<Suite>.<Case>. COST orders a fresh run
#   (higher first) so that the longest programs do not start last;
#   SUITE_COSTS gives single suites a cost of their own (the longest suite
#   of the whole run starts first). KEY_SUITES names the suites that use
#   the generated private keys (testutil::GeneratedPrivateKeys): CTest makes
#   them once a run (the fixture tarnwick_private_keys, tools/test-keys) and
#   those suites read them. LAUNCHER runs each suite through a
#   program (a virtual display, for instance); the listing of the suites
#   runs without it.
function(tarnwick_test_program target pkg)
  cmake_parse_arguments(ARG "" "WORKING_DIRECTORY;COST" "LAUNCHER;SUITE_COSTS;KEY_SUITES" ${ARGN})
  string(REPLACE ";" "|" launcher "${ARG_LAUNCHER}")
  string(REPLACE ";" "|" suite_costs "${ARG_SUITE_COSTS}")
  string(REPLACE ";" "|" key_suites "${ARG_KEY_SUITES}")
  if(ARG_KEY_SUITES)
    # Building the program builds what makes its keys.
    add_dependencies(${target} tarnwick_test_keys)
  endif()
  target_precompile_headers(${target} REUSE_FROM tarnwick_test_pch)
  target_compile_options(${target} PRIVATE -pthread)
  if(TARNWICK_SANITIZE OR TARNWICK_TSAN)
    target_compile_options(${target} PRIVATE -O0)
  endif()
  if(TARNWICK_TEST_LAUNCHER)
    set_target_properties(${target} PROPERTIES CXX_COMPILER_LAUNCHER "${TARNWICK_TEST_LAUNCHER}")
  endif()
  set(suites_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake)
  set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_include.cmake)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -D TEST_EXECUTABLE=$<TARGET_FILE:${target}> -D TEST_PKG=${pkg}
            -D TEST_WORKING_DIR=${ARG_WORKING_DIRECTORY} -D TEST_LABELS=${pkg} -D TEST_COST=${ARG_COST}
            "-DTEST_SUITE_COSTS=${suite_costs}" "-DTEST_KEY_SUITES=${key_suites}" -D TEST_KEYS_FILE=${TARNWICK_TEST_KEYS_FILE}
            -D CTEST_FILE=${suites_file} "-DTEST_LAUNCHER=${launcher}" -P ${CMAKE_SOURCE_DIR}/cmake/gtest_suites.cmake
    BYPRODUCTS ${suites_file}
    VERBATIM)
  file(WRITE ${include_file}
       "if(EXISTS [==[${suites_file}]==])\n"
       "  include([==[${suites_file}]==])\n"
       "else()\n"
       "  add_test([==[${target}_NOT_BUILT]==] [==[${target}_NOT_BUILT]==])\n"
       "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()

# tarnwick_test(<pkg> SOURCES ... [DEPS ...] [PROGRAM <name>] [SUITE_COSTS <Suite>=<n>...]
#               [KEY_SUITES <Suite>...])
#   One GoogleTest binary per package: tarnwick_<pkg>_test (or <name>),
#   registered with CTest.
#   Tests run with the package directory as working directory, so fixtures are
#   reachable as testdata/... and the shared corpus as ../../../shared/corpus.
function(tarnwick_test pkg)
  if(NOT TARNWICK_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "PROGRAM" "SOURCES;DEPS;SUITE_COSTS;KEY_SUITES" ${ARGN})
  set(program tarnwick_${pkg}_test)
  if(ARG_PROGRAM)
    set(program ${ARG_PROGRAM})
  endif()
  add_executable(${program} ${ARG_SOURCES})
  target_link_libraries(${program} PRIVATE tarnwick_${pkg} ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(TARNWICK_TSAN)
    # Builds the HTTP library's lazily built tables before main: see
    # internal/testutil/http_tables.cc.
    target_link_libraries(${program} PRIVATE tarnwick_http_tables)
  endif()
  # The tree's folder comes from tarnwick::testutil (internal/testutil/paths.h),
  # never from a definition here: the program's objects stay the same in
  # every clone folder, and the compiler cache serves them all.
  tarnwick_test_program(${program} ${pkg} WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
                        SUITE_COSTS ${ARG_SUITE_COSTS} KEY_SUITES ${ARG_KEY_SUITES})
endfunction()

# tarnwick_package(<pkg> [DEPS ...] [TEST_DEPS ...] [OWN_TEST_PROGRAM <name> <file>...]
#                  [SUITE_COSTS <Suite>=<n>...] [KEY_SUITES <Suite>...])
#   The common case: every *.cc in the package directory (and its folders)
#   except *_test.cc and *_testing.cc forms the library; every *_test.cc
#   forms the package's test binary. The *_testing.cc sources (knobs that
#   only tests turn) form tarnwick_<pkg>_testing (alias
#   tarnwick::<pkg>_testing), a library built with the tests and linked
#   into the package's test programs and into those of other packages that
#   name it in their TEST_DEPS, never into the program. New
#   files are picked up without editing the CMakeLists.txt.
#   OWN_TEST_PROGRAM puts the named test files into a program of their own,
#   tarnwick_<pkg>_<name>_test (same label, same CTest names), which a build
#   can make without the rest of the package's tests. SUITE_COSTS and
#   KEY_SUITES: as for tarnwick_test_program, for the suites of the
#   package's test binary.
function(tarnwick_package pkg)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS;OWN_TEST_PROGRAM;SUITE_COSTS;KEY_SUITES" ${ARGN})
  # A package may keep parts in folders of their own (internal/parser/<agent>/);
  # they belong to the same library and test binary.
  file(GLOB lib_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc ${CMAKE_CURRENT_SOURCE_DIR}/*/*.cc)
  file(GLOB test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc ${CMAKE_CURRENT_SOURCE_DIR}/*/*_test.cc)
  file(GLOB knob_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_testing.cc
       ${CMAKE_CURRENT_SOURCE_DIR}/*/*_testing.cc)
  list(FILTER lib_sources EXCLUDE REGEX "/testdata/")
  list(FILTER test_sources EXCLUDE REGEX "/testdata/")
  list(FILTER knob_sources EXCLUDE REGEX "/testdata/")
  if(test_sources)
    list(REMOVE_ITEM lib_sources ${test_sources})
  endif()
  if(knob_sources)
    list(REMOVE_ITEM lib_sources ${knob_sources})
  endif()
  tarnwick_library(${pkg} SOURCES ${lib_sources} DEPS ${ARG_DEPS})
  if(knob_sources AND TARNWICK_BUILD_TESTS)
    add_library(tarnwick_${pkg}_testing STATIC ${knob_sources})
    add_library(tarnwick::${pkg}_testing ALIAS tarnwick_${pkg}_testing)
    target_link_libraries(tarnwick_${pkg}_testing PUBLIC tarnwick_${pkg})
    list(APPEND ARG_TEST_DEPS tarnwick_${pkg}_testing)
  endif()
  if(ARG_OWN_TEST_PROGRAM)
    list(POP_FRONT ARG_OWN_TEST_PROGRAM own_name)
    list(TRANSFORM ARG_OWN_TEST_PROGRAM PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)
    list(REMOVE_ITEM test_sources ${ARG_OWN_TEST_PROGRAM})
    tarnwick_test(${pkg} SOURCES ${ARG_OWN_TEST_PROGRAM} DEPS ${ARG_TEST_DEPS} PROGRAM tarnwick_${pkg}_${own_name}_test)
  endif()
  if(test_sources)
    tarnwick_test(${pkg} SOURCES ${test_sources} DEPS ${ARG_TEST_DEPS} SUITE_COSTS ${ARG_SUITE_COSTS}
                  KEY_SUITES ${ARG_KEY_SUITES})
  endif()
endfunction()

# tarnwick_write_shipped_sources(<file> <program>...)
#   Writes to <file> every source of the tree that is compiled into the
#   given programs: their own and those of every library they link,
#   directly or through another, one a line as "<path in the tree>
#   <target>". Sources the build writes (in the build folder) are left out,
#   and so are programs this build does not define. scripts/check-layout
#   (the CTest layout/LayoutCheck) reads it: no test code may be among
#   them. Call it once every target is defined.
function(tarnwick_write_shipped_sources file)
  set(queue ${ARGN})
  set(seen)
  set(lines)
  while(queue)
    list(POP_FRONT queue item)
    # A private dependency of a static library, as its users link it.
    if(item MATCHES "^\\$<LINK_ONLY:([^$<>]+)>$")
      set(item ${CMAKE_MATCH_1})
    endif()
    if(NOT TARGET ${item})
      continue()
    endif()
    get_target_property(aliased ${item} ALIASED_TARGET)
    if(aliased)
      set(item ${aliased})
    endif()
    get_target_property(imported ${item} IMPORTED)
    if(item IN_LIST seen OR imported)
      continue()
    endif()
    list(APPEND seen ${item})
    get_target_property(type ${item} TYPE)
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(dir ${item} SOURCE_DIR)
      get_target_property(sources ${item} SOURCES)
      foreach(src IN LISTS sources)
        if(src MATCHES "^\\$<")
          continue()
        endif()
        cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY ${dir} NORMALIZE OUTPUT_VARIABLE abs)
        cmake_path(IS_PREFIX CMAKE_SOURCE_DIR ${abs} NORMALIZE in_tree)
        cmake_path(IS_PREFIX CMAKE_BINARY_DIR ${abs} NORMALIZE in_build)
        if(in_tree AND NOT in_build)
          cmake_path(RELATIVE_PATH abs BASE_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE rel)
          list(APPEND lines "${rel} ${item}")
        endif()
      endforeach()
      get_target_property(links ${item} LINK_LIBRARIES)
      if(links)
        list(APPEND queue ${links})
      endif()
    endif()
    get_target_property(interface_links ${item} INTERFACE_LINK_LIBRARIES)
    if(interface_links)
      list(APPEND queue ${interface_links})
    endif()
  endwhile()
  list(SORT lines)
  list(JOIN lines "\n" content)
  file(CONFIGURE OUTPUT ${file} CONTENT "${content}\n" @ONLY)
endfunction()
