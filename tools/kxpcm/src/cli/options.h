// The options every command builds on: the stream options (the same in
// encode, verify, inspect and decode), the help's layout, and the
// validators that turn a parser's usage error into CLI11's.
#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "support/error.h"

namespace kxpcm_tool {

// The help's column of option descriptions: every description starts two
// spaces or more after its name, or on the next line
// (cmake/kxpcm-manpage.cmake reads the help at this column).
inline constexpr size_t kHelpColumn = 32;

// The options that describe a stream, the same in encode, verify, inspect
// and decode. Encode takes them as the settings to write (each one not
// given comes from the input, else the format, else the profile's preset);
// the reading commands as what the stream must be, where it does not say.
struct stream_options {
  std::string format, profile, fps;
  std::optional<unsigned> channels;
  std::optional<int> bits;
  std::optional<uint32_t> rate;
  bool big_endian = false, headerless = false;
};

// The options added to `cmd` since it had `first` of them go under the
// heading `group` in its help.
void group_since(CLI::App *cmd, size_t first, const char *group);

// "a|b|c": the names of a table, as the value name of an option with a
// fixed choice (the bash completion offers them).
template <typename Entry> std::string choices_of(const std::vector<Entry> &table) {
  std::string s;
  for (const Entry &e : table) s += std::string(s.empty() ? "" : "|") + e.name;
  return s;
}

// A whole number in [lo, hi] for option `name`, else a usage error that
// names the values it takes.
int64_t whole_option(const std::string &name, const std::string &text, int64_t lo, int64_t hi, const char *give);

// Seconds above 0 and at most `hi` for option `name`.
void seconds_option(const std::string &name, const std::string &text, double hi);

// A validator from a parser that throws a usage error.
template <typename F> CLI::Validator parsed_by(F parse, const std::string &description) {
  return CLI::Validator(
      [parse](std::string &text) -> std::string {
        try {
          parse(text);
        } catch (const tool_error &e) {
          return e.what();
        }
        return {};
      },
      description);
}

// Help texts of the stream options: encode's, or those of the reading
// commands.
void add_stream_options(CLI::App *cmd, stream_options &o, bool encoding);

} // namespace kxpcm_tool
