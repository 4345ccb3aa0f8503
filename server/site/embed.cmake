# SPDX-License-Identifier: GPL-3.0-or-later
# Writes OUT, a C++ source that holds each of FILES (a ;-list of NAME=PATH) as a
# std::string_view named NAME in namespace server::embedded, byte for byte.
# Run as: cmake -DOUT=... -DFILES=... -P embed.cmake
set(text "// SPDX-License-Identifier: GPL-3.0-or-later\n// Written by server/site/embed.cmake from the files named below; not to be edited.\n")
string(APPEND text "#include <string_view>\n\nnamespace server::embedded {\n")
foreach(entry IN LISTS FILES)
  string(FIND "${entry}" "=" eq)
  string(SUBSTRING "${entry}" 0 ${eq} name)
  math(EXPR from "${eq} + 1")
  string(SUBSTRING "${entry}" ${from} -1 path)
  file(READ "${path}" hex HEX)
  string(LENGTH "${hex}" digits)
  math(EXPR bytes "${digits} / 2")
  # Lines of 32 bytes, so that no line grows long.
  set(escaped "")
  if(digits EQUAL 0)
    set(escaped "\n    \"\"")  # an empty file: an empty literal
  endif()
  set(at 0)
  while(at LESS digits)
    string(SUBSTRING "${hex}" ${at} 64 line)
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" line "${line}")
    string(APPEND escaped "\n    \"${line}\"")
    math(EXPR at "${at} + 64")
  endwhile()
  get_filename_component(shown "${path}" NAME)
  string(APPEND text "\n// ${shown}\nextern const std::string_view ${name};\nconst std::string_view ${name}{${escaped},\n    ${bytes}};\n")
endforeach()
string(APPEND text "\n}  // namespace server::embedded\n")
file(WRITE "${OUT}.tmp" "${text}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
