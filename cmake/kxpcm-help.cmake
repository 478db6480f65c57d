# What the build-time scripts that read kxpcm's help share (the man page,
# kxpcm-manpage.cmake; the bash completion, kxpcm-completion.cmake). KXPCM
# names the tool.
#
# run_help(OUT [COMMAND...]) sets OUT to the text of `kxpcm [COMMAND...]
# --help`, and fails the script if the tool fails.
function(run_help out)
  execute_process(COMMAND ${KXPCM} ${ARGN} --help
    OUTPUT_VARIABLE text RESULT_VARIABLE status ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "kxpcm ${ARGN} --help failed (${status}): ${err}")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# help_commands(OUT TEXT) sets OUT to the commands that the top-level help
# TEXT lists under "Subcommands:", and fails the script if it lists none.
function(help_commands out text)
  string(REGEX MATCH "\nSubcommands:\n(  [^\n]*\n)+" listing "${text}")
  string(REGEX MATCHALL "\n  [a-z][a-z0-9-]*" commands "${listing}")
  list(TRANSFORM commands STRIP)
  if(NOT commands)
    message(FATAL_ERROR "kxpcm --help lists no commands")
  endif()
  set(${out} "${commands}" PARENT_SCOPE)
endfunction()
