# Turns a binary file into a C++ source holding its bytes.
# Usage: cmake -DINPUT=<file or empty> -DOUTPUT=<cpp> -DSYMBOL=<name> -P embedicc.cmake
# A missing INPUT gives an empty array, so the code falls back to its formulas.
if(INPUT AND EXISTS "${INPUT}")
  file(READ "${INPUT}" _hex HEX)
  string(LENGTH "${_hex}" _len)
  math(EXPR _size "${_len} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _bytes "${_hex}")
  string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){16})" "\\1\n" _bytes "${_bytes}")
else()
  set(_size 0)
  set(_bytes "0")
endif()
file(WRITE "${OUTPUT}.tmp"
"// Generated at build time; do not edit.\n#include <cstddef>\n#include <cstdint>\n"
"extern const uint8_t ${SYMBOL}[];\nextern const size_t ${SYMBOL}Size;\n"
"const uint8_t ${SYMBOL}[] = {\n${_bytes}\n};\nconst size_t ${SYMBOL}Size = ${_size};\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
