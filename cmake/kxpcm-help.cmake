# What the build-time scripts that read kxpcm's help share (the man page,
# kxpcm-manpage.cmake; the bash completion, kxpcm-completion.cmake):
# run_help(OUT [COMMAND...]) sets OUT to the text of `kxpcm [COMMAND...]
# --help`, and fails the script if the tool fails. KXPCM names the tool.
function(run_help out)
  execute_process(COMMAND ${KXPCM} ${ARGN} --help
    OUTPUT_VARIABLE text RESULT_VARIABLE status ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "kxpcm ${ARGN} --help failed (${status}): ${err}")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()
