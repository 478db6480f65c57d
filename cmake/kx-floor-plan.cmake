# The floor plan, checked: each folder of src/ includes only the folders
# below it, so that the arrows run one way,
#   api -> check, pack -> format, common
#   read -> format, common
# (and every folder its own files and the public header); and each room of
# the tool (tools/kxpcm/src) only the rooms below it and, of the project,
# the public header, src/format, src/common and src/read:
#   main.cpp -> cli -> encode, read -> report -> qc -> container -> media
#            -> files -> support
# (encode and read side by side, neither including the other), CLI11 in
# cli/ and main.cpp alone.
#   cmake -DSOURCE_DIR=path/to/the/tree -P kx-floor-plan.cmake
# Fails with the file, its line and the include that breaks the plan.
cmake_policy(VERSION 3.25)
if(NOT DEFINED SOURCE_DIR)
  message(FATAL_ERROR "kx-floor-plan.cmake: -DSOURCE_DIR=... is missing")
endif()

# folder -> the folders of src/ it may include
set(kx_may_include_common "common")
set(kx_may_include_format "format;common")
set(kx_may_include_check "check;format;common")
set(kx_may_include_pack "pack;format;common")
set(kx_may_include_api "api;check;pack;format;common")
set(kx_may_include_read "read;format;common")

set(broken "")
foreach(folder IN ITEMS common format check pack api read)
  file(GLOB_RECURSE files "${SOURCE_DIR}/src/${folder}/*.h" "${SOURCE_DIR}/src/${folder}/*.cpp")
  foreach(file IN LISTS files)
    file(STRINGS "${file}" lines REGEX "^#include \"")
    foreach(line IN LISTS lines)
      string(REGEX MATCH "^#include \"([^\"]*)\"" _ "${line}")
      set(path "${CMAKE_MATCH_1}")
      # The public header and the generated version header.
      if(path STREQUAL "kx_enc_pcm.h" OR path STREQUAL "kx_version.h")
        continue()
      endif()
      string(REGEX MATCH "^[^/]*" top "${path}")
      if(NOT path MATCHES "/" OR NOT top IN_LIST kx_may_include_${folder})
        file(RELATIVE_PATH name "${SOURCE_DIR}" "${file}")
        string(APPEND broken "\n  ${name}: ${line} (src/${folder} may include ${kx_may_include_${folder}})")
      endif()
    endforeach()
  endforeach()
endforeach()

# The tool's rooms, by floor; main.cpp and the other files at the top of
# tools/kxpcm/src are the top floor.
set(kx_tool "${SOURCE_DIR}/tools/kxpcm/src")
set(kx_floor_support 0)
set(kx_floor_files 1)
set(kx_floor_media 2)
set(kx_floor_container 3)
set(kx_floor_qc 4)
set(kx_floor_report 5)
set(kx_floor_encode 6)
set(kx_floor_read 6)
set(kx_floor_cli 7)
set(kx_floor_main 8)
set(kx_library_rooms format common read)
file(GLOB_RECURSE files "${kx_tool}/*.h" "${kx_tool}/*.cpp")
foreach(file IN LISTS files)
  file(RELATIVE_PATH rel "${kx_tool}" "${file}")
  if(rel MATCHES "/")
    string(REGEX MATCH "^[^/]*" room "${rel}")
  else()
    set(room main)
  endif()
  if(NOT DEFINED kx_floor_${room})
    string(APPEND broken "\n  tools/kxpcm/src/${rel}: a room the floor plan does not know")
    continue()
  endif()
  file(STRINGS "${file}" lines REGEX "^#include [\"<]")
  foreach(line IN LISTS lines)
    set(why "")
    if(line MATCHES "^#include <CLI/")
      if(NOT room STREQUAL "cli" AND NOT room STREQUAL "main")
        set(why "CLI11 only in cli/ and main.cpp")
      endif()
    elseif(line MATCHES "^#include \"([^\"]*)\"")
      set(path "${CMAKE_MATCH_1}")
      string(REGEX MATCH "^[^/]*" top "${path}")
      if(path STREQUAL "kx_enc_pcm.h")
        # the public header
      elseif(NOT path MATCHES "/")
        # main.cpp's floor includes its own files by their names.
        if(NOT room STREQUAL "main" OR NOT EXISTS "${kx_tool}/${path}")
          set(why "room-relative paths only")
        endif()
      elseif(EXISTS "${kx_tool}/${path}" AND DEFINED kx_floor_${top})
        # A room of the tool: one below, or the room itself.
        if(NOT top STREQUAL room AND NOT kx_floor_${top} LESS kx_floor_${room})
          set(why "${room} may include only the rooms below it")
        endif()
      elseif(NOT top IN_LIST kx_library_rooms OR NOT EXISTS "${SOURCE_DIR}/src/${path}")
        set(why "the tool includes only include/, src/format, src/common and src/read")
      endif()
    endif()
    if(why)
      string(APPEND broken "\n  tools/kxpcm/src/${rel}: ${line} (${why})")
    endif()
  endforeach()
endforeach()

if(broken)
  message(FATAL_ERROR "includes that break the floor plan:${broken}")
endif()
