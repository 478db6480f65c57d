# The README's example programs are the files of examples/, as they stand:
#   cmake -DREADME=README.md -DEXAMPLES=examples -P readme-examples.cmake
# Each code block that follows a line "<!-- examples/NAME -->" must be the
# file examples/NAME, byte for byte.
cmake_policy(VERSION 3.16)
file(READ "${README}" readme)
string(REGEX MATCHALL "<!-- examples/[A-Za-z0-9_.-]+ -->\n```[a-z]*\n" markers "${readme}")
if(NOT markers)
  message(FATAL_ERROR "${README} shows no example file (no <!-- examples/NAME --> line before a code block)")
endif()
foreach(marker IN LISTS markers)
  string(REGEX MATCH "examples/([A-Za-z0-9_.-]+)" _ "${marker}")
  set(name "${CMAKE_MATCH_1}")
  string(FIND "${readme}" "${marker}" start)
  string(LENGTH "${marker}" length)
  math(EXPR start "${start} + ${length}")
  string(SUBSTRING "${readme}" ${start} -1 rest)
  string(FIND "${rest}" "\n```\n" end)
  if(end EQUAL -1)
    message(FATAL_ERROR "the README's block of examples/${name} does not end")
  endif()
  math(EXPR end "${end} + 1")
  string(SUBSTRING "${rest}" 0 ${end} block)
  file(READ "${EXAMPLES}/${name}" source)
  if(NOT block STREQUAL source)
    file(WRITE "${CMAKE_CURRENT_BINARY_DIR}/readme-${name}" "${block}")
    message(FATAL_ERROR "the README's block of examples/${name} differs from the file; the block is in "
                        "${CMAKE_CURRENT_BINARY_DIR}/readme-${name}:\n"
                        "  diff ${EXAMPLES}/${name} ${CMAKE_CURRENT_BINARY_DIR}/readme-${name}")
  endif()
  message(STATUS "README: examples/${name} as it stands")
endforeach()
