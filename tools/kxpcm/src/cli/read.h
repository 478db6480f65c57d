// verify's, inspect's and decode's command lines: their options and help,
// and the reader's arguments they make.
#pragma once

#include <CLI/CLI.hpp>

#include "cli/options.h"
#include "read/commands.h"

namespace kxpcm_tool {

// A reading command's arguments: the stream options as every command
// takes them, handed to read_args once parsed.
struct read_command {
  read_args args;
  stream_options stream;
  bool quiet = false; // -q
};

void add_verify(CLI::App &app, read_command &c);
void add_inspect(CLI::App &app, read_command &c);
void add_decode(CLI::App &app, read_command &c);

// The stream options into the reader's arguments; those that do not apply
// to reading get a note.
read_args reading(const read_command &c);

} // namespace kxpcm_tool
