/*
 * Handles encode's delivery options in two stages. add_delivery_options declares them and collects
 * what was typed, mostly as text; after parsing, apply_delivery converts that text and writes it
 * into the encode request. An option that was not given leaves the request's value alone, except
 * for the data pairs, which are always replaced. Bad input ends in fail_argument at either stage.
 */
#include "cli/delivery.h"

#include <cctype>
#include <exception>

#include <CLI/CLI.hpp>

#include "cli/options.h"
#include "support/error.h"

namespace kxpcm_tool {
namespace {

// A number in decimal or, with 0x, hexadecimal (PIDs are often given so);
// a leading 0 is no octal.
int number_of(const std::string &option, const std::string &text) {
  // Needs a character after the prefix: "0x100" gives 256, while a bare "0x" is read as decimal,
  // stops after the "0" and is refused below. "010" gives 10.
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const std::string digits = hex ? text.substr(2) : text;
  size_t used = 0;
  long long v = -1;
  try {
    // stoll would skip leading spaces and accept a sign, so the first character must be a digit. A
    // letter in decimal text passes this test, but stoll then throws.
    if (!digits.empty() && std::isxdigit(static_cast<unsigned char>(digits[0])) != 0)
      v = std::stoll(digits, &used, hex ? 16 : 10);
  } catch (const std::exception &) {
    // Text without digits and values too large for long long both end in the same message as other
    // bad input.
    used = 0;
  }
  // Comparing used with the length refuses trailing characters: "12ab" stops after 2 of 4. The
  // upper bound keeps the cast to int exact; it is not the PID or program number range.
  if (used == 0 || used != digits.size() || v < 0 || v > 1000000)
    fail_argument("bad " + option + " '" + text + "': give a number (decimal, or hexadecimal with 0x)");
  return static_cast<int>(v);
}

} // namespace

void add_delivery_options(CLI::App *cmd, delivery_args &a) {
  // Remembers how many options the command already has, so that group_since can tell the ones
  // added below from the earlier ones. A new delivery option belongs between this line and that
  // call.
  const size_t first = cmd->get_options().size();
  cmd->add_option("--validity", a.validity,
                  "SMPTE 302M: the V bit of every subframe: 0 (default) marks the samples valid, as AES3 means "
                  "it; 1 marks them not valid, as the encoder writes them")
      ->type_name("0|1")
      ->check(parsed_by(
          [](const std::string &t) {
            // Compares the text exactly, so "01" is refused; apply_delivery can therefore treat
            // whatever is not "1" as 0.
            if (t != "0" && t != "1") fail_argument("bad --validity '" + t + "': give 0 (valid) or 1 (not valid)");
          },
          ""));
  cmd->add_option("--channel-status", a.channel_status,
                  "SMPTE 302M and 331M: authored (default): a channel status block per channel from what the "
                  "stream carries (professional use, audio or data, rate, word length, channel mode, alignment "
                  "level, time of day from --time-offset, CRCC); library: the encoder's own")
      ->type_name("authored|library")
      ->check(parsed_by([](const std::string &t) { parse_library_status(t); }, ""));
  cmd->add_option("--data-pair", a.data_pairs,
                  "SMPTE 302M and 331M: channel pair N (from 1) carries SMPTE 337M data: its channel status says "
                  "non-audio (pairs where such data is found are flagged without it); repeatable")
      ->type_name("N");
  cmd->add_option("--alignment-level", a.alignment_level,
                  "SMPTE 302M and 331M: the alignment level the channel status states: rp155 (20 dB below full "
                  "scale), r68 (18.06 dB below) or none (default)")
      ->type_name("rp155|r68|none")
      ->check(parsed_by([](const std::string &t) { parse_alignment_level(t); }, ""));
  cmd->add_option("--service-name", a.service_name, "MPEG-TS and M2TS: the service's name in the SDT")
      ->type_name("NAME");
  cmd->add_option("--service-provider", a.service_provider,
                  "MPEG-TS and M2TS: the service provider's name in the SDT (default kxpcm)")
      ->type_name("NAME");
  // The program number and both PIDs are kept as text without a validator; number_of reads them in
  // apply_delivery, which is where a malformed one is refused.
  cmd->add_option("--program-number", a.program_number, "MPEG-TS and M2TS: the program number (1 to 65535; default 1)")
      ->type_name("N");
  cmd->add_option("--pid", a.pid, "MPEG-TS: the audio's PID (0x0020 to 0x1FFE; default 0x0100)")->type_name("PID");
  cmd->add_option("--pmt-pid", a.pmt_pid, "MPEG-TS: the PMT's PID (0x0020 to 0x1FFE; default 0x1000)")
      ->type_name("PID");
  cmd->add_option("--language", a.language,
                  "MPEG-TS and M2TS: the audio's language, an ISO 639-2 code (eng, fra, ...), in the PMT's "
                  "language descriptor")
      ->type_name("CODE");
  group_since(cmd, first, "Delivery options");
}

// Meant to run after parsing. A throw can come midway, leaving rq partly filled, so the request
// should not be used after one.
void apply_delivery(const delivery_args &a, encode_request &rq) {
  if (a.validity) rq.aes3.validity = *a.validity == "1" ? 1u : 0u;
  // An empty string means the option was not given. The validator parsed the same text before but
  // dropped the result, so it is parsed again here.
  if (!a.channel_status.empty()) rq.aes3.library_status = parse_library_status(a.channel_status);
  rq.aes3.data_pairs = a.data_pairs;
  if (!a.alignment_level.empty()) rq.aes3.alignment = parse_alignment_level(a.alignment_level);
  ts_service &s = rq.service;
  if (a.service_name) s.name = *a.service_name;
  if (a.service_provider) s.provider = *a.service_provider;
  if (a.language) s.language = *a.language;
  if (a.program_number) s.program_number = number_of("--program-number", *a.program_number);
  if (a.pid) s.pid = number_of("--pid", *a.pid);
  if (a.pmt_pid) s.pmt_pid = number_of("--pmt-pid", *a.pmt_pid);
  // Comes last because it judges the service as a whole, with given values and kept defaults
  // together.
  if (const std::string e = ts_service_error(s); !e.empty()) fail_argument(e);
}

} // namespace kxpcm_tool
