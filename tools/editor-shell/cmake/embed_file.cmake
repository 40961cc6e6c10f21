# Turns a file into a C++ source that defines a std::string_view over its
# bytes. Run as a script at build time:
#   cmake -DINPUT=<file> -DOUTPUT=<cpp> -DHEADER=<include> -DNAMESPACE=<ns> -DSYMBOL=<name> -P embed_file.cmake
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
# Keep lines at a readable width: a line break after every 16 bytes.
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){16})" "\\1\n" bytes "${bytes}")
set(content "// Generated from ${INPUT}; do not edit.\n#include \"${HEADER}\"\n\nnamespace ${NAMESPACE} {\n\nnamespace {\nconst unsigned char kBytes[${size} + 1] = {\n${bytes}0x00};\n}  // namespace\n\nextern const std::string_view ${SYMBOL}{reinterpret_cast<const char*>(kBytes), ${size}};\n\n}  // namespace ${NAMESPACE}\n")
# Rewrite only on change, so that dependants are not rebuilt needlessly.
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
  if(old STREQUAL content)
    return()
  endif()
endif()
file(WRITE "${OUTPUT}" "${content}")
