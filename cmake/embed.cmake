# Writes OUT, a C++ source holding every file named in FILES (paths relative
# to BASE) as a byte array, with a table from name to bytes.
# Usage: cmake -DBASE=... -DOUT=... -DFILES="a;b" -P embed.cmake
string(REPLACE "|" ";" FILES "${FILES}")
set(body "// Generated at build time; do not edit.\n#include \"web/embedded.h\"\n\nnamespace netroster::web {\nnamespace {\n")
set(table "")
set(i 0)
foreach(f IN LISTS FILES)
  file(READ "${BASE}/${f}" hex HEX)
  string(LENGTH "${hex}" hexlen)
  math(EXPR size "${hexlen} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND body "const unsigned char f${i}[] = {${bytes} 0};\n")
  string(APPEND table "    {\"${f}\", reinterpret_cast<const char*>(f${i}), ${size}},\n")
  math(EXPR i "${i} + 1")
endforeach()
string(APPEND body "}  // namespace\n\nconst std::vector<EmbeddedFile>& embeddedFiles() {\n  static const std::vector<EmbeddedFile> files = {\n${table}  };\n  return files;\n}\n\n}  // namespace netroster::web\n")
file(WRITE "${OUT}.tmp" "${body}")
execute_process(COMMAND ${CMAKE_COMMAND} -E copy_if_different "${OUT}.tmp" "${OUT}")
