# Holds the format library's rooms to their order: a file in format/<room>/ includes only its
# own room's headers and those of the rooms below it (common <- codecs <- write, read; the
# write side and the read side never include each other), every file of format/ stands in a
# room, and the vector model includes nothing of the format library. The build runs it before
# the library compiles; by hand, from the repository root:
#   cmake -P cmake/check_format_rooms.cmake
if(NOT DEFINED VELTO_SOURCE_DIR)
  get_filename_component(VELTO_SOURCE_DIR "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
endif()
set(may_include_common common)
set(may_include_codecs common codecs)
set(may_include_write common codecs write)
set(may_include_read common codecs read)

set(faults "")
set(checked 0)
# Appends to faults every include of `file` whose path is not among `allowed` (a list of
# prefixes; a path without a folder names a header beside the file, always allowed).
function(check_includes file shown allowed)
  file(STRINGS "${file}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\".*" "\\1" path "${line}")
    if(NOT path MATCHES "/")
      continue()
    endif()
    set(ok FALSE)
    foreach(prefix IN LISTS allowed)
      string(FIND "${path}" "${prefix}" at)
      if(at EQUAL 0)
        set(ok TRUE)
      endif()
    endforeach()
    if(NOT ok)
      set(faults "${faults}\n  ${shown} includes \"${path}\"")
    endif()
  endforeach()
  set(faults "${faults}" PARENT_SCOPE)
endfunction()

file(GLOB_RECURSE files RELATIVE "${VELTO_SOURCE_DIR}" "${VELTO_SOURCE_DIR}/format/*.h"
  "${VELTO_SOURCE_DIR}/format/*.cc" "${VELTO_SOURCE_DIR}/vector/*.h" "${VELTO_SOURCE_DIR}/vector/*.cc")
foreach(shown IN LISTS files)
  math(EXPR checked "${checked} + 1")
  if(shown MATCHES "^vector/")
    check_includes("${VELTO_SOURCE_DIR}/${shown}" "${shown}" "vector/")
    continue()
  endif()
  set(room "")
  if(shown MATCHES "^format/([^/]+)/[^/]+$")
    set(room "${CMAKE_MATCH_1}")
  endif()
  if(DEFINED may_include_${room})
    set(allowed "vector/")
    foreach(below IN LISTS may_include_${room})
      list(APPEND allowed "format/${below}/")
    endforeach()
    check_includes("${VELTO_SOURCE_DIR}/${shown}" "${shown}" "${allowed}")
  else()
    set(faults "${faults}\n  ${shown} stands in no room (common, codecs, write or read)")
  endif()
endforeach()

if(faults)
  message(FATAL_ERROR "The format library's rooms include out of order "
    "(common <- codecs <- write, read):${faults}")
endif()
message(STATUS "format/: ${checked} files of format/ and vector/ include in order")
