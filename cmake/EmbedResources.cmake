# Build-time script: turns the resource list into a C++ table of (type, id) ->
# bytes for the platform layer's FindResourceW/LoadResource.
#   cmake -DLIST=<resources.list> -DBASE=<folder> -DOUT=<file.cpp> -P EmbedResources.cmake
include(${CMAKE_CURRENT_LIST_DIR}/ResourceList.cmake)
ravo_read_resource_list("${LIST}" "${BASE}" types ids files)

set(body "")
set(rows "")
set(index 0)
foreach(type id file IN ZIP_LISTS types ids files)
  file(READ "${file}" hex HEX)
  string(LENGTH "${hex}" hexLength)
  math(EXPR size "${hexLength} / 2")
  if(size EQUAL 0)
    set(bytes "0")
  else()
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  endif()
  string(APPEND body "alignas(16) const unsigned char kData${index}[] = {${bytes}};\n")
  string(APPEND rows "    {${type}u, ${id}u, kData${index}, ${size}u},\n")
  math(EXPR index "${index} + 1")
endforeach()

set(text "// Generated from resources/resources.list; do not edit.
#include <cstddef>

#include \"platform/resource_table.h\"

namespace ravo::platform::detail {
namespace {
${body}}  // namespace

const ResourceRecord kResourceTable[] = {
${rows}    {0u, 0u, nullptr, 0u},
};
const std::size_t kResourceCount = ${index};

}  // namespace ravo::platform::detail
")
file(WRITE "${OUT}" "${text}")
