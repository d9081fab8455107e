# Writes IN as a C++ byte array named qv::stdlib_text into OUT.
file(READ ${IN} hex HEX)
string(LENGTH "${hex}" hexlen)
math(EXPR n "${hexlen} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
file(WRITE ${OUT} "// Generated from stdlib/stdlib.qv; do not edit.\n#include <cstddef>\n#include <string_view>\nnamespace qv {\nstatic const unsigned char kStdlib[] = {\n${bytes}0};\nextern const std::string_view stdlib_text(reinterpret_cast<const char*>(kStdlib), ${n});\n}\n")
