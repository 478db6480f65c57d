/*
 * Turns argv into either a command to run or an exit status. The constructor binds the options of
 * every command to the public fields of command_line, so parsing fills those fields directly.
 * parse then maps what CLI11 throws, and the words it could not place, to exit statuses, and
 * returns nothing when the caller should go on to run the command. It also records the chosen
 * command, on which command(), given() and the member usage_error depend, so they are of use only
 * after parse.
 */
#include "cli/app.h"

#include <cstdio>
#include <vector>

#include "encode/library_info.h"
#include "report/info.h"
#include "support/error.h"

namespace kxpcm_tool {
namespace {

// CLI11's account of a parse error in the tool's words: a repeated option
// as "--fps given twice", a refused value as the validator says it.
std::string parse_error_text(const CLI::ParseError &e) {
  std::string what = e.what();
  while (!what.empty() && what.back() == '\n') what.pop_back();
  // CLI11 puts the option's name before the first ": "; without one, name stays empty and neither
  // rewording below applies.
  const size_t colon = what.find(": ");
  const std::string name = colon == std::string::npos ? std::string() : what.substr(0, colon);
  if (dynamic_cast<const CLI::ArgumentMismatch *>(&e) != nullptr && name.rfind("-", 0) == 0) {
    // The count is whatever follows "received ", nine characters long: "2" becomes "twice", "3"
    // becomes "3 times", and a text without a count becomes "more than once".
    const size_t received = what.find("received ");
    const std::string count = received == std::string::npos ? std::string() : what.substr(received + 9);
    return name + " given " +
           (count == "2"    ? std::string("twice")
            : count.empty() ? "more than once"
                            : count + " times") +
           "";
  }
  // "--bits: bad --bits 18: ...": the validator's text names the option.
  if (dynamic_cast<const CLI::ValidationError *>(&e) != nullptr && !name.empty() &&
      what.find(name, colon) != std::string::npos)
    return what.substr(colon + 2);
  // Other errors keep CLI11's own text, as does a refused value whose message does not repeat the
  // option's name.
  return what;
}

// "kxpcm encode --help", or "kxpcm --help" without a command.
std::string help_of(const CLI::App *command) {
  return command ? "kxpcm " + command->get_name() + " --help" : std::string("kxpcm --help");
}

// Returns the status as well as printing, so a caller can report and leave in one return
// statement. A null command points the reader to the top-level help.
int usage_error(const std::string &message, const CLI::App *command) {
  std::fprintf(stderr, "kxpcm: error: %s (see %s)\n", message.c_str(), help_of(command).c_str());
  return exit_usage;
}

// The command named on the command line, if any: CLI11 reports its parse
// errors without saying which command they belong to.
const CLI::App *command_named(const CLI::App &app, int argc, char **argv) {
  // Starts at 1 to skip the program's name. The filter accepts everything because get_subcommands
  // without an argument lists only the commands already parsed, and a failed parse may not have
  // got that far.
  for (int i = 1; i < argc; ++i)
    for (const CLI::App *sub : app.get_subcommands([](const CLI::App *) { return true; }))
      if (sub->get_name() == argv[i]) return sub;
  return nullptr;
}

} // namespace

// CLI11 keeps references to the fields bound here and writes through them during parse, so the
// object must stay where it was built; the class is not copyable for the same reason to hold.
command_line::command_line()
    : app_{"kxpcm: PCM audio elementary-stream encoder and reader (DVD, HDMV, Standard LPCM, SMPTE "
           "302M/331M/382M), with MPEG-TS, M2TS and program stream containers",
           "kxpcm"} {
  CLI::App &app = app_;
  // The option names' column: every description starts two spaces or more
  // after its name, or on the next line (cmake/kxpcm-manpage.cmake reads
  // the help at this column).
  app.get_formatter()->column_width(kHelpColumn);
  // Unknown words are collected and named here, before any missing option.
  app.allow_extras();
  // The versions are asked for inside the callback, so that work is done only when the flag is
  // given.
  app.set_version_flag(
      "-V,--version", [] { return version_text(ask_versions()); },
      "Print the versions of kxpcm, the library, libsndfile, libsoxr and libavformat");
  app.footer("Run 'kxpcm COMMAND --help' for the options of a command. encode takes every setting it is not\n"
             "given from the input, then the format, then the profile's preset.\n"
             "Exit status: 0 success (verify: the stream is clean), 1 a failure while running (verify: a\n"
             "violation), 2 a usage error or refused settings, before anything is written.\n\n"
             "Examples:\n  kxpcm encode master51.wav -o out.m2ts\n  kxpcm verify out.m2ts\n"
             "  kxpcm encode take1.wav -o take1.ts --fps 29.97 --time-offset '01:00:00;00'\n"
             "  kxpcm decode out.m2ts -o - | sox -t wav - back.flac");

  add_encode(app, encode);
  add_check(app, check);
  add_verify(app, verify);
  add_inspect(app, inspect);
  add_decode(app, decode);
  CLI::App *profiles = app.add_subcommand("profiles", "List every preset profile code and its rule");
  profiles->add_flag("--json", profiles_json, "JSON instead of a table");
  profiles->footer("Everything is asked from the library at run time (codes 0 to 0x1FFFF); the family names\n"
                   "are the library's table of proper names.\n\n"
                   "Example:\n  kxpcm profiles --json");
  CLI::App *targets = app.add_subcommand("targets", "List the named delivery targets, their limits and sources");
  targets->add_flag("--json", targets_json, "JSON instead of a list");
  targets->footer("Each row is its document's figures on ITU-R BS.1770 programme loudness; verify --target NAME\n"
                  "judges every programme against one, or --target takes the figures themselves.\n\n"
                  "Example:\n  kxpcm targets --json");
  CLI::App *info = app.add_subcommand("info", "Show the versions and platform of the library and its helpers");
  info->footer("Example:\n  kxpcm info");
  CLI::App *demo =
      app.add_subcommand("demo", "Encode a 10-second tone into all six formats, verify each and show a table");
  demo->footer("Works in a temporary folder that is removed afterwards. Each stream is read back and checked\n"
               "as kxpcm verify does; the exit status is 1 when one is not clean.\n\nExample:\n  kxpcm demo");
  // Has to follow the last add_subcommand, since it reaches only the commands that exist by now.
  // With extras allowed, a stray word stays with its command and parse can name it.
  for (CLI::App *sub : app.get_subcommands([](const CLI::App *) { return true; })) sub->allow_extras();
}

std::optional<int> command_line::parse(int argc, char **argv) {
  try {
    // The help and version exceptions derive from ParseError, so their handlers must come first;
    // otherwise --help would end as a usage error. For these three, exit prints the text asked for
    // and returns CLI11's status.
    app_.parse(argc, argv);
  } catch (const CLI::CallForHelp &e) {
    return app_.exit(e);
  } catch (const CLI::CallForAllHelp &e) {
    return app_.exit(e);
  } catch (const CLI::CallForVersion &e) {
    return app_.exit(e);
  } catch (const CLI::ParseError &e) {
    // command_ is not set yet when the parse throws, so the command is looked up in argv instead.
    return kxpcm_tool::usage_error(parse_error_text(e), command_named(app_, argc, argv));
  }

  // Without a filter this lists the commands that were parsed; if there are several, the last one
  // stands.
  for (const CLI::App *sub : app_.get_subcommands()) command_ = sub;
  const CLI::App *command = command_;
  if (command == nullptr) {
    const std::vector<std::string> left = app_.remaining();
    if (left.empty())
      return kxpcm_tool::usage_error(
          "give a command: encode, verify, inspect, decode, check, profiles, targets, info or demo", nullptr);
    // Only the first left-over word is reported, and its first character picks the wording:
    // "--foo" is an unknown option, "foo" an unknown command.
    return kxpcm_tool::usage_error((left[0][0] == '-' ? "unknown option '" : "unknown command '") + left[0] + "'",
                                   nullptr);
  }
  // A copy, so dropping the "--" leaves CLI11's own list as it was. Only a leading "--" is
  // dropped.
  std::vector<std::string> left = command->remaining();
  // "--" ends the options; CLI11 leaves it among the extras.
  if (!left.empty() && left[0] == "--") left.erase(left.begin());
  if (!left.empty())
    return kxpcm_tool::usage_error((left[0][0] == '-' ? "unknown option '" : "unexpected argument '") + left[0] + "'",
                                   command);

  return std::nullopt;
}

int command_line::usage_error(const std::string &message) const { return kxpcm_tool::usage_error(message, command_); }

} // namespace kxpcm_tool
