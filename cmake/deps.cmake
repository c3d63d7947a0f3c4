# Third-party libraries, all from Debian packages (scripts/setup installs them).
# Each becomes an imported target named tw::<name> so packages link by name.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(CURL REQUIRED)
find_package(simdjson REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(fmt REQUIRED)
find_package(GTest)
find_package(benchmark)

pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(TOMLPP REQUIRED IMPORTED_TARGET tomlplusplus)
pkg_check_modules(ARCHIVE REQUIRED IMPORTED_TARGET libarchive)
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
pkg_check_modules(YAMLCPP REQUIRED IMPORTED_TARGET yaml-cpp)
pkg_check_modules(PUGIXML REQUIRED IMPORTED_TARGET pugixml)
pkg_check_modules(LIBPQ REQUIRED IMPORTED_TARGET libpq)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(BROTLIENC REQUIRED IMPORTED_TARGET libbrotlienc)
# The decoder only for the tests that read what the server compressed.
pkg_check_modules(BROTLIDEC REQUIRED IMPORTED_TARGET libbrotlidec)
pkg_check_modules(ZLIB REQUIRED IMPORTED_TARGET zlib)

# nlohmann/json's parser, lexer, DOM builders and serializer are compiled
# once, in tarnwick_json_instances, instead of in every compiler run that
# parses or dumps JSON: cmake/json/nlohmann/json.hpp stands in front of the
# library's header for every target that links nlohmann_json::nlohmann_json,
# and declares them instantiated there.
add_library(tarnwick_json_instances STATIC ${CMAKE_SOURCE_DIR}/cmake/json/json_instances.cc)
target_include_directories(tarnwick_json_instances PRIVATE ${CMAKE_SOURCE_DIR}/cmake/json)
target_include_directories(nlohmann_json::nlohmann_json BEFORE INTERFACE ${CMAKE_SOURCE_DIR}/cmake/json)
target_link_libraries(nlohmann_json::nlohmann_json INTERFACE tarnwick_json_instances)

add_library(tw::re2 ALIAS PkgConfig::RE2)
add_library(tw::toml ALIAS PkgConfig::TOMLPP)
add_library(tw::archive ALIAS PkgConfig::ARCHIVE)
add_library(tw::httplib ALIAS PkgConfig::HTTPLIB)
add_library(tw::yaml ALIAS PkgConfig::YAMLCPP)
add_library(tw::pugixml ALIAS PkgConfig::PUGIXML)
add_library(tw::pq ALIAS PkgConfig::LIBPQ)
add_library(tw::sodium ALIAS PkgConfig::SODIUM)
add_library(tw::brotlienc ALIAS PkgConfig::BROTLIENC)
add_library(tw::brotlidec ALIAS PkgConfig::BROTLIDEC)
add_library(tw::zlib ALIAS PkgConfig::ZLIB)

# dtl (libdtl-dev): the line-diff templates, header-only.
find_path(DTL_INCLUDE_DIR dtl/dtl.hpp REQUIRED)
add_library(tw::dtl INTERFACE IMPORTED)
set_target_properties(tw::dtl PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${DTL_INCLUDE_DIR})

# howardhinnant date with the system's zone database. The package's own
# targets carry the compile definitions the Debian library was built with
# (date::date-tz: USE_OS_TZDB=1; date::date: ONLY_C_LOCALE=1,
# HAS_STRING_VIEW=1); building tz.h without them links but disagrees with
# the library about its types.
find_package(date CONFIG REQUIRED)

# Libraries that few commands use are opened on first use (base::DynamicLibrary)
# instead of linked. Such a package compiles against the library's headers
# (tw::<name>_headers) and opens it by the soname of the copy found here.
find_program(TARNWICK_OBJDUMP NAMES objdump REQUIRED)
function(tarnwick_soname var library)
  get_filename_component(real ${library} REALPATH)
  execute_process(COMMAND ${TARNWICK_OBJDUMP} -p ${real} OUTPUT_VARIABLE dump RESULT_VARIABLE rc)
  if(rc EQUAL 0 AND dump MATCHES "SONAME +([^\n ]+)")
    set(${var} ${CMAKE_MATCH_1} PARENT_SCOPE)
  else()
    message(FATAL_ERROR "no soname in ${real}")
  endif()
endfunction()

function(tarnwick_headers_target name)
  add_library(tw::${name}_headers INTERFACE IMPORTED GLOBAL)
  set_target_properties(tw::${name}_headers PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${ARGN}")
endfunction()

list(GET ARCHIVE_LINK_LIBRARIES 0 tw_archive_library)
tarnwick_soname(TARNWICK_LIBARCHIVE_SONAME ${tw_archive_library})
tarnwick_headers_target(archive ${ARCHIVE_INCLUDE_DIRS})
list(GET LIBPQ_LINK_LIBRARIES 0 tw_pq_library)
tarnwick_soname(TARNWICK_LIBPQ_SONAME ${tw_pq_library})
tarnwick_headers_target(pq ${LIBPQ_INCLUDE_DIRS})
tarnwick_soname(TARNWICK_LIBCURL_SONAME ${CURL_LIBRARIES})
tarnwick_headers_target(curl ${CURL_INCLUDE_DIRS})
