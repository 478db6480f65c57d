# The library's floor plan, checked: each folder of src/ includes only the
# folders below it, so that the arrows run one way,
#   api -> check, pack -> format, common
#   read -> format, common
# (and every folder its own files and the public header).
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
if(broken)
  message(FATAL_ERROR "includes that break the floor plan:${broken}")
endif()
