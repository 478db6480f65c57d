/*
 * Declares the check command and ties its options to a check_args that the caller owns. Nothing is
 * judged against a profile here: parsing only stores values in the request and refuses numbers
 * outside each option's range.
 */
#include "cli/check.h"

#include "cli/options.h"
#include "support/names.h"

namespace kxpcm_tool {

// CLI11 holds references into c after this returns, so c must outlive the parsing of app.
void add_check(CLI::App &app, check_args &c) {
  check_request &a = c.request;
  CLI::App *cmd = app.add_subcommand("check", "Judge settings against a profile");
  // No validator is attached to the profile, format or rate, so this stage does not refuse an
  // unknown name.
  cmd->add_option("--profile", a.profile,
                  "Profile code the library knows (decimal or 0x-hex; kxpcm profiles lists them) or family name; "
                  "default 0")
      ->type_name("CODE|NAME");
  cmd->add_option("--format", a.format, format_names_text() + ", or a pcm_type number")->type_name("NAME");
  cmd->add_option("--rate", a.rate, "Sample rate in Hz (default 48000)")->type_name("HZ");
  // The validator only tests the text and discards the number; CLI11 stores the value in the
  // request separately.
  cmd->add_option("--channels", a.channels, "Channel count, 0 to 65535")
      ->type_name("N")
      ->check(parsed_by([](const std::string &t) { whole_option("--channels", t, 0, 65535, "0 to 65535"); }, ""));
  cmd->add_option("--bits", a.bits, "Sample width 16, 20 or 24")
      ->type_name("16|20|24")
      ->check(parsed_by(
          [](const std::string &t) {
            // Two steps: the range 0 to 99 bounds the number before the cast to int, then
            // bits_code_of judges the width itself. So 18 passes the first step and is left to the
            // second.
            bits_code_of(static_cast<int>(whole_option("--bits", t, 0, 99, "16, 20 or 24")));
          },
          ""));
  cmd->add_option("--emphasis", a.emphasis, "Pre-emphasis flag, 0 or 1")
      ->type_name("0|1")
      ->check(parsed_by([](const std::string &t) { whole_option("--emphasis", t, 0, 1, "0 or 1"); }, ""));
  cmd->add_option("--mute", a.mute, "Mute flag, 0 or 1")
      ->type_name("0|1")
      ->check(parsed_by([](const std::string &t) { whole_option("--mute", t, 0, 1, "0 or 1"); }, ""));
  cmd->add_flag("--json", c.json, "JSON instead of text: the settings, each failing rule and the result");
  cmd->footer("Starts from the profile's preset, applies the options and runs the settings check with every\n"
              "rule reported; prints each failing rule's message and the result code. Exit status 0 when\n"
              "the settings are acceptable, 2 when refused or on a usage error.\n\n" +
              family_help() +
              "\nExamples:\n"
              "  kxpcm check --profile dvd-vr --rate 96000\n"
              "  kxpcm check --format 302m --channels 3 --bits 24");
}

} // namespace kxpcm_tool
