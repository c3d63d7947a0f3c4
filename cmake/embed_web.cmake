# Turns every file below DIST into one C++ source OUT holding the table that
# EmbeddedWebApp() (internal/server/webapp_embedded.h) returns. Run in script
# mode: cmake -DDIST=<dir> -DOUT=<file.cc> -P embed_web.cmake
# A missing DIST gives an empty table.
#
# The bytes are not spelled out in the source: the assembler copies each file
# in (.incbin), which takes a moment where compiling megabytes of array
# initialisers took a minute. The source names each file's SHA-256 in its
# text, so it changes whenever a file's contents do: the object is rebuilt
# then, and a compiler cache never hands back an object of older contents.
# OUT is only rewritten when its text changes, so an unchanged front end does
# not recompile.
if(NOT DEFINED DIST OR NOT DEFINED OUT)
  message(FATAL_ERROR "embed_web.cmake: DIST and OUT must be set")
endif()

set(files "")
if(IS_DIRECTORY "${DIST}")
  file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${DIST}" "${DIST}/*")
  list(SORT files)
endif()

set(asm "")
set(decls "")
set(entries "")
set(index 0)
foreach(name IN LISTS files)
  set(path "${DIST}/${name}")
  if(path MATCHES "[\n\r]")
    message(FATAL_ERROR "embed_web.cmake: a file name holds a line break: ${path}")
  endif()
  file(SIZE "${path}" size)
  file(SHA256 "${path}" digest)
  # The assembler's string: backslashes and quotes escaped. The whole block
  # sits in a raw string literal, so the C++ side needs no escaping.
  string(REPLACE "\\" "\\\\" asm_path "${path}")
  string(REPLACE "\"" "\\\"" asm_path "${asm_path}")
  set(symbol "tarnwick_webapp_file_${index}")
  string(APPEND asm
    "  .globl ${symbol}\n  .hidden ${symbol}\n  .type ${symbol}, @object\n  .balign 16\n"
    "${symbol}:  # sha256 ${digest}\n  .incbin \"${asm_path}\"\n  .byte 0\n  .size ${symbol}, ${size}\n")
  string(APPEND decls "extern const unsigned char ${symbol}[];\n")
  string(REPLACE "\\" "\\\\" cname "${name}")
  string(REPLACE "\"" "\\\"" cname "${cname}")
  string(APPEND entries "    {\"${cname}\", ${symbol}, ${size}},\n")
  math(EXPR index "${index} + 1")
endforeach()

if(index EQUAL 0)
  set(data "")
  set(table "const EmbeddedTree kTree{nullptr, 0};\n")
else()
  # A trailing zero byte after each file keeps an empty file's label apart
  # from the next one's.
  set(data "// The files' bytes, with their SHA-256 (see cmake/embed_web.cmake).
asm(R\"tw_embed(
  .pushsection .rodata.tarnwick_webapp, \"a\", @progbits
${asm}  .popsection
)tw_embed\");

extern \"C\" {
#pragma GCC visibility push(hidden)
${decls}#pragma GCC visibility pop
}

")
  set(table "const EmbeddedFile kFiles[] = {\n${entries}};\nconst EmbeddedTree kTree{kFiles, ${index}};\n")
endif()

set(text "// Generated at build time from the files of web/dist; do not edit.
#include \"internal/server/webapp_embedded.h\"

${data}namespace tarnwick::server {
namespace {

${table}
}  // namespace

const EmbeddedTree& EmbeddedWebApp() { return kTree; }

}  // namespace tarnwick::server
")

file(WRITE "${OUT}.tmp" "${text}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
