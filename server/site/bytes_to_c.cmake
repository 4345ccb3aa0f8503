# SPDX-License-Identifier: GPL-3.0-or-later
# Writes OUT, a C++ source defining `std::string_view NAME()` (in namespace server) that
# returns the bytes of IN, for files the service carries inside it.
file(READ ${IN} hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
file(WRITE ${OUT} "// SPDX-License-Identifier: GPL-3.0-or-later\n// Made by server/bytes_to_c.cmake from ${IN}.\n"
     "#include <string_view>\nnamespace server {\nnamespace {\nconstexpr unsigned char bytes[] = {\n${bytes}};\n}\n"
     "std::string_view ${NAME}() { return {reinterpret_cast<const char*>(bytes), sizeof bytes}; }\n}\n")
