# cmake -DINPUT=FILE -DOUTPUT=FILE.cpp -DHEADER=FILE.h -P EmbedFile.cmake
# Writes the bytes of INPUT as the array EmptyPSTTemplate (sized from the file) and a header
# that declares it.
file(READ "${INPUT}" _hex HEX)
string(LENGTH "${_hex}" _len)
math(EXPR _size "${_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _bytes "${_hex}")
string(REGEX REPLACE "((0x..,){24})" "\\1\n" _bytes "${_bytes}")
file(WRITE "${HEADER}"
"// Generated at build time from the blank PST; do not edit.\n#pragma once\n#include <array>\n#include <cstddef>\n\n"
"namespace CorvaneMIMEEngineCommon {\n"
"inline constexpr std::size_t kEmptyPSTTemplateSize = ${_size};\n"
"// One zstd frame that expands to the blank Unicode PST.\n"
"extern const std::array<unsigned char, kEmptyPSTTemplateSize> EmptyPSTTemplate;\n"
"}  // namespace CorvaneMIMEEngineCommon\n")
file(WRITE "${OUTPUT}"
"// Generated at build time from the blank PST; do not edit.\n#include \"EmptyPSTTemplate.h\"\n\n"
"namespace CorvaneMIMEEngineCommon {\n"
"const std::array<unsigned char, kEmptyPSTTemplateSize> EmptyPSTTemplate = {\n${_bytes}\n};\n"
"}  // namespace CorvaneMIMEEngineCommon\n")
