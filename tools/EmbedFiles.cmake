# Build-time generator of an embedded file table: writes a C++ source holding every named file of a
# folder as a {name, name size, text, text size} record, sorted byte-wise by name.
# Run as: cmake -DFOLDER=<dir> -DNAMES=<a|b|...> -DOUTPUT=<file.cpp> -DHEADER=<header to include>
#               -DNAMESPACE=<ns> -DRECORD=<record type> -DTABLE=<table name> -P EmbedFiles.cmake
# The table is a std::span over the records (empty when the folder holds none); the texts are byte
# arrays with a terminating zero that the size does not count, so any byte survives unchanged.
cmake_minimum_required(VERSION 3.25)

foreach(var FOLDER OUTPUT HEADER NAMESPACE RECORD TABLE)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "EmbedFiles: ${var} is not set")
  endif()
endforeach()

string(REPLACE "|" ";" names "${NAMES}")
list(REMOVE_ITEM names "")
list(SORT names COMPARE STRING CASE SENSITIVE)

# Turns bytes (as hex) into adjacent string literals of \x escapes, 32 bytes a line; escaping every
# byte keeps any content (quotes, backslashes, non-ASCII, zero bytes) exact.
function(qs_bytes_of hex out)
  string(REPEAT "." 64 line)
  string(REGEX REPLACE "(${line})" "\\1\n" lines "${hex}")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" lines "${lines}")
  string(REPLACE "\n" "\"\n\"" lines "${lines}")
  set(${out} "\"${lines}\"" PARENT_SCOPE)
endfunction()

set(body "")
set(records "")
set(index 0)
foreach(name IN LISTS names)
  file(READ "${FOLDER}/${name}" text_hex HEX)
  file(SIZE "${FOLDER}/${name}" text_size)
  string(LENGTH "${name}" name_size)
  string(HEX "${name}" name_hex)
  qs_bytes_of("${name_hex}" name_bytes)
  qs_bytes_of("${text_hex}" text_bytes)
  string(APPEND body "// ${name}\nconst char kName${index}[] = ${name_bytes};\n")
  string(APPEND body "const char kText${index}[] =\n${text_bytes};\n\n")
  string(APPEND records "    {kName${index}, ${name_size}, kText${index}, ${text_size}},\n")
  math(EXPR index "${index} + 1")
endforeach()

set(code "// Generated at build time from ${FOLDER}; do not edit.\n#include \"${HEADER}\"\n\nnamespace ${NAMESPACE} {\n")
if(index EQUAL 0)
  string(APPEND code "\nconstinit const std::span<const ${RECORD}> ${TABLE};\n")
else()
  string(APPEND code "namespace {\n\n${body}const ${RECORD} kRecords[] = {\n${records}};\n\n}  // namespace\n\n")
  string(APPEND code "constinit const std::span<const ${RECORD}> ${TABLE}{kRecords};\n")
endif()
string(APPEND code "\n}  // namespace ${NAMESPACE}\n")

# Rewrite only on change, so an unchanged table does not rebuild its dependants.
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
  if(old STREQUAL code)
    return()
  endif()
endif()
file(WRITE "${OUTPUT}" "${code}")
