/*
 * Registers the stream options that the commands share and holds the number checks behind them.
 * add_stream_options binds each option to a field of stream_options and attaches a validator, made
 * by parsed_by, that runs before CLI11 converts the text and turns a thrown usage error into
 * CLI11's own. whole_option and seconds_option do the strict parsing, and group_since then gives
 * the new options their heading in the help.
 */
#include "cli/options.h"

#include "format/geometry.h"
#include "support/names.h"

namespace kxpcm_tool {

// The options added to `cmd` since it had `first` of them go under the
// heading `group` in its help.
void group_since(CLI::App *cmd, size_t first, const char *group) {
  // CLI11 lists options in the order they were added, so an index works as a marker. With 3
  // options before and 5 added since, indices 3 to 7 get the heading; the first 3, the help flag
  // among them, keep theirs.
  std::vector<CLI::Option *> all = cmd->get_options();
  for (size_t i = first; i < all.size(); ++i) all[i]->group(group);
}

// A whole number in [lo, hi] for option `name`, else a usage error that
// names the values it takes.
int64_t whole_option(const std::string &name, const std::string &text, int64_t lo, int64_t hi, const char *give) {
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text must be the number, so "12x", "+5" and " 5" are refused. The error code matters
  // apart from the range: a number too big for 64 bits leaves v at 0, which lies inside a range
  // such as the 0 to 99 of --bits.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || v < lo || v > hi)
    fail_argument("bad " + name + " " + text + ": give " + give);
  return v;
}

// Seconds above 0 and at most `hi` for option `name`.
void seconds_option(const std::string &name, const std::string &text, double hi) {
  double v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, std::chars_format::general);
  // !(v > 0) also refuses "nan", which from_chars accepts and which v <= 0 would let through;
  // "inf" falls to the upper bound. The bound is printed as a whole number, 1e8 as 100000000, so
  // `hi` should have no fraction.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || !(v > 0) || v > hi)
    fail_argument("bad " + name + " " + text + ": give seconds above 0 and at most " +
                  std::to_string(static_cast<int64_t>(hi)));
}

// Help texts of the stream options: encode's, or those of the reading
// commands.
void add_stream_options(CLI::App *cmd, stream_options &o, bool encoding) {
  // `encoding` changes only the help texts. The names, fields and validators are the same for all
  // commands.
  CLI::App *g = cmd;
  const size_t first = cmd->get_options().size();
  g->add_option("--format", o.format,
                format_names_text() + (encoding ? " (default: the output's extension, " + format_extensions_text() +
                                                      ", else the container's format, else the profile's preset)"
                                                : " (default: the container's audio stream, else the extension " +
                                                      format_extensions_text() + ")"))
      ->type_name(choices_of(format_entries()))
      ->check(parsed_by([](const std::string &t) { parse_format(t); }, ""));
  g->add_option("--channels", o.channels,
                encoding ? "Channel count of the stream, 1 to 65535 (default: the input's; a tone: the profile's "
                           "preset)"
                         : "Channel count: needed where the stream does not carry it (382M, headerless DVD and "
                           "Standard LPCM), else checked against it")
      ->type_name("N")
      ->check(parsed_by([](const std::string &t) { whole_option("--channels", t, 1, 65535, "1 to 65535"); }, ""));
  g->add_option("--bits", o.bits,
                encoding ? "Sample width 16, 20 or 24 (default: 16 for 16-bit input, 24 for 20-, 24-, 32-bit and "
                           "floating-point input, or 20 where only 20 is admitted; a tone: the profile's preset)"
                         : "Sample width 16, 20 or 24: needed or checked as --channels")
      ->type_name("16|20|24")
      ->check(parsed_by(
          [](const std::string &t) {
            // The range only keeps the number small enough for the cast; it is bits_code_of that
            // has to refuse a width such as 18, and its result is not needed here.
            bits_code_of(static_cast<int>(whole_option("--bits", t, 0, 99, "16, 20 or 24")));
          },
          ""));
  g->add_option("--rate", o.rate,
                encoding ? "Sample rate of the stream, 48000 or 96000: an input of another rate is resampled "
                           "(libsoxr); for --tone its rate (default: the input's, 48000 for a tone)"
                         : "Sample rate 48000 or 96000: needed or checked as --channels (302M and 331M: 48000 unless "
                           "given)")
      ->type_name("48000|96000")
      ->check(parsed_by(
          [](const std::string &t) {
            // Takes the ends of the range from the first and last entries of the table, which must
            // therefore be in ascending order. The range check has to precede the cast below:
            // 4295015296 is 2^32 + 48000 and would wrap to a valid 48000.
            const int64_t v = whole_option("--rate", t, kxenc::kSampleRates[0],
                                           kxenc::kSampleRates[kxenc::kSampleRateCount - 1], "48000 or 96000");
            // Refuses rates that lie between the table's entries, such as 50000.
            if (!kxenc::is_sample_rate(static_cast<uint32_t>(v)))
              fail_argument("bad --rate " + t + ": give 48000 or 96000");
          },
          ""));
  // Kept as text, so that encode can tell a rate not given from one equal to the default; the
  // validator's parse is repeated when the request is built.
  g->add_option("--fps", o.fps,
                "Video frame rate of the AES3 formats: " + fps_names_text() +
                    ", or 24000/1001, 23.98, 30000/1001, 60000/1001" +
                    (encoding ? " (default 25, with a note); also the rate a --time-offset time code counts"
                              : " (needed for 382M; 302M and 331M find it from the first frame unless given)"))
      ->type_name(choices_of(fps_entries()))
      ->check(parsed_by([](const std::string &t) { parse_fps(t); }, ""));
  g->add_flag("--big-endian", o.big_endian,
              encoding ? "Feed the encoder big-endian samples (same output)"
                       : "Accepted for encode's sake: the stream read is the same");
  g->add_flag("--headerless", o.headerless,
              encoding ? "Accepted for the reading commands' sake: encode writes the stream header"
                       : "DVD, Standard or HDMV LPCM frames without the 8-byte stream header (packets out of a "
                         "container)");
  g->add_option("--profile", o.profile,
                "Profile code the library knows (decimal or 0x-hex; kxpcm profiles lists them) or family name" +
                    std::string(encoding ? "; it fills what the input does not decide and judges the settings "
                                           "(default 0, no rules)"
                                         : "; accepted for encode's sake: a stream is judged by its format's rules"))
      ->type_name("CODE|NAME")
      ->check(parsed_by([](const std::string &t) { parse_profile(t); }, ""));
  // Has to follow the last option above, or the ones added later would be left out of the group.
  group_since(cmd, first, "Stream options");
}

} // namespace kxpcm_tool
