# Run at build time (cmake -P): turns the loading page into a C++ source
# that holds its bytes and the SHA-256 of its one inline script (the text
# between "<script>" and "</script>"), which the page's policy admits.
#
#   -D PAGE=<index.html> -D OUTPUT=<generated .cc>
file(READ "${PAGE}" page)
string(FIND "${page}" "<script>" open)
string(FIND "${page}" "</script>" close)
if(open EQUAL -1 OR close EQUAL -1 OR close LESS open)
  message(FATAL_ERROR "${PAGE} has no inline script")
endif()
math(EXPR start "${open} + 8")
math(EXPR length "${close} - ${start}")
string(SUBSTRING "${page}" ${start} ${length} script)
string(SHA256 digest "${script}")

file(READ "${PAGE}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x..,){24})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp"
     "// Generated from desktop/ui/index.html; do not edit.\n"
     "#include <cstddef>\n"
     "extern const unsigned char kTarnwickLoadingPage[];\n"
     "extern const size_t kTarnwickLoadingPageSize;\n"
     "extern const char kTarnwickLoadingPageScriptSha256[];\n"
     "const unsigned char kTarnwickLoadingPage[] = {\n${bytes}0};\n"
     "const size_t kTarnwickLoadingPageSize = ${size};\n"
     "const char kTarnwickLoadingPageScriptSha256[] = \"${digest}\";\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
