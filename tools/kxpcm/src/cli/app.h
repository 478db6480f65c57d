// kxpcm's command line: every command with its options and help, parsed,
// and its parse errors said in the tool's words.
#pragma once

#include <optional>
#include <string>

#include <CLI/CLI.hpp>

#include "cli/check.h"
#include "cli/encode.h"
#include "cli/read.h"

namespace kxpcm_tool {

class command_line {
public:
  command_line();
  command_line(const command_line &) = delete;
  command_line &operator=(const command_line &) = delete;

  // Nothing when a command is to run; else the exit status of a run that
  // ends here (the help, the version, a usage error, each said).
  std::optional<int> parse(int argc, char **argv);
  // The command given ("encode", ...).
  std::string command() const { return command_ != nullptr ? command_->get_name() : std::string(); }
  // Whether an option was given to the command ("--output").
  bool given(const char *option) const { return command_ != nullptr && command_->count(option) > 0; }
  // "kxpcm: error: MESSAGE (see kxpcm COMMAND --help)", exit_usage.
  int usage_error(const std::string &message) const;

  encode_args encode;
  check_args check;
  read_command verify, inspect, decode;
  bool profiles_json = false;
  bool targets_json = false;

private:
  CLI::App app_;
  const CLI::App *command_ = nullptr;
};

} // namespace kxpcm_tool
