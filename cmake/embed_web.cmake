# Turns every file below DIST into one C++ source OUT holding the table that
# EmbeddedWebApp() (internal/server/webapp_embedded.h) returns. Run in script
# mode: cmake -DDIST=<dir> -DOUT=<file.cc> -P embed_web.cmake
# A missing DIST gives an empty table. OUT is only rewritten when its text
# changes, so an unchanged front end does not recompile.
if(NOT DEFINED DIST OR NOT DEFINED OUT)
  message(FATAL_ERROR "embed_web.cmake: DIST and OUT must be set")
endif()

set(files "")
if(IS_DIRECTORY "${DIST}")
  file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${DIST}" "${DIST}/*")
  list(SORT files)
endif()

set(arrays "")
set(entries "")
set(index 0)
foreach(name IN LISTS files)
  file(READ "${DIST}/${name}" hex HEX)
  string(LENGTH "${hex}" hex_len)
  math(EXPR size "${hex_len} / 2")
  if(size EQUAL 0)
    set(bytes "0")
  else()
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
    # 16 bytes to a line keeps the source readable for tools.
    string(REPEAT "0x[0-9a-f][0-9a-f]," 16 line)
    string(REGEX REPLACE "(${line})" "\\1\n" bytes "${bytes}")
  endif()
  string(REPLACE "\\" "\\\\" cname "${name}")
  string(REPLACE "\"" "\\\"" cname "${cname}")
  string(APPEND arrays "// ${cname}\nconst unsigned char kFile${index}[] = {\n${bytes}\n};\n\n")
  string(APPEND entries "    {\"${cname}\", kFile${index}, ${size}},\n")
  math(EXPR index "${index} + 1")
endforeach()

if(index EQUAL 0)
  set(table "const EmbeddedTree kTree{nullptr, 0};\n")
else()
  set(table "const EmbeddedFile kFiles[] = {\n${entries}};\nconst EmbeddedTree kTree{kFiles, ${index}};\n")
endif()

set(text "// Generated at build time from the files of web/dist; do not edit.
#include \"internal/server/webapp_embedded.h\"

namespace tarnwick::server {
namespace {

${arrays}${table}
}  // namespace

const EmbeddedTree& EmbeddedWebApp() { return kTree; }

}  // namespace tarnwick::server
")

file(WRITE "${OUT}.tmp" "${text}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
