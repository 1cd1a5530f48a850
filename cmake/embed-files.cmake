# Writes a C++ source that carries files as byte arrays, so that data read
# once at start-up ships inside the binary instead of being looked up on disk.
#
#   cmake -DOUTPUT=out.cpp -DNAMESPACE=quvela::x -DFUNCTION=name -DBASE=dir
#         -DFILES="a.json|b.json" -P embed-files.cmake
#
# defines `const std::vector<std::pair<std::string_view, std::string_view>>&
# NAMESPACE::FUNCTION()`: (path relative to BASE, content) in FILES order.
cmake_minimum_required(VERSION 3.25)

string(REPLACE "|" ";" FILES "${FILES}")
set(body "")
set(table "")
set(index 0)
foreach(file IN LISTS FILES)
  file(READ "${file}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  file(RELATIVE_PATH name "${BASE}" "${file}")
  string(APPEND body "const char file_${index}[] = {${bytes}0};\n")
  string(APPEND table "        {\"${name}\", std::string_view(file_${index}, ${size})},\n")
  math(EXPR index "${index} + 1")
endforeach()

set(source "// Generated from files by cmake/embed-files.cmake; do not edit.
#include <string_view>
#include <utility>
#include <vector>

namespace ${NAMESPACE} {
namespace {
${body}}  // namespace

const std::vector<std::pair<std::string_view, std::string_view>>& ${FUNCTION}() {
    static const std::vector<std::pair<std::string_view, std::string_view>> files{
${table}    };
    return files;
}

}  // namespace ${NAMESPACE}
")

# Rewrite only on change so that dependents are not rebuilt for nothing.
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" previous)
  if(previous STREQUAL source)
    return()
  endif()
endif()
file(WRITE "${OUTPUT}" "${source}")
