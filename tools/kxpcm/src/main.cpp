// kxpcm: encodes audio into DVD, HDMV and Standard LPCM and the SMPTE 302M,
// 331M and 382M AES3 formats with the kx_enc_pcm library, judges settings
// against profiles, lists the profiles and shows the library's version.
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>
#include <sndfile.h>
#include <unistd.h>

#include "cli/qc_options.h"
#include "container/container.h"
#include "encode/encode.h"
#include "encode/host.h"
#include "encode/profiles.h"
#include "files/safe_file.h"
#include "kx_enc_pcm.h"
#include "media/convert.h"
#include "media/source.h"
#include "media/start_time.h"
#include "read/commands.h"
#include "report/encode_summary.h"
#include "support/activity.h"
#include "support/diagnostics.h"
#include "support/error.h"
#include "support/names.h"

namespace kxpcm_tool {
namespace {

// The help's column of option descriptions.
constexpr size_t kHelpColumn = 32;

std::string list_of(const std::vector<std::string> &items) {
  std::string s;
  for (const std::string &i : items) s += (s.empty() ? "" : ", ") + i;
  return s;
}

std::string family_help() {
  std::string s = "Profile family names (each stands for one code; kxpcm profiles lists them all):\n";
  for (const family_entry &f : family_entries()) {
    char line[160];
    std::snprintf(line, sizeof line, "  %-13s %-8s %s\n", f.name, hex_code(f.code).c_str(),
                  family_entry_text(f).c_str());
    s += line;
  }
  return s;
}

// ----------------------------------------------------- the stream options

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
void group_since(CLI::App *cmd, size_t first, const char *group) {
  std::vector<CLI::Option *> all = cmd->get_options();
  for (size_t i = first; i < all.size(); ++i) all[i]->group(group);
}

// "a|b|c": the names of a table, as the value name of an option with a
// fixed choice (the bash completion offers them).
template <typename Entry> std::string choices_of(const std::vector<Entry> &table) {
  std::string s;
  for (const Entry &e : table) s += std::string(s.empty() ? "" : "|") + e.name;
  return s;
}

// A whole number in [lo, hi] for option `name`, else a usage error that
// names the values it takes.
int64_t whole_option(const std::string &name, const std::string &text, int64_t lo, int64_t hi, const char *give) {
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || v < lo || v > hi)
    fail_argument("bad " + name + " " + text + ": give " + give);
  return v;
}

// Seconds above 0 and at most `hi` for option `name`.
void seconds_option(const std::string &name, const std::string &text, double hi) {
  double v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, std::chars_format::general);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || !(v > 0) || v > hi)
    fail_argument("bad " + name + " " + text + ": give seconds above 0 and at most " +
                  std::to_string(static_cast<int64_t>(hi)));
}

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
void add_stream_options(CLI::App *cmd, stream_options &o, bool encoding) {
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
            const int64_t v = whole_option("--rate", t, 48000, 96000, "48000 or 96000");
            if (v != 48000 && v != 96000) fail_argument("bad --rate " + t + ": give 48000 or 96000");
          },
          ""));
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
  group_since(cmd, first, "Stream options");
}

// ---------------------------------------------------------------- encode

struct encode_args {
  stream_options stream;
  std::string input, output, raw, index, channel_map, channel_order, dither, container, time_offset;
  std::optional<double> tone, duration;
  bool quiet = false, overwrite = false, no_overwrite = false, pad_channels = false, resample = false;
  std::optional<double> mux_delay;
  std::optional<int64_t> mux_rate;
  bool no_wait = false, force_pcm = false;
  bool json = false;
};

void add_encode(CLI::App &app, encode_args &a) {
  CLI::App *cmd = app.add_subcommand("encode", "Encode audio into one of the six formats");
  cmd->add_option("INPUT", a.input,
                  "Audio file that libsndfile reads (WAV, BWF, RF64, W64, AIFF, CAF, FLAC, ...), '-' for standard "
                  "input; a pipe, a FIFO or a device is read to its end; or raw PCM with --raw")
      ->type_name("FILE");
  cmd->add_option("-o,--output", a.output, "Output file, '-' for standard output; a file appears only when complete")
      ->type_name("FILE");
  add_stream_options(cmd, a.stream, true);
  CLI::App *g = cmd;
  size_t first = cmd->get_options().size();
  g->add_option("--container", a.container,
                "ts (SMPTE 302M), m2ts (HDMV) or ps (DVD LPCM), through libavformat; none: the elementary "
                "stream (default: the output's extension, " +
                    container_extensions_text() + ", else none)")
      ->type_name("ts|m2ts|ps|none")
      ->check(parsed_by([](const std::string &t) { parse_container(t); }, ""));
  g->add_option("--channel-map", a.channel_map,
                "Stream channel k is input channel LIST[k] (from 0; e.g. 0,1,4,5); sets the channel count; HDMV "
                "still orders the chosen channels by their positions")
      ->type_name("LIST");
  g->add_option("--channel-order", a.channel_order,
                "format (default): HDMV channels in HDMV's order; keep: the input's (or --channel-map's) order")
      ->type_name("format|keep")
      ->check(parsed_by([](const std::string &t) { parse_channel_order(t); }, ""));
  g->add_flag("--pad-channels", a.pad_channels,
              "Let the stream have more channels than the input: silent ones (HDMV: one for an odd count)");
  g->add_flag("--resample", a.resample,
              "Resample an input that is not at 48000 or 96000 Hz to 48000 Hz (libsoxr, high quality)");
  g->add_option("--dither", a.dither,
                "none (default): plain rounding where samples lose bits; tpdf: triangular "
                "dither of +-1 LSB before rounding")
      ->type_name("none|tpdf")
      ->check(parsed_by(
          [](const std::string &t) {
            if (t != "none" && t != "tpdf") fail_argument("bad --dither '" + t + "': give none or tpdf");
          },
          ""));
  g->add_option("--time-offset", a.time_offset,
                "Start time of the stream: SECONDS (0 to 100000000), a time code HH:MM:SS:FF, or drop-frame "
                "HH:MM:SS;FF or HH:MM:SS.FF (29.97 and 59.94), at --fps; or input: the input's BWF time reference. "
                "The frame timestamps, as --index writes them and a container's packets carry them; the stream's "
                "bytes carry no timestamps and stay the same")
      ->type_name("TIME")
      ->check(parsed_by([](const std::string &t) { parse_start_time(t); }, ""));
  g->add_option("--raw", a.raw,
                "INPUT is raw signed PCM: RATE:CHANNELS:BITS[:be] (BITS 8, 16, 24, 32); a pipe or a device "
                "(/dev/zero) is read to its end")
      ->type_name("RATE:CH:BITS")
      ->check(parsed_by([](const std::string &t) { parse_raw_spec(t); }, ""));
  g->add_option("--duration", a.duration, "Encode at most SECONDS of the input (for an endless pipe or device)")
      ->type_name("SECONDS")
      ->check(parsed_by([](const std::string &t) { seconds_option("--duration", t, 1e8); }, ""));
  g->add_option("--tone", a.tone, "Encode a generated tone of SECONDS instead of INPUT")
      ->type_name("SECONDS")
      ->check(parsed_by([](const std::string &t) { seconds_option("--tone", t, max_tone_seconds); }, ""));
  g->add_flag("--force-pcm", a.force_pcm,
              "Treat SMPTE 337M data (AC-3, Dolby E, ...) found in the input as audio: let rounding or "
              "resampling change it (else such a run is refused)");
  g->add_option("--mux-delay", a.mux_delay,
                "Container: how far the system clock (PCR, SCR) leads each audio packet's presentation time, "
                "above 0 to 1 s (default 0.7); the stream starts at it when --time-offset is smaller")
      ->type_name("SECONDS");
  g->add_option("--mux-rate", a.mux_rate,
                "Container: constant mux rate of MPEG-TS (else variable) and M2TS, the pack header's rate of a "
                "program stream (default: from the audio's bitrate with headroom; as the summary says)")
      ->type_name("BITS_PER_SECOND");
  group_since(cmd, first, "Input and timing options");
  first = cmd->get_options().size();
  CLI::App *f = cmd;
  f->add_flag("-y,--overwrite", a.overwrite, "Replace an existing output (and index) file");
  f->add_flag("-n,--no-overwrite", a.no_overwrite, "Never replace an existing file (the default)");
  f->add_flag("--no-wait", a.no_wait, "Refuse, rather than wait for, an output that another writer holds locked");
  f->add_option("--index", a.index,
                "Write one row per frame record to FILE.csv or FILE.json: byte offset (in a container, its "
                "packet's position where the muxer reports one), byte count, 27 MHz timestamp, seconds, and the "
                "sample periods of silence that pad the last frame")
      ->type_name("FILE");
  f->add_flag("-q,--quiet", a.quiet, "No progress bar, notes or summary (warnings and errors remain)");
  f->add_flag("--json", a.json,
              "The summary as JSON, with the settings and where each came from, the notes and the warnings: on "
              "standard output, or on standard error with -o -");
  group_since(cmd, first, "Output options");
  cmd->footer(
      "Defaults: every setting not given comes from the input, then from the format, then from the\n"
      "profile's preset (profile 0: SMPTE 302M, 2 channels, 16 bits); the profile's check judges the\n"
      "result, and a refusal names the option that fixes it.\n"
      "  format    --format, else the output's extension (" +
      format_extensions_text() +
      "), else the container's\n"
      "            (.ts 302m, .m2ts hdmv, .vob dvd), else the preset\n"
      "  channels  --channels, else --channel-map's count, else the input's (HDMV takes even counts:\n"
      "            --pad-channels adds a silent one to 1, 3, 5 or 7); a tone: the preset's\n"
      "  width     --bits, else 16 for 16-bit input, 24 for 20-, 24-, 32-bit and floating-point\n"
      "            input (20 where only 20 is admitted); a tone: the preset's. A width below the\n"
      "            input's is a warning, with -q too\n"
      "  rate      the input's, 48000 or 96000; another is refused unless --resample or --rate\n"
      "  fps       --fps, else 25 with a note (the AES3 formats: 302M, 331M, 382M)\n"
      "  start     --time-offset, else 0 (a note names --time-offset input when the input has a BWF\n"
      "            time reference)\n"
      "Samples: every sample is rounded to the nearest value of the stream's width and clipped at\n"
      "full scale; --dither tpdf adds triangular dither where samples lose bits; warnings count\n"
      "floating-point samples beyond full scale and NaN samples (encoded as 0). A file shorter than\n"
      "its header promises is encoded with a warning; an input with no audio writes nothing. The\n"
      "last frame is padded with silence to a whole frame (not Standard LPCM): the summary and the\n"
      "index say how many sample periods, and the duration stated is the stream's own.\n"
      "Channels: the input's layout is read from the file (WAVE_FORMAT_EXTENSIBLE channel mask,\n"
      "AIFF CHAN chunk, CAF channel layout), else the usual layout for its channel count is assumed.\n"
      "HDMV puts the channels in the order of the channel assignment it signals: stereo L R, 2/2 L R\n"
      "Ls Rs, 3/2+LFE L R C Ls Rs LFE, 3/4+LFE L R C Ls Rls Rrs Rs LFE (a layout that does not fit\n"
      "keeps its order, with a warning); --channel-map chooses the channels and HDMV still orders\n"
      "them by position; only --channel-order keep turns that off. A known LFE put into a full-range\n"
      "channel gets a warning. DVD LPCM, Standard LPCM and the AES3 formats define no channel order.\n"
      "The summary shows which input channel each stream channel holds (- for silence).\n"
      "Start time: --time-offset 3600.5 (seconds), 01:00:00:00 (non-drop time code), 01:00:00;00 or\n"
      "01:00:00.00 (drop-frame, 29.97 and 59.94 fps, counted as SMPTE 12M counts: 01:00:00;00 is\n"
      "frame 107892), each at --fps; or input, the BWF bext time reference (sample periods since\n"
      "midnight). A stream whose end would pass its timestamps' range is refused before anything\n"
      "is written.\n"
      "Inputs: a sound file through a pipe, a FIFO or a device is read to its end, however long; the\n"
      "sizes that sox and FFmpeg leave in a header on a pipe declare nothing, and an input that ends\n"
      "before what its header declares is encoded with both lengths said. A read error is an error.\n"
      "Files: INPUT '-' reads standard input; -o - writes to standard output. The output (and the\n"
      "index) is never an input. An existing file is replaced only with -y, as cp would: not when\n"
      "write-protected or in a folder you cannot write; a symbolic link is written through to its\n"
      "target, a file with hard links is rewritten in place, mode and owner are kept. The output is\n"
      "written to a temporary file beside it and renamed when complete; a failure or SIGINT/SIGTERM\n"
      "removes it. A progress bar is shown when stderr is a terminal, then a summary.\n"
      "Containers: SMPTE 302M goes in MPEG-TS (.ts, with its registration descriptor), HDMV in M2TS\n"
      "(.m2ts, 192-byte packets), DVD LPCM in an MPEG program stream (.vob, .mpg), written by\n"
      "libavformat: each frame one packet, its presentation time the frame's 27 MHz timestamp\n"
      "(--time-offset is the start time, when at least the lead below). Standard LPCM, 331M and 382M\n"
      "are elementary streams only.\n"
      "Transport timing: the system clock (PCR in MPEG-TS and M2TS, SCR in a program stream) leads\n"
      "each packet's presentation time by --mux-delay (0.7 s unless given, at most 1 s), so that each\n"
      "packet has arrived before it is presented. A --time-offset of at least the lead is the first\n"
      "presentation time and the start time exactly; a smaller one (0 by default) moves the start to\n"
      "the lead, with a note. M2TS is written at a constant mux rate, so that its arrival time stamps\n"
      "rise steadily; MPEG-TS is variable-rate unless --mux-rate is given. Program streams are DVD's\n"
      "2048-byte packs, the SCR at the pack header's mux rate (9.8304 Mbit/s unless given), each LPCM\n"
      "packet's header counting the audio frames that begin in it and pointing at the first. The\n"
      "summary states the lead and the rate.\n"
      "Refused, since FFmpeg reads them back wrongly:\n" +
      container_limits_text() + "Presentation times are 33 bits of 90 kHz: a stream past 95443.717 s is refused.\n" +
      "Exit status: 0 success, 1 failure while running, 2 usage error or refused settings.\n\n" + family_help() +
      "\nExamples:\n"
      "  kxpcm encode master51.wav -o out.m2ts\n"
      "  kxpcm encode take1.wav -o take1.302m\n"
      "  kxpcm encode take1.wav -o take1.ts --fps 29.97 --time-offset '01:00:00;00'\n"
      "  kxpcm encode take1.wav -o take1.331m --fps 25\n"
      "  kxpcm encode music.wav -o music.382m --fps 25 --index music.csv\n"
      "  kxpcm encode film51.wav -o film.hdmv\n"
      "  kxpcm encode cd.flac -o cd.dvd\n"
      "  kxpcm encode cd.flac -o cd.lpcm --resample\n"
      "  kxpcm encode bwf.wav -o bwf.ts --time-offset input\n"
      "  sox in.flac -t wav - | kxpcm encode - -o out.302m\n"
      "  kxpcm encode take1.wav -o take1.302m --json\n"
      "  arecord -f S24_3LE -r 48000 -c 2 -t raw | kxpcm encode - --raw 48000:2:24 -o live.lpcm");
}

int run_encode_command(const encode_args &a, bool output_given) {
  encode_request rq;
  const stream_options &so = a.stream;
  if (!output_given) fail_argument("--output is required: -o FILE, or -o - for standard output");
  // --json: the notes and warnings go into the document, which goes to
  // standard error where standard output carries the stream.
  if (a.json) keep_messages(a.output != "-");
  if (a.tone && !a.input.empty()) fail_argument("give INPUT or --tone, not both");
  if (!a.tone && a.input.empty()) fail_argument("give INPUT or --tone SECONDS");
  if (a.resample && a.tone) fail_argument("--resample goes with INPUT; --rate sets the rate of a tone");
  if (!a.raw.empty() && a.tone) fail_argument("--raw goes with INPUT, not with --tone");
  if (a.duration && a.tone) fail_argument("--duration goes with INPUT; --tone gives its own length");
  if (a.overwrite && a.no_overwrite) fail_argument("give -y (--overwrite) or -n (--no-overwrite), not both");
  if (!a.container.empty()) rq.container = parse_container(a.container);
  if (a.tone && !a.channel_map.empty())
    fail_argument("--channel-map goes with INPUT; a tone has the stream's channels");
  if (!a.channel_map.empty()) rq.channel_map = parse_channel_map(a.channel_map);
  rq.order = parse_channel_order(a.channel_order);
  rq.input = a.input;
  if (!a.raw.empty()) rq.raw = parse_raw_spec(a.raw);
  rq.tone_seconds = a.tone;
  rq.duration = a.duration;
  if (so.rate) {
    rq.tone_rate = *so.rate;
    rq.rate = so.rate;
  }
  rq.resample = a.resample;
  rq.dither = a.dither == "tpdf";
  rq.force_pcm = a.force_pcm;
  rq.output = a.output;
  rq.profile = parse_profile(so.profile.empty() ? "0" : so.profile);
  if (!so.format.empty()) {
    rq.pcm_type = parse_format(so.format);
    rq.format_from = "--format";
  }
  // The output's extension chooses the container that --container does
  // not; the format comes from --format, else a format's extension, else
  // the container.
  if (!rq.container && a.output != "-") rq.container = container_of_extension(a.output);
  if (const std::optional<int32_t> by_name = a.output == "-" ? std::nullopt : format_of_extension(a.output)) {
    if (!rq.pcm_type) {
      rq.pcm_type = by_name;
      rq.format_from = "the output's extension";
    } else if (*rq.pcm_type != *by_name) {
      tool_warning(a.output + ": the extension " + extension_of(a.output) + " stands for " + format_name(*by_name) +
                   ", but --format " + format_name(*rq.pcm_type) + " is written");
    }
  }
  if (!rq.pcm_type && rq.container) {
    rq.pcm_type = container_format(*rq.container);
    if (rq.pcm_type) rq.format_from = "the container";
  }
  rq.mux_delay = a.mux_delay;
  rq.mux_rate = a.mux_rate;
  if (so.bits) rq.bits_code = bits_code_of(*so.bits);
  rq.channels = so.channels;
  if (!so.fps.empty()) rq.fps_code = parse_fps(so.fps);
  rq.big_endian = so.big_endian;
  if (!a.time_offset.empty()) rq.start = parse_start_time(a.time_offset);
  rq.index_path = a.index;
  rq.overwrite = a.overwrite;
  rq.no_wait = a.no_wait;
  rq.pad_channels = a.pad_channels;
  rq.quiet = a.quiet;
  if (so.headerless && !a.quiet)
    tool_note("--headerless does not apply to encode, which writes the stream header; not used");

  const encode_result r = run_encode(rq);
  if (a.json)
    print_document(encode_document(a.output, r), a.output == "-");
  else if (!a.quiet)
    print_encode_summary(a.output, r);
  return exit_ok;
}

// ----------------------------------------------------------------- check

struct check_args {
  std::string profile = "0", format;
  uint32_t rate = 48000;
  std::optional<unsigned> channels;
  std::optional<int> bits;
  std::optional<int32_t> emphasis, mute;
  bool json = false;
};

void add_check(CLI::App &app, check_args &a) {
  CLI::App *cmd = app.add_subcommand("check", "Judge settings against a profile");
  cmd->add_option("--profile", a.profile,
                  "Profile code the library knows (decimal or 0x-hex; kxpcm profiles lists them) or family name; "
                  "default 0")
      ->type_name("CODE|NAME");
  cmd->add_option("--format", a.format, format_names_text() + ", or a pcm_type number")->type_name("NAME");
  cmd->add_option("--rate", a.rate, "Sample rate in Hz (default 48000)")->type_name("HZ");
  cmd->add_option("--channels", a.channels, "Channel count, 0 to 65535")
      ->type_name("N")
      ->check(parsed_by([](const std::string &t) { whole_option("--channels", t, 0, 65535, "0 to 65535"); }, ""));
  cmd->add_option("--bits", a.bits, "Sample width 16, 20 or 24")
      ->type_name("16|20|24")
      ->check(parsed_by(
          [](const std::string &t) {
            bits_code_of(static_cast<int>(whole_option("--bits", t, 0, 99, "16, 20 or 24")));
          },
          ""));
  cmd->add_option("--emphasis", a.emphasis, "Pre-emphasis flag, 0 or 1")
      ->type_name("0|1")
      ->check(parsed_by([](const std::string &t) { whole_option("--emphasis", t, 0, 1, "0 or 1"); }, ""));
  cmd->add_option("--mute", a.mute, "Mute flag, 0 or 1")
      ->type_name("0|1")
      ->check(parsed_by([](const std::string &t) { whole_option("--mute", t, 0, 1, "0 or 1"); }, ""));
  cmd->add_flag("--json", a.json, "JSON instead of text: the settings, each failing rule and the result");
  cmd->footer("Starts from the profile's preset, applies the options and runs the settings check with every\n"
              "rule reported; prints each failing rule's message and the result code. Exit status 0 when\n"
              "the settings are acceptable, 2 when refused or on a usage error.\n\n" +
              family_help() +
              "\nExamples:\n"
              "  kxpcm check --profile dvd-vr --rate 96000\n"
              "  kxpcm check --format 302m --channels 3 --bits 24");
}

int run_check_command(const check_args &a) {
  const int32_t profile = parse_profile(a.profile);
  pcm_a_settings s;
  const char *preset = pcmOutAudioDefaults(&s, profile);
  if (!a.format.empty()) s.pcm_type = parse_format(a.format);
  if (a.bits) s.bits_code = bits_code_of(*a.bits);
  if (a.channels && *a.channels > 65535)
    fail_argument("bad --channels " + std::to_string(*a.channels) + ": give 0 to 65535");
  if (a.channels) s.num_channels = static_cast<uint16_t>(*a.channels);
  if (a.emphasis) s.emphasis = *a.emphasis;
  if (a.mute) s.mute_flag = *a.mute;

  const std::string described = describe_settings(s.pcm_type, a.rate, s.num_channels, s.bits_code, 0);
  message_capture capture;
  const int32_t rc = pcmOutAudioChkSettings(host_lookup(), &s, profile, a.rate, PCM_CHECK_OPT_ALL_ERRORS);
  const char *verdict = rc == PCM_CHECK_OK             ? "acceptable"
                        : rc < PCM_CHECK_PROFILE_LIMIT ? "refused by the profile rules"
                                                       : "refused by the audio rules";
  if (a.json) {
    nlohmann::json j = tool_document("check");
    j["profile"] = {
        {"code", profile}, {"hex", hex_code(profile)}, {"preset", preset ? nlohmann::json(preset) : nullptr}};
    j["settings"] = {{"format", format_name(s.pcm_type)},
                     {"pcm_type", s.pcm_type},
                     {"sample_rate", a.rate},
                     {"channels", s.num_channels},
                     {"bits", bits_of(s.bits_code)},
                     {"emphasis", s.emphasis},
                     {"mute", s.mute_flag},
                     {"text", described}};
    j["failed"] = capture.errors();
    j["result"] = {{"code", rc}, {"hex", hex_code(rc)}, {"verdict", verdict}};
    j["acceptable"] = rc == PCM_CHECK_OK;
    add_messages(j);
    print_document(j, false);
    return rc == PCM_CHECK_OK ? exit_ok : exit_usage;
  }
  std::printf("profile %s (%d): %s\n", hex_code(profile).c_str(), profile,
              preset ? (std::string("preset \"") + preset + "\"").c_str() : "no preset (base defaults)");
  std::printf("settings: %s, emphasis %d, mute %d\n", described.c_str(), s.emphasis, s.mute_flag);
  for (const std::string &m : capture.errors()) std::printf("failed: %s\n", m.c_str());
  std::printf("result: %s (%s)\n", hex_code(rc).c_str(), verdict);
  return rc == PCM_CHECK_OK ? exit_ok : exit_usage;
}

// -------------------------------------------------------------- profiles

std::string accepted_names(const profile_info &p) {
  std::vector<std::string> n;
  for (int32_t t : p.accepted) n.push_back(format_name(t));
  return n.empty() ? std::string(p.has_rule ? "none" : "-") : list_of(n);
}

nlohmann::json profile_json(const profile_info &p) {
  nlohmann::json j = {{"code", p.code},
                      {"hex", hex_code(p.code)},
                      {"preset", p.has_preset},
                      {"rule", p.has_rule},
                      {"family", p.family}};
  if (p.has_preset) {
    j["format"] = format_name(p.pcm_type);
    j["pcm_type"] = p.pcm_type;
    j["format_text"] = p.preset_text;
    j["bits"] = bits_of(p.bits_code);
    j["channels"] = p.channels;
  }
  if (p.has_rule) {
    nlohmann::json acc = nlohmann::json::array();
    for (int32_t t : p.accepted) acc.push_back(format_name(t));
    j["accepts"] = acc;
    j["rule_messages"] = p.messages;
  }
  return j;
}

int run_profiles_command(bool json) {
  const std::vector<profile_info> presets = preset_profiles();
  const std::vector<profile_info> rules_only = rule_only_profiles();
  if (json) {
    nlohmann::json out = tool_document("profiles");
    out["presets"] = nlohmann::json::array();
    for (const profile_info &p : presets) out["presets"].push_back(profile_json(p));
    out["rules_without_preset"] = nlohmann::json::array();
    for (const profile_info &p : rules_only) out["rules_without_preset"].push_back(profile_json(p));
    out["families"] = nlohmann::json::array();
    for (const family_entry &f : family_entries())
      out["families"].push_back({{"name", f.name}, {"code", f.code}, {"hex", hex_code(f.code)}});
    std::printf("%s\n", out.dump(2).c_str());
    return exit_ok;
  }
  std::printf("%-9s %7s  %-6s %4s %8s  %-18s %s\n", "code", "decimal", "format", "bits", "channels", "family",
              "rule admits");
  for (const profile_info &p : presets)
    std::printf("%-9s %7d  %-6s %4d %8u  %-18s %s\n", hex_code(p.code).c_str(), p.code, format_name(p.pcm_type).c_str(),
                bits_of(p.bits_code), p.channels, p.family.c_str(), accepted_names(p).c_str());
  std::printf("%zu preset codes.\n", presets.size());
  if (!rules_only.empty()) {
    std::printf("\nCodes with a rule but no preset:\n");
    for (const profile_info &p : rules_only)
      std::printf("%-9s %7d  %-18s admits %s\n", hex_code(p.code).c_str(), p.code, p.family.c_str(),
                  accepted_names(p).c_str());
  }
  std::printf("\n%s", family_help().c_str());
  return exit_ok;
}

// ------------------------------------------------------------------ info

// The library's version and platform texts; empty when it does not answer.
struct library_texts {
  std::string version, platform;
};

library_texts ask_library() {
  library_texts t;
  pcm_api_info_fn info = pcmOutAudioGetAPIExt(PCM_API_INFO_FN);
  if (info == nullptr) return t;
  // The answers carry no terminating zero (12 and 14 bytes); the buffers
  // are larger and start zeroed.
  char version[64] = {};
  char platform[64] = {};
  if (info(PCM_API_INFO_VERSION, version) == 0) t.version.assign(version, strnlen(version, 12));
  if (info(PCM_API_INFO_PLATFORM, platform) == 0) t.platform.assign(platform, strnlen(platform, 14));
  return t;
}

std::string version_text() {
  const library_texts lib = ask_library();
  return std::string("kxpcm ") + KXPCM_VERSION + "\nkx_enc_pcm " + (lib.version.empty() ? "(no answer)" : lib.version) +
         "\n" + sf_version_string() + "\n" + resampler_version() + "\n" + libavformat_version();
}

int run_info_command() {
  const library_texts lib = ask_library();
  if (lib.version.empty() || lib.platform.empty())
    fail(exit_failure, "the library did not answer the version or platform query");
  std::printf("kx_enc_pcm version: %s\n", lib.version.c_str());
  std::printf("kx_enc_pcm platform: %s\n", lib.platform.c_str());
  std::printf("libsndfile: %s\n", sf_version_string());
  std::printf("libsoxr: %s\n", resampler_version());
  std::printf("libavformat: %s\n", libavformat_version().c_str() + std::strlen("libavformat "));
  return exit_ok;
}

// ------------------------------------------- verify, inspect and decode

// A reading command's arguments: the stream options as every command
// takes them, handed to read_args once parsed.
struct read_command {
  read_args args;
  stream_options stream;
};

void add_read_options(CLI::App *cmd, read_command &c) {
  read_args &a = c.args;
  cmd->add_option("FILE", a.input,
                  "The stream: an elementary stream ('-' for standard input), or an MPEG-TS, M2TS or program "
                  "stream file")
      ->type_name("FILE");
  add_stream_options(cmd, c.stream, false);
  cmd->add_option("--container", a.container,
                  container_names_text() + " (default: the extension, " + container_extensions_text() + ", else none)")
      ->type_name("ts|m2ts|ps|none")
      ->check(parsed_by([](const std::string &t) { parse_container(t); }, ""));
  cmd->add_flag("--strict", a.strict,
                "Judge by kxpcm's own conventions too (V 1 in 302M, F restarting at every frame, the video "
                "cadence, 5 ms HDMV and 1/600 s DVD frames) and by a container's transport timing: violations, "
                "not notes");
  cmd->add_option("--stream", a.stream, "The container's audio stream of this index (default: every one)")
      ->type_name("N");
  cmd->add_flag("-q,--quiet", a.quiet, "No progress bar or notes");
  // Field support, left out of the help: the reader's kernels at one level,
  // to narrow down a suspected kernel fault.
  cmd->add_option("--kernels", a.kernels, "reference|scalar|ssse3|avx2|avx512")
      ->group("")
      ->check(CLI::IsMember({"reference", "scalar", "ssse3", "avx2", "avx512"}));
}

// The stream options into the reader's arguments; those that do not apply
// to reading get a note.
read_args reading(const read_command &c) {
  read_args a = c.args;
  a.format = c.stream.format;
  a.channels = c.stream.channels;
  a.bits = c.stream.bits;
  a.rate = c.stream.rate;
  a.headerless = c.stream.headerless;
  a.fps = c.stream.fps;
  // The format as the reader will take it, where the command line tells.
  std::optional<int32_t> type;
  if (!a.format.empty())
    type = parse_format(a.format);
  else if (const std::optional<container_kind> box =
               a.container.empty() ? container_of_extension(a.input) : parse_container(a.container))
    type = container_format(*box);
  if (!type && a.input != "-") type = format_of_extension(a.input);
  if (!a.fps.empty() && type && !video_frames_of(*type)) {
    if (!a.quiet)
      tool_note("--fps does not apply to " + format_title(*type) +
                ", whose frames do not follow the video frame; not used");
    a.fps.clear();
  }
  // The AES3 formats have no stream header to leave out.
  if (a.headerless && type && video_frames_of(*type)) {
    if (!a.quiet)
      tool_note("--headerless does not apply to " + format_title(*type) + ", which has no stream header; not used");
    a.headerless = false;
  }
  if (!a.quiet && c.stream.big_endian)
    tool_note("--big-endian changes only what encode feeds the encoder; the stream read is the same; not used");
  if (!a.quiet && !c.stream.profile.empty())
    tool_note("--profile judges encode's settings; a stream is read by its format's rules; not used");
  return a;
}

std::string read_footer() {
  return "What the input is comes from its content: MPEG-TS, M2TS or a program stream by their packets,\n"
         "DVD, Standard and HDMV LPCM by their stream header, SMPTE 302M and 331M by their frame headers,\n"
         "on standard input, from a FIFO and by name alike; the extension is a hint the content overrides,\n"
         "with a note. --format is needed where the content cannot tell (382M, headerless frames).\n"
         "The stream's own fields give its parameters; an option the stream contradicts is reported as a\n"
         "violation (check \"options\"). Containers are read through libavformat: the audio stream's packets\n"
         "are handed to the reader, so a stream is checked after muxing and inside files of other tools;\n"
         "offsets are then of the audio stream's bytes as taken out of its packets.\n"
         "Progress is shown while stderr is a terminal.\n";
}

// verify and inspect: the read options, --json, and the footer: what the
// command prints, how the stream is read, its exit status and examples.
CLI::App *add_report_command(CLI::App &app, read_command &c, const char *name, const char *what,
                             const std::string &prints, const char *status, const char *examples) {
  CLI::App *cmd = app.add_subcommand(name, what);
  add_read_options(cmd, c);
  cmd->add_flag("--json", c.args.json, "JSON instead of text");
  add_qc_options(cmd, c.args.qc);
  cmd->footer(prints + read_footer() + qc_footer() + "Exit status: " + status + ".\n\nExamples:\n" + examples);
  return cmd;
}

void add_verify(CLI::App &app, read_command &a) {
  add_report_command(app, a, "verify", "Check that a stream is well formed",
                     "Prints the stream's parameters, frames, sample periods and duration, and its violations, each "
                     "at\nits frame and byte offset with a one-line reason: the first " +
                         std::to_string(listed_violations) +
                         " in full, the rest counted.\n"
                         "In MPEG-TS, M2TS and program streams it also checks the transport timing from the "
                         "packets:\nthat each audio PES has arrived by its presentation time at the arrival "
                         "times the PCR or\nthe SCR and mux rate give, that the clock leads by at most 1 s, that a "
                         "program stream's SCR\nkeeps to its mux rate and that M2TS arrival time stamps rise; "
                         "each finding is a container\nnote at its packet (or pack) index, a violation with "
                         "--strict.\n",
                     "0 clean, 1 a violation (of the format or of --target, or a failure while reading), 2 usage error",
                     "  kxpcm verify take1.302m\n"
                     "  kxpcm verify film.ts --loudness --target ebu-r128 --report film.html\n"
                     "  kxpcm verify music.382m --channels 4 --bits 24 --rate 48000 --fps 25 --json\n"
                     "  kxpcm verify film.m2ts --strict\n"
                     "  cat film.m2ts | kxpcm verify -");
}

void add_inspect(CLI::App &app, read_command &a) {
  add_report_command(app, a, "inspect", "Show a stream's parameters and every frame",
                     "Prints the stream's parameters and where each came from, one line per frame (offset, bytes,\n"
                     "sample periods, cadence slot, header bytes, flags), every violation where it is found, and "
                     "for\nSMPTE 331M the channel status block, decoded.\n",
                     "0 when the stream was read (violations or not), 1 a failure, 2 usage error",
                     "  kxpcm inspect take1.331m\n"
                     "  kxpcm inspect film.hdmv --json");
}

void add_decode(CLI::App &app, read_command &c) {
  read_args &a = c.args;
  CLI::App *cmd = app.add_subcommand("decode", "Write a stream's audio into a sound file (libsndfile)");
  add_read_options(cmd, c);
  cmd->add_option("-o,--output", a.output,
                  "Sound file: its extension chooses the type (.wav, .flac, .aiff, .caf, .w64, .rf64, .au, ...); "
                  "'-' for standard output (WAV unless --type)")
      ->type_name("FILE");
  cmd->add_option("--type", a.type,
                  "The sound file's type, whatever the name: wav, flac, aiff, caf, w64, rf64, au, raw or another "
                  "that libsndfile writes (raw: little-endian PCM, no header). To a pipe or FIFO: wav, au or raw, "
                  "written in order")
      ->type_name("TYPE");
  cmd->add_option("--channel-order", a.channel_order,
                  "format (default): HDMV channels in the usual order of their speakers, as WAVE has them; "
                  "keep: the stream's order")
      ->type_name("format|keep")
      ->check(parsed_by([](const std::string &t) { parse_channel_order(t); }, ""));
  cmd->add_option("--layout", a.layout,
                  "The channel layout of SMPTE 302M, 331M and 382M, which carry none (5.1, 7.1, quad, ...): the "
                  "file's channel mask")
      ->type_name("NAME");
  cmd->add_flag("--split", a.split,
                "Streams joined, or parameters that change: one file for each run of constant parameters, "
                "FILE.1.wav, FILE.2.wav, ...");
  cmd->add_flag("--json", a.json,
                "The summary as JSON, with the stream's parameters, the notes and the warnings: on standard output, "
                "or on standard error with -o -");
  cmd->add_flag("-y,--overwrite", a.overwrite, "Replace an existing output file");
  cmd->add_flag("-n,--no-overwrite", a.no_overwrite, "Never replace an existing file (the default)");
  cmd->add_flag("--no-wait", a.no_wait, "Refuse, rather than wait for, an output that another writer holds locked");
  cmd->footer("16-bit streams give 16-bit files, 20- and 24-bit streams 24-bit files (a 20-bit sample in the\n"
              "top 20 bits). The output follows encode's rules for files: it appears only when complete, an\n"
              "existing file is replaced only with -y, the input is never written over. A stream with\n"
              "violations is decoded as read, with a warning; an option the stream contradicts, or a stream\n"
              "that cannot be read to its end, writes nothing.\n"
              "Standard output: -o - writes the stream there and nothing else (the summary and the notes go\n"
              "to standard error): WAV as FFmpeg writes it to a pipe, its sizes 0xFFFFFFFF (FFmpeg reads it to\n"
              "its end, sox and libsndfile up to 4 GiB), or --type au or raw, which have no such limit. A FIFO\n"
              "takes the same; a redirected standard output is a file, written with its sizes.\n" +
              read_footer() +
              "Exit status: 0 success, 1 failure, 2 usage error.\n\n"
              "Examples:\n"
              "  kxpcm decode take1.302m -o take1.wav\n"
              "  kxpcm decode film.m2ts -o film.flac\n"
              "  kxpcm decode film.ts -o - | ffmpeg -i - film.flac\n"
              "  cat film.m2ts | kxpcm decode - -o - --type raw > film.pcm");
}

// ------------------------------------------------------------------ demo

struct demo_case {
  const char *format;
  unsigned channels;
  int bits;
};

int run_demo_command() {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  if (ec) base = "/tmp";
  std::string tmpl = (base / "kxpcm-demo-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr)
    fail(exit_failure, tmpl + ": cannot create the demo folder: " + std::strerror(errno));
  struct folder_guard {
    fs::path dir;
    ~folder_guard() {
      std::error_code ignored;
      fs::remove_all(dir, ignored);
    }
  } guard{tmpl};

  const demo_case cases[] = {
      {"dvd", 2, 16}, {"hdmv", 6, 24}, {"lpcm", 2, 24}, {"302m", 2, 24}, {"331m", 8, 24}, {"382m", 4, 16},
  };
  std::printf("10-second tone at 48000 Hz into each format, in %s\n\n", tmpl.c_str());
  std::printf("%-6s %-46s %7s %10s %12s %12s %9s  %s\n", "format", "settings", "frames", "bytes", "first ts", "last ts",
              "speed", "verify");
  bool all_clean = true;
  for (const demo_case &c : cases) {
    encode_request rq;
    rq.tone_seconds = 10.0;
    rq.tone_rate = 48000;
    rq.pcm_type = parse_format(c.format);
    rq.channels = c.channels;
    rq.bits_code = bits_code_of(c.bits);
    rq.fps_code = parse_fps(default_fps);
    rq.format_from = "the demo";
    rq.output = (fs::path(tmpl) / (std::string("tone.") + c.format)).string();
    rq.quiet = true;
    const encode_result r = run_encode(rq);
    const double speed = r.wall_seconds > 0 ? r.audio_seconds / r.wall_seconds : 0.0;
    // What was written, read back: the stream's own fields, and for 382M,
    // which carries none, the settings.
    read_args va;
    va.strict = true; // our own streams: the conventions too
    va.input = rq.output;
    va.format = c.format;
    if (r.pcm_type == PCM_TYPE_AES3_382M) {
      va.channels = r.channels;
      va.bits = c.bits;
      va.rate = r.rate;
      va.fps = default_fps;
    }
    const verify_result v = verify_stream(va, false);
    const bool same = v.summary.clean() && v.summary.frames == r.frames &&
                      v.summary.sample_periods >= static_cast<uint64_t>(10 * r.rate);
    all_clean = all_clean && same;
    const std::string verdict = v.summary.clean() ? (same ? "clean" : "clean, but not what was written")
                                                  : std::to_string(v.summary.violations) + " violation" +
                                                        (v.summary.violations == 1 ? "" : "s");
    std::printf("%-6s %-46s %7llu %10llu %12lld %12lld %8.0fx  %s\n", c.format,
                describe_settings(r.pcm_type, r.rate, r.channels, r.bits_code, r.fps_code).c_str(),
                static_cast<unsigned long long>(r.frames), static_cast<unsigned long long>(r.bytes),
                static_cast<long long>(r.first_timestamp), static_cast<long long>(r.last_timestamp), speed,
                verdict.c_str());
    for (const kxenc::read::violation &x : v.listed) std::printf("         %s\n", violation_text(x).c_str());
  }
  std::printf("\nTimestamps in 27 MHz ticks; speed as a multiple of real time; verify: each stream read back\n"
              "and checked (kxpcm verify). The folder is removed.\n");
  return all_clean ? exit_ok : exit_failure;
}

// CLI11's account of a parse error in the tool's words: a repeated option
// as "--fps given twice", a refused value as the validator says it.
std::string parse_error_text(const CLI::ParseError &e) {
  std::string what = e.what();
  while (!what.empty() && what.back() == '\n') what.pop_back();
  const size_t colon = what.find(": ");
  const std::string name = colon == std::string::npos ? std::string() : what.substr(0, colon);
  if (dynamic_cast<const CLI::ArgumentMismatch *>(&e) != nullptr && name.rfind("-", 0) == 0) {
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
  return what;
}

// "kxpcm encode --help", or "kxpcm --help" without a command.
std::string help_of(const CLI::App *command) {
  return command ? "kxpcm " + command->get_name() + " --help" : std::string("kxpcm --help");
}

int usage_error(const std::string &message, const CLI::App *command) {
  std::fprintf(stderr, "kxpcm: error: %s (see %s)\n", message.c_str(), help_of(command).c_str());
  return exit_usage;
}

// The command named on the command line, if any: CLI11 reports its parse
// errors without saying which command they belong to.
const CLI::App *command_named(const CLI::App &app, int argc, char **argv) {
  for (int i = 1; i < argc; ++i)
    for (const CLI::App *sub : app.get_subcommands([](const CLI::App *) { return true; }))
      if (sub->get_name() == argv[i]) return sub;
  return nullptr;
}

int run(int argc, char **argv) {
  CLI::App app{"kxpcm: PCM audio elementary-stream encoder and reader (DVD, HDMV, Standard LPCM, SMPTE "
               "302M/331M/382M), with MPEG-TS, M2TS and program stream containers",
               "kxpcm"};
  // The option names' column: every description starts two spaces or more
  // after its name, or on the next line (cmake/kxpcm-manpage.cmake reads
  // the help at this column).
  app.get_formatter()->column_width(kHelpColumn);
  // Unknown words are collected and named here, before any missing option.
  app.allow_extras();
  app.set_version_flag("-V,--version", version_text,
                       "Print the versions of kxpcm, the library, libsndfile, libsoxr and libavformat");
  app.footer("Run 'kxpcm COMMAND --help' for the options of a command. encode takes every setting it is not\n"
             "given from the input, then the format, then the profile's preset.\n"
             "Exit status: 0 success (verify: the stream is clean), 1 a failure while running (verify: a\n"
             "violation), 2 a usage error or refused settings, before anything is written.\n\n"
             "Examples:\n  kxpcm encode master51.wav -o out.m2ts\n  kxpcm verify out.m2ts\n"
             "  kxpcm encode take1.wav -o take1.ts --fps 29.97 --time-offset '01:00:00;00'\n"
             "  kxpcm decode out.m2ts -o - | sox -t wav - back.flac");

  encode_args ea;
  check_args ca;
  read_command va, ia, da;
  bool profiles_json = false;
  add_encode(app, ea);
  add_check(app, ca);
  add_verify(app, va);
  add_inspect(app, ia);
  add_decode(app, da);
  CLI::App *profiles = app.add_subcommand("profiles", "List every preset profile code and its rule");
  profiles->add_flag("--json", profiles_json, "JSON instead of a table");
  profiles->footer("Everything is asked from the library at run time (codes 0 to 0x1FFFF); the family names\n"
                   "are the library's table of proper names.\n\n"
                   "Example:\n  kxpcm profiles --json");
  CLI::App *info = app.add_subcommand("info", "Show the versions and platform of the library and its helpers");
  info->footer("Example:\n  kxpcm info");
  CLI::App *demo =
      app.add_subcommand("demo", "Encode a 10-second tone into all six formats, verify each and show a table");
  demo->footer("Works in a temporary folder that is removed afterwards. Each stream is read back and checked\n"
               "as kxpcm verify does; the exit status is 1 when one is not clean.\n\nExample:\n  kxpcm demo");
  for (CLI::App *sub : app.get_subcommands([](const CLI::App *) { return true; })) sub->allow_extras();

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp &e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp &e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion &e) {
    return app.exit(e);
  } catch (const CLI::ParseError &e) {
    return usage_error(parse_error_text(e), command_named(app, argc, argv));
  }

  const CLI::App *command = nullptr;
  for (const CLI::App *sub : app.get_subcommands()) command = sub;
  if (command == nullptr) {
    const std::vector<std::string> left = app.remaining();
    if (left.empty())
      return usage_error("give a command: encode, verify, inspect, decode, check, profiles, info or demo", nullptr);
    return usage_error((left[0][0] == '-' ? "unknown option '" : "unknown command '") + left[0] + "'", nullptr);
  }
  std::vector<std::string> left = command->remaining();
  // "--" ends the options; CLI11 leaves it among the extras.
  if (!left.empty() && left[0] == "--") left.erase(left.begin());
  if (!left.empty())
    return usage_error((left[0][0] == '-' ? "unknown option '" : "unexpected argument '") + left[0] + "'", command);

  try {
    if (command->get_name() == "encode") return run_encode_command(ea, command->count("--output") > 0);
    if (command->get_name() == "check") {
      if (ca.json) keep_messages(true);
      return run_check_command(ca);
    }
    if (command->get_name() == "verify") return run_verify(reading(va));
    if (command->get_name() == "inspect") return run_inspect(reading(ia));
    if (command->get_name() == "decode") {
      // --json: the notes go into the document (on standard error where
      // the stream goes to standard output).
      if (da.args.json) keep_messages(da.args.output != "-");
      return run_decode(reading(da));
    }
    if (command == profiles) return run_profiles_command(profiles_json);
    if (command == info) return run_info_command();
    if (command == demo) return run_demo_command();
  } catch (const tool_error &e) {
    if (e.about_arguments()) return usage_error(e.what(), command);
    std::fprintf(stderr, "kxpcm: error: %s\n", e.what());
    return e.status();
  } catch (const std::bad_alloc &) {
    // Said as what it is; the temporary files went with the unwinding.
    std::fprintf(stderr, "kxpcm: error: out of memory while %s%s\n", activity::failed()[0] ? "" : "running kxpcm ",
                 activity::failed()[0] ? activity::failed() : command->get_name().c_str());
    return exit_failure;
  } catch (const std::exception &e) {
    std::fprintf(stderr, "kxpcm: error: %s\n", e.what());
    return exit_failure;
  }
  return exit_usage;
}

} // namespace
} // namespace kxpcm_tool

int main(int argc, char **argv) {
  kxpcm_tool::install_cleanup_handlers(); // SIGPIPE ignored: a closed pipe is EPIPE
  const int status = kxpcm_tool::run(argc, argv);
  // A report, listing or document that did not reach standard output in
  // full (a full disk, a closed pipe, an I/O error) is a failure.
  // (A command that failed has said why.)
  errno = 0;
  if (status == kxpcm_tool::exit_ok && (std::fflush(stdout) != 0 || std::ferror(stdout) != 0)) {
    std::fprintf(stderr, "kxpcm: error: cannot write to standard output: %s\n",
                 errno != 0 ? std::strerror(errno) : "write error");
    return kxpcm_tool::exit_failure;
  }
  return status;
}
