# Makes kxpcm's bash completion from its template and the tool's own help,
# at build time:
#   cmake -DKXPCM=path/to/kxpcm -DTEMPLATE=kxpcm.bash-completion.in
#         -DOUTPUT=kxpcm.bash-completion -P kxpcm-completion.cmake
# Every option whose value name is a choice ("--container ts|m2ts|ps|none")
# gets its choices offered; the commands and the option names themselves
# are read from the help when completing.
cmake_policy(VERSION 3.25)
foreach(var IN ITEMS KXPCM TEMPLATE OUTPUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "kxpcm-completion.cmake: -D${var}=... is missing")
  endif()
endforeach()

include(${CMAKE_CURRENT_LIST_DIR}/kxpcm-help.cmake)

run_help(top)
help_commands(commands "${top}")

# option -> its choices, the same in every command that has it.
set(options)
foreach(command IN LISTS commands)
  run_help(help ${command})
  string(REGEX MATCHALL "\n  (-[^ \n]+) ([a-z0-9.]+(\\|[a-z0-9.]+)+)" found "${help}")
  foreach(entry IN LISTS found)
    string(REGEX MATCH "  (-[^ ]+) (.*)" _ "${entry}")
    set(names "${CMAKE_MATCH_1}")
    string(REPLACE "|" " " values "${CMAKE_MATCH_2}")
    string(REPLACE "," ";" names "${names}")
    foreach(name IN LISTS names)
      if(DEFINED choices_${name} AND NOT choices_${name} STREQUAL values)
        message(FATAL_ERROR "kxpcm: ${name} takes '${choices_${name}}' in one command, '${values}' in another")
      endif()
      if(NOT DEFINED choices_${name})
        set(choices_${name} "${values}")
        list(APPEND options "${name}")
      endif()
    endforeach()
  endforeach()
endforeach()
if(NOT options)
  message(FATAL_ERROR "kxpcm's help names no option with a fixed choice")
endif()

list(SORT options)
set(cases "")
foreach(name IN LISTS options)
  string(APPEND cases "        ${name}) values='${choices_${name}}' ;;\n")
endforeach()
string(REGEX REPLACE "\n$" "" KXPCM_OPTION_VALUES "${cases}")
configure_file("${TEMPLATE}" "${OUTPUT}" @ONLY)
