# Makes kxpcm's man page from the tool's own help, at build time:
#   cmake -DKXPCM=path/to/kxpcm -DHELP2MAN=help2man -DGZIP=gzip -DVERSION=10.5.17
#         -DOUTPUT=kxpcm.1.gz -P kxpcm-manpage.cmake
# help2man writes the page from `kxpcm --help` (name, synopsis, options,
# the list of commands); a COMMANDS section, written here from each
# command's `kxpcm COMMAND --help`, goes in through help2man's include file,
# with EXIT STATUS (the help's "Exit status:" line), EXAMPLES (every
# command's examples, one paragraph each) and SEE ALSO.
# The page is compressed as Debian installs man pages (gzip -9n).
cmake_policy(VERSION 3.25)
foreach(var IN ITEMS KXPCM HELP2MAN GZIP VERSION OUTPUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "kxpcm-manpage.cmake: -D${var}=... is missing")
  endif()
endforeach()

include(${CMAKE_CURRENT_LIST_DIR}/kxpcm-help.cmake)

# The column at which the help's option descriptions begin (the tool sets
# it: kHelpColumn in tools/kxpcm/src/main.cpp).
set(help_column 32)

# Text as roff: backslashes and minus signs escaped, no line taken for a
# request.
function(roff_text out text)
  string(REPLACE "\\" "\\e" text "${text}")
  string(REPLACE "-" "\\-" text "${text}")
  if(text MATCHES "^[.']")
    set(text "\\&${text}")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# An option's name column ("-o,--output FILE", "INPUT FILE") as roff: the
# flags bold, the value's name italic.
function(roff_option_name out name)
  string(REGEX MATCH "^([^ ]+)( (.*))?$" _ "${name}")
  set(flags "${CMAKE_MATCH_1}")
  set(value "${CMAKE_MATCH_3}")
  set(words)
  if(flags MATCHES "^-")
    string(REPLACE "," ";" flag_list "${flags}")
    foreach(flag IN LISTS flag_list)
      roff_text(flag "${flag}")
      list(APPEND words "\\fB${flag}\\fR")
    endforeach()
  else()
    roff_text(flags "${flags}")
    list(APPEND words "\\fI${flags}\\fR")
  endif()
  list(JOIN words ", " result)
  if(NOT value STREQUAL "")
    roff_text(value "${value}")
    string(APPEND result " \\fI${value}\\fR")
  endif()
  set(${out} "${result}" PARENT_SCOPE)
endfunction()

# One command's help, as a subsection. The help's parts: a description
# line, "Usage: ...", tables under "Positionals:" and "Options:" (the name
# in a column of 30, the description after it or on the next line), then
# free text whose indented lines are kept as they are and whose other lines
# are filled.
function(roff_command out command text)
  set(roff ".SS \"${command}\"\n")
  set(mode description) # description, table, text, literal
  set(new_paragraph FALSE)
  # Line by line; not as a CMake list, which would take the help's
  # semicolons and brackets for its own.
  string(REGEX REPLACE "\n+$" "" text "${text}")
  string(APPEND text "\n")
  while(NOT text STREQUAL "")
    string(FIND "${text}" "\n" end)
    string(SUBSTRING "${text}" 0 ${end} line)
    math(EXPR end "${end} + 1")
    string(SUBSTRING "${text}" ${end} -1 text)
    if(line MATCHES "^Usage: (.*)$")
      roff_text(usage "${CMAKE_MATCH_1}")
      string(APPEND roff ".PP\n${usage}\n")
      set(mode text)
    elseif(line MATCHES "^(Positionals|Options|[A-Z][a-z]+( [a-z]+)* options):$")
      string(APPEND roff ".PP\n\\fB${CMAKE_MATCH_1}:\\fR\n")
      set(mode table)
    elseif(line STREQUAL "")
      if(mode STREQUAL "literal")
        string(APPEND roff ".fi\n.RE\n")
      endif()
      if(NOT mode STREQUAL "description")
        set(mode text)
        set(new_paragraph TRUE)
      endif()
    elseif(mode STREQUAL "table" AND line MATCHES "^  [^ ]")
      # The name and its value name in the help's column (kHelpColumn in
      # the tool's main.cpp), the description after it, or on the next line
      # after a name too long for the column.
      string(LENGTH "${line}" length)
      set(name "")
      if(length GREATER ${help_column})
        string(SUBSTRING "${line}" 0 ${help_column} head)
        string(SUBSTRING "${line}" ${help_column} -1 description)
        if(head MATCHES " $" AND NOT description MATCHES "^ ")
          string(STRIP "${head}" name)
        endif()
      endif()
      if(name STREQUAL "")
        string(STRIP "${line}" name)
        set(description "")
      endif()
      roff_option_name(name "${name}")
      string(APPEND roff ".TP\n${name}\n")
      if(NOT description STREQUAL "")
        roff_text(description "${description}")
        string(APPEND roff "${description}\n")
      endif()
    elseif(mode STREQUAL "table")
      # a description on the line after a long name
      string(STRIP "${line}" description)
      roff_text(description "${description}")
      string(APPEND roff "${description}\n")
    elseif(line MATCHES "^ ")
      if(NOT mode STREQUAL "literal")
        string(APPEND roff ".RS\n.nf\n")
        set(mode literal)
      endif()
      roff_text(literal "${line}")
      string(APPEND roff "${literal}\n")
    else()
      if(mode STREQUAL "literal")
        string(APPEND roff ".fi\n.RE\n")
      endif()
      # A paragraph also starts at a labelled line ("Rate: ...").
      if(mode STREQUAL "literal" OR new_paragraph OR (mode STREQUAL "text" AND line MATCHES "^[A-Z][a-z]+( [a-z]+)?: "))
        string(APPEND roff ".PP\n")
        set(new_paragraph FALSE)
      endif()
      if(NOT mode STREQUAL "description")
        set(mode text)
      endif()
      roff_text(line "${line}")
      string(APPEND roff "${line}\n")
    endif()
  endwhile()
  if(mode STREQUAL "literal")
    string(APPEND roff ".fi\n.RE\n")
  endif()
  set(${out} "${roff}" PARENT_SCOPE)
endfunction()

# The page's one-line description is the help's first line.
run_help(top)
string(REGEX MATCH "^[^\n]*" first_line "${top}")
string(REGEX REPLACE "^kxpcm: *" "" name_text "${first_line}")
if(name_text STREQUAL "")
  message(FATAL_ERROR "kxpcm --help has no description line")
endif()

# The commands, as the help lists them under "Subcommands:".
help_commands(commands "${top}")

get_filename_component(work "${OUTPUT}" DIRECTORY)
set(include_file "${work}/kxpcm-commands.h2m")
set(page "${work}/kxpcm.1")
set(include "[COMMANDS]\n")
set(examples "")
foreach(command IN LISTS commands)
  run_help(help ${command})
  roff_command(section "kxpcm ${command}" "${help}")
  string(APPEND include "${section}")
  # The command's examples: the indented lines after "Examples:".
  # (A semicolon, as in a drop-frame time code, would split the list.)
  string(REGEX MATCH "\nExamples?:\n(  [^\n]*\n?)+" block "${help}")
  string(REPLACE ";" "<semicolon>" block "${block}")
  string(REGEX MATCHALL "\n  [^\n]+" lines "${block}")
  foreach(example IN LISTS lines)
    string(STRIP "${example}" example)
    roff_text(example "${example}")
    string(REPLACE "<semicolon>" ";" example "${example}")
    string(APPEND examples ".PP\n\\fB${example}\\fR\n")
  endforeach()
endforeach()
string(REGEX MATCH "\nExit status: ([^\n]*(\n[^\n ][^\n]*)*)" _ "${top}")
if(CMAKE_MATCH_1 STREQUAL "")
  message(FATAL_ERROR "kxpcm --help states no exit status")
endif()
string(REPLACE "\n" " " status "${CMAKE_MATCH_1}")
roff_text(status "${status}")
string(APPEND include "[EXIT STATUS]\n${status}\n")
if(examples STREQUAL "")
  message(FATAL_ERROR "kxpcm's help gives no examples")
endif()
string(APPEND include "[EXAMPLES]\n${examples}")
string(APPEND include "[SEE ALSO]\n\\fBffmpeg\\fR(1), \\fBffprobe\\fR(1), \\fBsox\\fR(1), \\fBarecord\\fR(1)\n"
                      ".PP\nThe README of kx_enc_pcm: the formats, the library's C API and the tool's everyday use.\n")
file(WRITE "${include_file}" "${include}")

execute_process(COMMAND ${HELP2MAN} --no-info --section=1
    "--name=${name_text}" "--version-string=${VERSION}" "--include=${include_file}"
    "--output=${page}" ${KXPCM}
  RESULT_VARIABLE status ERROR_VARIABLE err)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "help2man failed (${status}): ${err}")
endif()

# help2man bolds only the first flag of "-h,--help": bold both.
file(READ "${page}" roff)
string(REGEX REPLACE "(\\\\fB\\\\-[^\\\\]*\\\\fR),(\\\\-\\\\-[a-z0-9-]+)" "\\1, \\\\fB\\2\\\\fR" roff "${roff}")
file(WRITE "${page}" "${roff}")

execute_process(COMMAND ${GZIP} -9nf "${page}" RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "gzip ${page} failed (${status})")
endif()
if(NOT "${page}.gz" STREQUAL "${OUTPUT}")
  file(RENAME "${page}.gz" "${OUTPUT}")
endif()
