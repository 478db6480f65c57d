/*
 * Declares the encode subcommand's options and help, and turns the parsed values into one
 * encode_request. add_encode binds the options to fields of an encode_args, which must therefore
 * outlive the parse; encode_request_of reads that struct afterwards. The validators only test a
 * text and drop the result, and the texts are parsed again for the request, so an empty string or
 * optional can stand for an option not given. Rules that span several options wait for that second
 * step: read_sources checks inputs against tones, line-up and duration, after read_tones has
 * filled the tone fields those checks read. Refusals go through fail_argument.
 */
#include "cli/encode.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include "container/container.h"
#include "media/channels.h"
#include "media/inputs.h"
#include "media/lineup.h"
#include "media/source.h"
#include "media/start_time.h"
#include "support/diagnostics.h"
#include "support/names.h"

namespace kxpcm_tool {
namespace {

// The length of the input, the tone and the line-up.
void add_signal_options(CLI::App *g, encode_args &a) {
  // CLI11 converts the value into a.duration itself; the validator only adds the range, above 0
  // and at most 1e8. read_sources also holds a line-up without INPUT to max_tone_seconds, because
  // only there is it known whether an input was given.
  g->add_option("--duration", a.duration,
                "Encode at most SECONDS of the input (for an endless pipe or device); the length of a line-up "
                "without INPUT")
      ->type_name("SECONDS")
      ->check(parsed_by([](const std::string &t) { seconds_option("--duration", t, 1e8); }, ""));
  // There is no validator here: a text may be a length or a signal, and a length is allowed only
  // when it is the sole --tone. read_tones judges the values together once the whole command line
  // has been read.
  g->add_option("--tone", a.tones,
                "SECONDS: a generated tone instead of INPUT (a sine of its own frequency on each channel, -6 dBFS). "
                "Or a line-up signal, repeatable, on CHANNELS (from 1: 3, 1-6, 1,2,7-8; else every channel no other "
                "--tone names, the LFE silent unless named): FREQ@LEVEL (a sine, its peak at LEVEL dBFS: 1000@-18, "
                "1k@-20), ebu[@LEVEL] (the EBU stereo line-up, its left channel interrupted), ident[@LEVEL] (each "
                "channel identified in turn), pink@LEVEL (pink noise at an RMS of LEVEL dBFS), silence. Without "
                "INPUT for --duration; with INPUT in its silent slots (- in --channel-map), or before it with "
                "--lineup")
      ->type_name("SECONDS|SIGNAL[:CHANNELS]");
  g->add_option("--lineup", a.lineup,
                "A lead-in of line-up before the programme, e.g. 30s, 1.5s, 500ms or 2m: the --tone signals, else "
                "1 kHz at -18 dBFS (one channel), the EBU stereo line-up (two) or the identification (more)")
      ->type_name("DURATION")
      ->check(parsed_by(
          [](const std::string &t) {
            // parse_duration reports failure in its result, so the missing value is turned into a
            // usage error here. The seconds are dropped; read_tones parses the same text again and
            // can then take them without looking at the error.
            if (const lineup::parsed_seconds d = lineup::parse_duration(t, "--lineup"); !d.seconds)
              fail_argument(d.error);
          },
          ""));
}

// The options of the input and its timing.
void add_input_options(CLI::App *cmd, encode_args &a) {
  CLI::App *g = cmd;
  // The count has to be taken before the first add_option below: group_since moves the options
  // from this index on under the heading, and leaves those added earlier, such as INPUT and -o,
  // where they are.
  const size_t first = cmd->get_options().size();
  // The field stays text so that empty means not given; encode_request_of then lets the output's
  // extension choose the container.
  g->add_option("--container", a.container,
                "ts (SMPTE 302M), m2ts (HDMV) or ps (DVD LPCM), through libavformat; none: the elementary "
                "stream (default: the output's extension, " +
                    container_extensions_text() + ", else none)")
      ->type_name("ts|m2ts|ps|none")
      ->check(parsed_by([](const std::string &t) { parse_container(t); }, ""));
  // The validator checks the syntax alone. Whether the map fits the simple field of the request or
  // needs the one for several sources depends on the other options, which read_sources weighs
  // later.
  g->add_option("--channel-map", a.channel_map,
                "Stream channel k is input channel LIST[k] (from 0; e.g. 0,1,4,5); with several inputs "
                "INPUT:CHANNEL or a range (0:0-5,1:0-1), a channel name where the input's layout gives one (0:L, "
                "1:LFE, 0:Ls), - for a silent slot; sets the channel count; HDMV still orders the chosen channels by "
                "their positions")
      ->type_name("LIST")
      ->check(parsed_by([](const std::string &t) { parse_channel_map_spec(t); }, ""));
  g->add_option("--channel-order", a.channel_order,
                "format (default): HDMV channels in HDMV's order; keep: the input's (or --channel-map's) order")
      ->type_name("format|keep")
      ->check(parsed_by([](const std::string &t) { parse_channel_order(t); }, ""));
  g->add_flag("--pad-channels", a.pad_channels,
              "Let the stream have more channels than the input: silent ones (HDMV: one for an odd count)");
  // Without the option the field is empty, which differs from a given "periods": both leave
  // dvd_fours false in the request, but only the given one sets dvd_grouping_given.
  g->add_option("--dvd-grouping", a.dvd_grouping,
                "DVD LPCM at 20 and 24 bits with 3 or more channels: periods (default: two whole sample periods "
                "a group, as the library writes) or fours (four samples a group, regrouped for FFmpeg, VLC and the "
                "players that read like them; kxpcm reads both)")
      ->type_name("periods|fours")
      ->check(parsed_by(
          [](const std::string &t) {
            if (t != "periods" && t != "fours") fail_argument("bad --dvd-grouping '" + t + "': give periods or fours");
          },
          ""));
  g->add_flag("--resample", a.resample,
              "Resample an input that is not at 48000 or 96000 Hz to 48000 Hz (libsoxr, high quality)");
  // An option not given leaves the text empty, and encode_request_of treats that like none: only
  // the exact text tpdf turns dither on. A further choice would need more than the request's
  // single flag.
  g->add_option("--dither", a.dither,
                "none (default): plain rounding where samples lose bits; tpdf: triangular "
                "dither of +-1 LSB before rounding")
      ->type_name("none|tpdf")
      ->check(parsed_by(
          [](const std::string &t) {
            if (t != "none" && t != "tpdf") fail_argument("bad --dither '" + t + "': give none or tpdf");
          },
          ""));
  // The parser sees the text alone, not --fps, which may stand later on the command line. The
  // request therefore carries the parsed start and the frame rate code side by side.
  g->add_option("--time-offset", a.time_offset,
                "Start time of the stream: SECONDS (0 to 100000000), a time code HH:MM:SS:FF, or drop-frame "
                "HH:MM:SS;FF or HH:MM:SS.FF (29.97 and 59.94), at --fps; or input: the input's BWF time reference. "
                "The frame timestamps, as --index writes them and a container's packets carry them; the stream's "
                "bytes carry no timestamps and stay the same (but for the time of day that the channel status of 302M "
                "and 331M states)")
      ->type_name("TIME")
      ->check(parsed_by([](const std::string &t) { parse_start_time(t); }, ""));
  g->add_option("--raw", a.raw,
                "INPUT is raw signed PCM: RATE:CHANNELS:BITS[:be] (BITS 8, 16, 24, 32); a pipe or a device "
                "(/dev/zero) is read to its end")
      ->type_name("RATE:CH:BITS")
      ->check(parsed_by([](const std::string &t) { parse_raw_spec(t); }, ""));
  // Called between the count and group_since, so that --duration, --tone and --lineup come under
  // this function's heading as well.
  add_signal_options(g, a);
  // expected(0, 1) lets the option stand without a value, and the optional field tells an absent
  // option from one given bare. read_sources does the parsing and takes an empty text as offset 0.
  g->add_option("--align-data", a.align_data,
                "Move each SMPTE 337M data stream (a pair in frame mode, or a channel) as a whole, delaying it by "
                "less than a video frame, so that every burst starts OFFSET sample periods after its video frame's "
                "start (default 0, the frame's start); the AES3 formats; PCM channels are untouched; the summary "
                "states the shift")
      ->type_name("[OFFSET]")
      ->expected(0, 1);
  g->add_flag("--force-pcm", a.force_pcm,
              "Treat SMPTE 337M data (AC-3, Dolby E, ...) found in the input as audio: let rounding or "
              "resampling change it (else such a run is refused)");
  // This value and --mux-rate remain optionals right into the request, so that "not given" is
  // never confused with a number.
  g->add_option("--mux-delay", a.mux_delay,
                "Container: how far the system clock (PCR, SCR) leads each audio packet's presentation time, "
                "above 0 to 1 s (default 0.7); the stream starts at it when --time-offset is smaller")
      ->type_name("SECONDS");
  g->add_option("--mux-rate", a.mux_rate,
                "Container: constant mux rate of MPEG-TS (else variable) and M2TS, the pack header's rate of a "
                "program stream (default: from the audio's bitrate with headroom; as the summary says)")
      ->type_name("BITS_PER_SECOND");
  // Must come after the last option of this group: one added below this call would miss the
  // heading.
  group_since(cmd, first, "Input and timing options");
}

// The options of the output: overwriting, the index, what is said.
void add_output_options(CLI::App *cmd, encode_args &a) {
  const size_t first = cmd->get_options().size();
  CLI::App *f = cmd;
  // CLI11 accepts -y and -n together, since they are bound to separate fields; encode_request_of
  // refuses the pair.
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
}

// The help's account of where each setting comes from.
std::string defaults_help() {
  // The order stated for the format has to agree with encode_request_of, which tries --format,
  // then the output's extension, then the container, and otherwise leaves the format unset. Change
  // both together.
  return std::string("Defaults: every setting not given comes from the input, then from the format, then from the\n"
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
                     "            time reference)\n");
}

// Samples and channels, as encode treats them.
std::string samples_help() {
  // The drop-frame example at 29.97 fps works out as 3600 s * 30 = 108000 frame numbers, less 2
  // dropped in each of the 54 minutes of the hour that are not multiples of ten: 108000 - 108 =
  // 107892.
  return std::string("Samples: every sample is rounded to the nearest value of the stream's width and clipped at\n"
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
                     "is written.\n");
}

// Start times, inputs and files.
std::string inputs_help() {
  return std::string("Inputs: a sound file through a pipe, a FIFO or a device is read to its end, however long; the\n"
                     "sizes that sox and FFmpeg leave in a header on a pipe declare nothing, and an input that ends\n"
                     "before what its header declares is encoded with both lengths said. A read error is an error.\n"
                     "Files: INPUT '-' reads standard input; -o - writes to standard output. The output (and the\n"
                     "index) is never an input. An existing file is replaced only with -y, as cp would: not when\n"
                     "write-protected or in a folder you cannot write; a symbolic link is written through to its\n"
                     "target, a file with hard links is rewritten in place, mode and owner are kept. The output is\n"
                     "written to a temporary file beside it and renamed when complete; a failure or SIGINT/SIGTERM\n"
                     "removes it. A progress bar is shown when stderr is a terminal, then a summary.\n");
}

// Containers, their timing and limits; the exit status, the families and
// the examples.
std::string containers_help() {
  // The limit of 95443.717 s is 2^33 ticks of 90 kHz: 8589934592 / 90000. The container limits and
  // the family list are inserted from their own functions, so a change to them needs no edit here.
  return std::string(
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

// --tone SECONDS, the old form: a plain number.
bool is_tone_seconds(const std::string &t) {
  double v = 0;
  // The number must use up the whole text. "10" does and is a length; in "1000@-18" the parse
  // stops at the @, so the text goes to the line-up parser. "-5" and "nan" count as numbers too,
  // and are then refused by seconds_option with a message about seconds.
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v, std::chars_format::general);
  return !t.empty() && ec == std::errc() && end == t.data() + t.size();
}

// The tones and line-up signals.
void read_tones(const encode_args &a, encode_request &rq) {
  for (const std::string &t : a.tones) {
    if (is_tone_seconds(t)) {
      // The range is checked before the rule that a length goes alone, so a bad number is reported
      // as such even among several --tone values.
      seconds_option("--tone", t, max_tone_seconds);
      // The size test makes the order irrelevant: with "--tone 1000@-18 --tone 5" the signal is
      // stored first, and the 5 is still refused because there are two values.
      if (rq.tone_seconds || a.tones.size() > 1)
        fail_argument("--tone SECONDS goes alone: give one length, or line-up signals (--tone 1000@-18) with "
                      "--duration");
      rq.tone_seconds = std::strtod(t.c_str(), nullptr);
      continue;
    }
    // The result holds either a value or an error text, so the value may be taken only after the
    // test below; it is then moved into the request, in command-line order.
    lineup::parsed_request p = lineup::parse_tone(t);
    if (!p.value) fail_argument(p.error);
    rq.tones.push_back(std::move(*p.value));
  }
  // The validator of --lineup has already refused texts without a length. The optional stays empty
  // when the option is absent, and read_sources relies on that to tell whether a lead-in was asked
  // for.
  if (!a.lineup.empty()) rq.lineup_seconds = lineup::parse_duration(a.lineup, "--lineup").seconds;
}

// Where the samples come from: the inputs, a tone or a line-up, and the
// options that go with each.
void read_sources(const encode_args &a, encode_request &rq) {
  // Has to run first: the checks below read rq.tone_seconds, rq.tones and rq.lineup_seconds, which
  // would all still be empty.
  read_tones(a, rq);
  const bool inputs = !a.inputs.empty();
  if (rq.tone_seconds && inputs) fail_argument("give INPUT or --tone, not both");
  // From here on there is at least one source: a tone of fixed length, line-up signals, or an
  // input. Signals may also accompany an input; only the fixed length excludes it.
  if (!rq.tone_seconds && rq.tones.empty() && !inputs)
    fail_argument("give INPUT or --tone SECONDS (or line-up signals, --tone 1000@-18, with --duration)");
  // Both options describe or convert samples that are read, and generated ones are made at the
  // wanted rate. If both were given, the message names --resample.
  if (!inputs && (a.resample || !a.raw.empty()))
    fail_argument(std::string(a.resample ? "--resample" : "--raw") +
                  " goes with INPUT; --rate sets the rate of a tone or a line-up");
  if (rq.tone_seconds && a.duration) fail_argument("--duration goes with INPUT; --tone gives its own length");
  // Signals carry no length of their own, unlike --tone SECONDS, and there is no input to end the
  // stream, so --duration is the only thing that can.
  if (!inputs && !rq.tones.empty() && !a.duration)
    fail_argument("a line-up without INPUT needs its length: give --duration SECONDS");
  // The option's validator let up to 1e8 seconds through, which is meant for cutting an input. A
  // generated signal has the same bound as --tone SECONDS.
  if (!inputs && a.duration && *a.duration > max_tone_seconds)
    fail_argument("bad --duration for a line-up: give seconds above 0 and at most 1000000");
  if (rq.lineup_seconds && !inputs)
    fail_argument("--lineup is a lead-in before INPUT; without INPUT give --tone SIGNAL with --duration");
  if (!inputs && !a.channel_map.empty())
    fail_argument("--channel-map goes with INPUT; a tone has the stream's channels");
  // Standard input can be read only once, so two inputs cannot share it.
  if (std::count(a.inputs.begin(), a.inputs.end(), "-") > 1)
    fail_argument("at most one INPUT may be '-' (standard input); give the others by name");
  if (a.align_data) {
    unsigned long long v = 0;
    const std::string &t = *a.align_data;
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    // The parse is unsigned, so "-4" is refused at the minus sign; "16x" is refused for its tail
    // and a number past 64 bits by the error code. An empty text fails to parse as well, hence the
    // test that lets it pass as 0.
    if (!t.empty() && (ec != std::errc() || end != t.data() + t.size()))
      fail_argument("bad --align-data '" + t + "': give sample periods from the video frame's start, e.g. 0 or 16");
    if (!inputs) fail_argument("--align-data goes with INPUT, whose SMPTE 337M data it moves");
    // Set only when the option was given, so an offset of 0 still asks for alignment, while an
    // empty align_offset does not.
    rq.align_offset = t.empty() ? 0 : static_cast<uint64_t>(v);
  }
  rq.inputs = a.inputs;
  // The first input is also kept by itself; front() needs the test, as a tone or line-up run may
  // have no inputs at all.
  if (inputs) rq.input = a.inputs.front();
  rq.duration = a.duration;
  if (!a.channel_map.empty()) {
    channel_map_spec spec = parse_channel_map_spec(a.channel_map);
    // A plain list with a single input and no generated signals goes into channel_map, e.g. "1,0"
    // to swap the channels of one file. With a second input, --tone signals or a lead-in the
    // parsed spec goes into map_spec. Exactly one of the two fields is set, and neither without
    // --channel-map.
    if (spec.plain() && a.inputs.size() == 1 && rq.tones.empty() && !rq.lineup_seconds)
      rq.channel_map = parse_channel_map(a.channel_map);
    else
      rq.map_spec = std::move(spec);
  }
}

} // namespace

// CLI11 keeps references to the fields of `a` and writes to them while parsing, so nothing in it
// is meaningful when this function returns. The calls are in the order the groups are to have, and
// each groups only the options it added itself.
void add_encode(CLI::App &app, encode_args &a) {
  CLI::App *cmd = app.add_subcommand("encode", "Encode audio into one of the six formats");
  cmd->add_option("INPUT", a.inputs,
                  "Audio file that libsndfile reads (WAV, BWF, RF64, W64, AIFF, CAF, FLAC, ...), '-' for standard "
                  "input; a pipe, a FIFO or a device is read to its end; or raw PCM with --raw. Several inputs play "
                  "side by side (--channel-map places their channels), each at one rate, the shorter padded with "
                  "silence to the longest; at most one is '-'")
      ->type_name("FILE");
  cmd->add_option("-o,--output", a.output, "Output file, '-' for standard output; a file appears only when complete")
      ->type_name("FILE");
  // true selects the help texts for encoding; the options and validators are those the reading
  // commands share.
  add_stream_options(cmd, a.stream, true);
  add_input_options(cmd, a);
  add_output_options(cmd, a);
  add_delivery_options(cmd, a.delivery);
  cmd->footer(defaults_help() + samples_help() + inputs_help() + containers_help());
}

// Settings left open here stay empty in the request, to be filled from the input or the profile's
// preset. The order matters for container and format: explicit options first, then the extension,
// then what the container implies.
encode_request encode_request_of(const encode_args &a, bool output_given) {
  encode_request rq;
  const stream_options &so = a.stream;
  if (!output_given) fail_argument("--output is required: -o FILE, or -o - for standard output");
  // --json: the notes and warnings go into the document, which goes to
  // standard error where standard output carries the stream.
  if (a.json) keep_messages(a.output != "-");
  read_sources(a, rq);
  // Only overwrite is passed on. Not replacing is the default, so -n adds nothing to the request
  // beyond this conflict check.
  if (a.overwrite && a.no_overwrite) fail_argument("give -y (--overwrite) or -n (--no-overwrite), not both");
  if (!a.container.empty()) rq.container = parse_container(a.container);
  // Unlike the parsers around it this one is called without a test for empty text, so it has to
  // accept the empty string of a run without --channel-order.
  rq.order = parse_channel_order(a.channel_order);
  if (!a.raw.empty()) rq.raw = parse_raw_spec(a.raw);
  // The rate is stored twice: tone_rate is a plain value that keeps its default when --rate is
  // absent, while rq.rate stays empty and so records whether the option was given.
  if (so.rate) {
    rq.tone_rate = *so.rate;
    rq.rate = so.rate;
  }
  rq.resample = a.resample;
  rq.dither = a.dither == "tpdf";
  rq.force_pcm = a.force_pcm;
  rq.output = a.output;
  // An absent --profile becomes "0", so the request always has a profile whose preset can supply
  // what is still open.
  rq.profile = parse_profile(so.profile.empty() ? "0" : so.profile);
  // format_from is set together with pcm_type at each of the three places that choose a format, so
  // that the source can be named later. A new source has to set both.
  if (!so.format.empty()) {
    rq.pcm_type = parse_format(so.format);
    rq.format_from = "--format";
  }
  // The output's extension chooses the container that --container does
  // not; the format comes from --format, else a format's extension, else
  // the container.
  if (!rq.container && a.output != "-") rq.container = container_of_extension(a.output);
  // Standard output has no extension to judge by. The lookup is made even when --format was given,
  // because a contradiction between the two deserves a warning: "-o out.302m" with --format for
  // HDMV still writes HDMV, under a misleading name.
  if (const std::optional<int32_t> by_name = a.output == "-" ? std::nullopt : format_of_extension(a.output)) {
    if (!rq.pcm_type) {
      rq.pcm_type = by_name;
      rq.format_from = "the output's extension";
    } else if (*rq.pcm_type != *by_name) {
      tool_warning(a.output + ": the extension " + extension_of(a.output) + " stands for " + format_name(*by_name) +
                   ", but --format " + format_name(*rq.pcm_type) + " is written");
    }
  }
  // Reached with a container but neither --format nor a format's extension, e.g. "-o out.m2ts",
  // which gives HDMV. container_format may have no answer; the type then stays empty and
  // format_from is left alone.
  if (!rq.pcm_type && rq.container) {
    rq.pcm_type = container_format(*rq.container);
    if (rq.pcm_type) rq.format_from = "the container";
  }
  rq.mux_delay = a.mux_delay;
  rq.mux_rate = a.mux_rate;
  // The request holds the library's code for the width, not the number of bits. The validator of
  // --bits has run the same conversion, so a bad width was refused earlier.
  if (so.bits) rq.bits_code = bits_code_of(*so.bits);
  rq.channels = so.channels;
  if (!so.fps.empty()) rq.fps_code = parse_fps(so.fps);
  rq.big_endian = so.big_endian;
  if (!a.time_offset.empty()) rq.start = parse_start_time(a.time_offset);
  rq.index_path = a.index;
  rq.overwrite = a.overwrite;
  rq.no_wait = a.no_wait;
  rq.pad_channels = a.pad_channels;
  rq.dvd_fours = a.dvd_grouping == "fours";
  rq.dvd_grouping_given = !a.dvd_grouping.empty();
  // encode shares the stream options with the reading commands, so the flag is accepted and
  // answered with a note, not an error.
  if (so.headerless) note("--headerless does not apply to encode, which writes the stream header; not used");
  // Comes last, so the delivery options meet a request whose other fields are already set.
  apply_delivery(a.delivery, rq);

  return rq;
}

} // namespace kxpcm_tool
