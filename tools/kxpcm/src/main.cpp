// kxpcm: encodes audio into DVD, HDMV and Standard LPCM and the SMPTE 302M,
// 331M and 382M AES3 formats with the kx_enc_pcm library, judges settings
// against profiles, lists the profiles and shows the library's version.
#include <cerrno>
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

#include "container.h"
#include "convert.h"
#include "encode.h"
#include "error.h"
#include "host.h"
#include "kx_enc_pcm.h"
#include "names.h"
#include "profiles.h"
#include "read_cmd.h"
#include "safe_file.h"

namespace kxpcm_tool {
namespace {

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

// ---------------------------------------------------------------- encode

struct encode_args {
  std::string input, output, format, profile = "0", fps = default_fps, raw, index, channel_map, channel_order, dither,
                                     container;
  std::optional<int> bits;
  std::optional<unsigned> channels;
  std::optional<double> tone, time_offset;
  std::optional<uint32_t> rate;
  bool big_endian = false, quiet = false, overwrite = false, no_overwrite = false, pad_channels = false,
       resample = false;
};

void add_encode(CLI::App &app, encode_args &a) {
  CLI::App *cmd = app.add_subcommand("encode", "Encode audio into one of the six formats");
  cmd->add_option("INPUT", a.input,
                  "Audio file that libsndfile reads (WAV, BWF, RF64, W64, AIFF, CAF, FLAC, ...), or raw PCM "
                  "with --raw ('-' for standard input)")
      ->type_name("FILE");
  cmd->add_option("-o,--output", a.output, "Output file, '-' for standard output; a file appears only when complete")
      ->type_name("FILE");
  cmd->add_option("--format", a.format,
                  format_names_text() + " (default: the output's extension, " + format_extensions_text() +
                      ", else the profile's preset)")
      ->type_name("NAME");
  cmd->add_option("--container", a.container,
                  "ts (SMPTE 302M), m2ts (HDMV) or ps (DVD LPCM), through libavformat; none: the elementary "
                  "stream (default: the output's extension, " +
                      container_extensions_text() + ", else none)")
      ->type_name("ts|m2ts|ps|none");
  cmd->add_option("--profile", a.profile,
                  "Profile code the library knows (decimal or 0x-hex; kxpcm profiles lists them) or family name; "
                  "default 0 (no rules)")
      ->type_name("CODE|NAME");
  cmd->add_option("--fps", a.fps, "Video frame rate of the AES3 formats: " + fps_names_text() + " (default 25)")
      ->type_name("RATE");
  cmd->add_option("--bits", a.bits, "Sample width 16, 20 or 24 (default: the profile's preset)")->type_name("N");
  cmd->add_option("--channels", a.channels, "Channel count of the stream, 1 to 65535 (default: the profile's preset)")
      ->type_name("N");
  cmd->add_option("--channel-map", a.channel_map,
                  "Stream channel k is input channel LIST[k] (from 0; e.g. 0,1,4,5); sets the channel count")
      ->type_name("LIST");
  cmd->add_option("--channel-order", a.channel_order,
                  "format (default): HDMV channels in HDMV's order; keep: the input's order")
      ->type_name("format|keep");
  cmd->add_flag("--pad-channels", a.pad_channels, "Let the stream have more channels than the input: silent ones");
  cmd->add_option("--rate", a.rate,
                  "Sample rate of the stream, 48000 or 96000: an input of another rate is resampled (libsoxr); "
                  "for --tone its rate (default 48000)")
      ->type_name("HZ");
  cmd->add_flag("--resample", a.resample,
                "Resample an input that is not at 48000 or 96000 Hz to 48000 Hz (libsoxr, high quality)");
  cmd->add_option("--dither", a.dither,
                  "none (default): plain rounding where samples lose bits; tpdf: triangular "
                  "dither of +-1 LSB before rounding")
      ->type_name("none|tpdf");
  cmd->add_flag("-y,--overwrite", a.overwrite, "Replace an existing output (and index) file");
  cmd->add_flag("-n,--no-overwrite", a.no_overwrite, "Never replace an existing file (the default)");
  cmd->add_option("--index", a.index,
                  "Write one row per frame record to FILE.csv or FILE.json: byte offset (in a container, its "
                  "packet's position where the muxer reports one), byte count, 27 MHz timestamp, seconds")
      ->type_name("FILE");
  cmd->add_option("--time-offset", a.time_offset,
                  "Add SECONDS (0 to 100000000) to the frame timestamps the encoder reports, as --index writes "
                  "them and a container's packets carry them; the stream's bytes carry no timestamps and stay "
                  "the same")
      ->type_name("SECONDS");
  cmd->add_option("--raw", a.raw, "INPUT is raw signed PCM: RATE:CHANNELS:BITS[:be] (BITS 8, 16, 24, 32)")
      ->type_name("RATE:CH:BITS");
  cmd->add_option("--tone", a.tone, "Encode a generated tone of SECONDS instead of INPUT")->type_name("SECONDS");
  cmd->add_flag("--big-endian", a.big_endian, "Feed the encoder big-endian samples (same output)");
  cmd->add_flag("-q,--quiet", a.quiet, "No progress bar, notes or summary (warnings and errors remain)");
  cmd->footer(
      "Format: --format, else the output's extension (" + format_extensions_text() +
      "; a --format that\n"
      "contradicts it gets a warning), else the profile's preset. Width and channel count come from\n"
      "the preset (profile 0: SMPTE 302M, 2 channels, 16 bits) unless --bits and --channels say\n"
      "otherwise. The settings are judged against the profile and any failing rule refuses them,\n"
      "profile rules included; every failing rule's message is shown.\n"
      "Rate: the stream has the input's rate, which must be 48000 or 96000 Hz; --resample (to 48000)\n"
      "or --rate converts another rate with libsoxr at its high-quality setting, as the summary says.\n"
      "Samples: every sample is rounded to the nearest value of the stream's width and clipped at\n"
      "full scale, integer and floating-point input alike; a note says when samples lose bits (a\n"
      "24-bit file into 16 bits), --dither tpdf adds triangular dither there, and a warning counts\n"
      "floating-point samples beyond full scale. A file shorter than its header promises is encoded\n"
      "with a warning; an input with no audio writes nothing.\n"
      "Channels: an input with fewer channels than the stream is refused unless --pad-channels asks\n"
      "for silent ones (the output size is estimated); one with more is refused unless --channel-map\n"
      "chooses the channels. The input's layout is read from the file (WAVE_FORMAT_EXTENSIBLE channel\n"
      "mask, AIFF/CAF channel layout), else the usual layout for its channel count is assumed. HDMV\n"
      "puts the channels in the order of the channel assignment it signals: stereo L R, 2/2 L R Ls\n"
      "Rs, 3/2+LFE L R C Ls Rs LFE, 3/4+LFE L R C Ls Rls Rrs Rs LFE (a layout that does not fit keeps\n"
      "its input order, with a warning). DVD LPCM, Standard LPCM and the AES3 formats (302M, 331M,\n"
      "382M) define no channel order: the input order is kept. --channel-map chooses and orders the\n"
      "channels by hand; --channel-order keep keeps the input order for HDMV too. The summary shows\n"
      "which input channel each stream channel holds (- for silence).\n"
      "Files: -o - writes to standard output. The output (and the index) is never an input. An\n"
      "existing file is replaced only with -y, as cp would: not when write-protected or in a folder\n"
      "you cannot write; a symbolic link is written through to its target, a file with hard links is\n"
      "rewritten in place, mode and owner are kept. The output is written to a temporary file beside\n"
      "it and renamed when complete; a failure or SIGINT/SIGTERM removes it. A progress bar is shown\n"
      "when stderr is a terminal, then a summary.\n"
      "Containers: SMPTE 302M goes in MPEG-TS (.ts, with its registration descriptor), HDMV in M2TS\n"
      "(.m2ts, 192-byte packets), DVD LPCM in an MPEG program stream (.vob, .mpg), written by\n"
      "libavformat: each frame one packet, its presentation time the frame's 27 MHz timestamp\n"
      "(--time-offset is the start time). Standard LPCM, 331M and 382M are elementary streams only.\n"
      "Refused, since FFmpeg reads them back wrongly:\n" +
      container_limits_text() + "Presentation times are 33 bits of 90 kHz: a frame past 95443.717 s is refused.\n" +
      "Exit status: 0 success, 1 failure while running, 2 usage error or refused settings.\n\n" + family_help() +
      "\nExamples:\n"
      "  kxpcm encode take1.wav -o take1.302m --fps 29.97 --bits 24\n"
      "  kxpcm encode take1.wav -o take1.ts --fps 25 --time-offset 3600\n"
      "  kxpcm encode film51.wav -o film.m2ts --format hdmv --channels 6 --bits 24\n"
      "  kxpcm encode film51.wav -o film.hdmv --channels 6 --bits 24\n"
      "  kxpcm encode cd.flac -o cd.lpcm --resample --dither tpdf\n"
      "  kxpcm encode mix.flac -o mix.382m --profile p2 --index mix.csv\n"
      "  kxpcm encode --tone 10 -o tone.hdmv --channels 6\n"
      "  arecord -f S24_3LE -r 48000 -c 2 -t raw | kxpcm encode - --raw 48000:2:24 -o live.lpcm");
}

int run_encode_command(const encode_args &a, bool output_given) {
  encode_request rq;
  if (!output_given) fail_argument("--output is required: -o FILE, or -o - for standard output");
  if (a.tone && !a.input.empty()) fail_argument("give INPUT or --tone, not both");
  if (!a.tone && a.input.empty()) fail_argument("give INPUT or --tone SECONDS");
  if (a.rate && *a.rate != 48000 && *a.rate != 96000)
    fail_argument("bad --rate " + std::to_string(*a.rate) + ": give 48000 or 96000");
  if (a.resample && a.tone) fail_argument("--resample goes with INPUT; --rate sets the rate of a tone");
  if (!a.dither.empty() && a.dither != "none" && a.dither != "tpdf")
    fail_argument("bad --dither '" + a.dither + "': give none or tpdf");
  if (!a.raw.empty() && a.tone) fail_argument("--raw goes with INPUT, not with --tone");
  if (a.input == "-" && a.raw.empty())
    fail_argument("standard input is read as raw PCM: give --raw RATE:CHANNELS:BITS");
  if (a.overwrite && a.no_overwrite) fail_argument("give -y (--overwrite) or -n (--no-overwrite), not both");
  if (!a.container.empty()) rq.container = parse_container(a.container);
  if (a.tone && !a.channel_map.empty())
    fail_argument("--channel-map goes with INPUT; a tone has the stream's channels");
  if (!a.channel_map.empty()) rq.channel_map = parse_channel_map(a.channel_map);
  rq.order = parse_channel_order(a.channel_order);
  rq.input = a.input;
  if (!a.raw.empty()) rq.raw = parse_raw_spec(a.raw);
  rq.tone_seconds = a.tone;
  if (a.rate) {
    rq.tone_rate = *a.rate;
    rq.rate = a.rate;
  }
  rq.resample = a.resample;
  rq.dither = a.dither == "tpdf";
  rq.output = a.output;
  rq.profile = parse_profile(a.profile);
  if (!a.format.empty()) rq.pcm_type = parse_format(a.format);
  // The output's extension chooses the container that --container does
  // not; the format comes from --format, else a format's extension, else
  // the container.
  if (!rq.container && a.output != "-") rq.container = container_of_extension(a.output);
  if (const std::optional<int32_t> by_name = a.output == "-" ? std::nullopt : format_of_extension(a.output)) {
    if (!rq.pcm_type)
      rq.pcm_type = by_name;
    else if (*rq.pcm_type != *by_name)
      std::fprintf(stderr, "kxpcm: warning: %s: the extension %s stands for %s, but --format %s is written\n",
                   a.output.c_str(), extension_of(a.output).c_str(), format_name(*by_name).c_str(),
                   format_name(*rq.pcm_type).c_str());
  }
  if (!rq.pcm_type && rq.container) rq.pcm_type = container_format(*rq.container);
  if (a.bits) rq.bits_code = bits_code_of(*a.bits);
  if (a.channels && (*a.channels == 0 || *a.channels > 65535))
    fail_argument("bad --channels " + std::to_string(*a.channels) + ": give 1 to 65535");
  rq.channels = a.channels;
  rq.fps_code = parse_fps(a.fps);
  rq.big_endian = a.big_endian;
  if (a.time_offset) {
    time_offset_ticks(*a.time_offset); // refuses a bad value before anything is opened
    rq.time_offset = a.time_offset;
  }
  rq.index_path = a.index;
  rq.overwrite = a.overwrite;
  rq.pad_channels = a.pad_channels;
  rq.quiet = a.quiet;

  const encode_result r = run_encode(rq);
  if (!a.quiet) {
    const double speed = r.wall_seconds > 0 ? r.audio_seconds / r.wall_seconds : 0.0;
    const std::string resampled =
        r.resampled_from ? "; resampled from " + std::to_string(r.resampled_from) + " Hz (libsoxr, high quality)" : "";
    std::fprintf(stderr, "kxpcm: %s: %s: %llu frame%s, %llu byte%s, %.3f s of audio, %.1fx real time%s; channels %s\n",
                 a.output == "-" ? "standard output" : a.output.c_str(),
                 describe_settings(r.pcm_type, r.rate, r.channels, r.bits_code, rq.fps_code).c_str(),
                 static_cast<unsigned long long>(r.frames), r.frames == 1 ? "" : "s",
                 static_cast<unsigned long long>(r.bytes), r.bytes == 1 ? "" : "s", r.audio_seconds, speed,
                 resampled.c_str(), r.channels_text.c_str());
  }
  return exit_ok;
}

// ----------------------------------------------------------------- check

struct check_args {
  std::string profile = "0", format;
  uint32_t rate = 48000;
  std::optional<unsigned> channels;
  std::optional<int> bits;
  std::optional<int32_t> emphasis, mute;
};

void add_check(CLI::App &app, check_args &a) {
  CLI::App *cmd = app.add_subcommand("check", "Judge settings against a profile");
  cmd->add_option("--profile", a.profile,
                  "Profile code the library knows (decimal or 0x-hex; kxpcm profiles lists them) or family name; "
                  "default 0")
      ->type_name("CODE|NAME");
  cmd->add_option("--format", a.format, format_names_text() + ", or a pcm_type number")->type_name("NAME");
  cmd->add_option("--rate", a.rate, "Sample rate in Hz (default 48000)")->type_name("HZ");
  cmd->add_option("--channels", a.channels, "Channel count, 0 to 65535")->type_name("N");
  cmd->add_option("--bits", a.bits, "Sample width 16, 20 or 24")->type_name("N");
  cmd->add_option("--emphasis", a.emphasis, "Pre-emphasis flag, 0 or 1 (other values are judged too)")->type_name("N");
  cmd->add_option("--mute", a.mute, "Mute flag, 0 or 1 (other values are judged too)")->type_name("N");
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

  std::printf("profile %s (%d): %s\n", hex_code(profile).c_str(), profile,
              preset ? (std::string("preset \"") + preset + "\"").c_str() : "no preset (base defaults)");
  std::printf("settings: %s, emphasis %d, mute %d\n",
              describe_settings(s.pcm_type, a.rate, s.num_channels, s.bits_code, 0).c_str(), s.emphasis, s.mute_flag);
  message_capture capture;
  const int32_t rc = pcmOutAudioChkSettings(host_lookup(), &s, profile, a.rate, PCM_CHECK_OPT_ALL_ERRORS);
  for (const std::string &m : capture.errors()) std::printf("failed: %s\n", m.c_str());
  const char *verdict = rc == PCM_CHECK_OK             ? "acceptable"
                        : rc < PCM_CHECK_PROFILE_LIMIT ? "refused by the profile rules"
                                                       : "refused by the audio rules";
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
    nlohmann::json out;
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

void add_read_options(CLI::App *cmd, read_args &a) {
  cmd->add_option("FILE", a.input,
                  "The stream: an elementary stream ('-' for standard input), or an MPEG-TS, M2TS or program "
                  "stream file")
      ->type_name("FILE");
  cmd->add_option("--format", a.format,
                  format_names_text() + " (default: the container's audio stream, else the extension " +
                      format_extensions_text() + ")")
      ->type_name("NAME");
  cmd->add_option("--container", a.container,
                  container_names_text() + " (default: the extension, " + container_extensions_text() + ", else none)")
      ->type_name("ts|m2ts|ps|none");
  cmd->add_option("--channels", a.channels,
                  "Channel count: needed where the stream does not carry it (382M, "
                  "headerless DVD and Standard LPCM), else checked against it")
      ->type_name("N");
  cmd->add_option("--bits", a.bits, "Sample width 16, 20 or 24: needed or checked as --channels")->type_name("N");
  cmd->add_option("--rate", a.rate,
                  "Sample rate 48000 or 96000: needed or checked as --channels (302M and 331M: "
                  "48000 unless given)")
      ->type_name("HZ");
  cmd->add_option("--fps", a.fps,
                  "Frame rate of the AES3 formats (23.976 .. 60): needed for 382M; 302M and 331M "
                  "find it from the first frame unless given")
      ->type_name("RATE");
  cmd->add_flag("--headerless", a.headerless,
                "DVD, Standard or HDMV LPCM frames without the 8-byte stream header (packets out of a container)");
  cmd->add_flag("--strict", a.strict,
                "Judge by kxpcm's own conventions too (V 1 in 302M, F restarting at every frame, the video "
                "cadence, 5 ms HDMV and 1/600 s DVD frames): violations, not notes");
  cmd->add_option("--stream", a.stream, "The container's audio stream of this index (default: every one)")
      ->type_name("N");
  cmd->add_flag("-q,--quiet", a.quiet, "No progress bar");
}

std::string read_footer() {
  return "The stream's own fields give its parameters; an option the stream contradicts is reported as a\n"
         "violation (check \"options\"). Containers are read through libavformat: the audio stream's packets\n"
         "are handed to the reader, so a stream is checked after muxing and inside files of other tools;\n"
         "offsets are then of the audio stream's bytes as taken out of its packets.\n"
         "Progress is shown while stderr is a terminal.\n";
}

// verify and inspect: the read options, --json, and the footer: what the
// command prints, how the stream is read, its exit status and examples.
void add_report_command(CLI::App &app, read_args &a, const char *name, const char *what, const std::string &prints,
                        const char *status, const char *examples) {
  CLI::App *cmd = app.add_subcommand(name, what);
  add_read_options(cmd, a);
  cmd->add_flag("--json", a.json, "JSON instead of text");
  cmd->footer(prints + read_footer() + "Exit status: " + status + ".\n\nExamples:\n" + examples);
}

void add_verify(CLI::App &app, read_args &a) {
  add_report_command(app, a, "verify", "Check that a stream is well formed",
                     "Prints the stream's parameters, frames, sample periods and duration, and its violations, each "
                     "at\nits frame and byte offset with a one-line reason: the first " +
                         std::to_string(listed_violations) + " in full, the rest counted.\n",
                     "0 clean, 1 a violation (or a failure while reading), 2 usage error",
                     "  kxpcm verify take1.302m\n"
                     "  kxpcm verify music.382m --channels 4 --bits 24 --rate 48000 --fps 25 --json\n"
                     "  kxpcm verify film.m2ts");
}

void add_inspect(CLI::App &app, read_args &a) {
  add_report_command(app, a, "inspect", "Show a stream's parameters and every frame",
                     "Prints the stream's parameters and where each came from, one line per frame (offset, bytes,\n"
                     "sample periods, cadence slot, header bytes, flags), every violation where it is found, and "
                     "for\nSMPTE 331M the channel status block, decoded.\n",
                     "0 when the stream was read (violations or not), 1 a failure, 2 usage error",
                     "  kxpcm inspect take1.331m\n"
                     "  kxpcm inspect film.hdmv --json");
}

void add_decode(CLI::App &app, read_args &a) {
  CLI::App *cmd = app.add_subcommand("decode", "Write a stream's audio into a sound file (libsndfile)");
  add_read_options(cmd, a);
  cmd->add_option("-o,--output", a.output,
                  "Sound file: its extension chooses the type (.wav, .flac, .aiff, .caf, .w64, .rf64, .au, ...)")
      ->type_name("FILE");
  cmd->add_option("--channel-order", a.channel_order,
                  "format (default): HDMV channels in the usual order of their speakers, as WAVE has them; "
                  "keep: the stream's order")
      ->type_name("format|keep");
  cmd->add_option("--layout", a.layout,
                  "The channel layout of SMPTE 302M, 331M and 382M, which carry none (5.1, 7.1, quad, ...): the "
                  "file's channel mask")
      ->type_name("NAME");
  cmd->add_flag("--split", a.split,
                "Streams joined, or parameters that change: one file for each run of constant parameters, "
                "FILE.1.wav, FILE.2.wav, ...");
  cmd->add_flag("-y,--overwrite", a.overwrite, "Replace an existing output file");
  cmd->add_flag("-n,--no-overwrite", a.no_overwrite, "Never replace an existing file (the default)");
  cmd->footer("16-bit streams give 16-bit files, 20- and 24-bit streams 24-bit files (a 20-bit sample in the\n"
              "top 20 bits). The output follows encode's rules for files: it appears only when complete, an\n"
              "existing file is replaced only with -y, the input is never written over. A stream with\n"
              "violations is decoded as read, with a warning; an option the stream contradicts, or a stream\n"
              "that cannot be read to its end, writes nothing.\n" +
              read_footer() +
              "Exit status: 0 success, 1 failure, 2 usage error.\n\n"
              "Examples:\n"
              "  kxpcm decode take1.302m -o take1.wav\n"
              "  kxpcm decode film.m2ts -o film.flac");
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
                describe_settings(r.pcm_type, r.rate, r.channels, r.bits_code, rq.fps_code).c_str(),
                static_cast<unsigned long long>(r.frames), static_cast<unsigned long long>(r.bytes),
                static_cast<long long>(r.first_timestamp), static_cast<long long>(r.last_timestamp), speed,
                verdict.c_str());
    for (const kxpcm::read::violation &x : v.listed) std::printf("         %s\n", violation_text(x).c_str());
  }
  std::printf("\nTimestamps in 27 MHz ticks; speed as a multiple of real time; verify: each stream read back\n"
              "and checked (kxpcm verify). The folder is removed.\n");
  return all_clean ? exit_ok : exit_failure;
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
  // Unknown words are collected and named here, before any missing option.
  app.allow_extras();
  app.set_version_flag("-V,--version", version_text,
                       "Print the versions of kxpcm, the library, libsndfile, libsoxr and libavformat");
  app.footer("Run 'kxpcm COMMAND --help' for the options of a command.\n\n"
             "Examples:\n  kxpcm encode in.wav -o out.302m --fps 29.97\n  kxpcm verify out.302m\n"
             "  kxpcm encode in.wav -o out.ts --fps 25");

  encode_args ea;
  check_args ca;
  read_args va, ia, da;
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
    std::string what = e.what();
    while (!what.empty() && what.back() == '\n') what.pop_back();
    return usage_error(what, command_named(app, argc, argv));
  }

  const CLI::App *command = nullptr;
  for (const CLI::App *sub : app.get_subcommands()) command = sub;
  if (command == nullptr) {
    const std::vector<std::string> left = app.remaining();
    if (left.empty())
      return usage_error("give a command: encode, verify, inspect, decode, check, profiles, info or demo", nullptr);
    return usage_error((left[0][0] == '-' ? "unknown option '" : "unknown command '") + left[0] + "'", nullptr);
  }
  const std::vector<std::string> left = command->remaining();
  if (!left.empty())
    return usage_error((left[0][0] == '-' ? "unknown option '" : "unexpected argument '") + left[0] + "'", command);

  try {
    if (command->get_name() == "encode") return run_encode_command(ea, command->count("--output") > 0);
    if (command->get_name() == "check") return run_check_command(ca);
    if (command->get_name() == "verify") return run_verify(va);
    if (command->get_name() == "inspect") return run_inspect(ia);
    if (command->get_name() == "decode") return run_decode(da);
    if (command == profiles) return run_profiles_command(profiles_json);
    if (command == info) return run_info_command();
    if (command == demo) return run_demo_command();
  } catch (const tool_error &e) {
    if (e.about_arguments()) return usage_error(e.what(), command);
    std::fprintf(stderr, "kxpcm: error: %s\n", e.what());
    return e.status();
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
