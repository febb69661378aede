# Writes OUTPUT, a C++ header holding INPUT byte for byte as a raw string literal, so the
# program serves the page without reading a file at run time.
cmake_minimum_required(VERSION 3.20)
set(delimiter "vantrel_page")
if(NOT NAMESPACE)
  set(NAMESPACE monitor)
endif()
file(READ "${INPUT}" content)
string(FIND "${content}" ")${delimiter}\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${INPUT} holds )${delimiter}\", which would end the literal early")
endif()
get_filename_component(name "${INPUT}" NAME)
file(WRITE "${OUTPUT}.new" "// Made from ${name} at build time; edit that file instead.
#pragma once
#include <string_view>
namespace ${NAMESPACE} {
inline constexpr std::string_view ${SYMBOL} = R\"${delimiter}(${content})${delimiter}\";
}  // namespace ${NAMESPACE}
")
# Unchanged, the header keeps its time, and nothing that includes it is rebuilt.
configure_file("${OUTPUT}.new" "${OUTPUT}" COPYONLY)
file(REMOVE "${OUTPUT}.new")
