// kxpcm's containers against FFmpeg's own tools: what ffprobe sees in
// every container-capable format, width, rate and channel count that FFmpeg
// reads, what ffmpeg decodes (bit-exact; at 20 bits the top 20 bits), the
// start time against --time-offset, the packets and descriptors, the
// limits that are refused and why, the cases FFmpeg cannot decode, and
// streams that ffmpeg itself writes read back by kxpcm verify and decode.
//
// FFmpeg's channel order: the tool puts a 5.1 or 7.1 input (WAVE's order,
// FL FR FC LFE BL BR [SL SR]) into HDMV's order, and FFmpeg's pcm_bluray
// decoder hands 6 and 8 channels back in its own order, which for these is
// WAVE's again: the map back below is the identity, kept so that a change
// in FFmpeg shows here.
//
// Skipped, with the reason, where ffmpeg or ffprobe is not on the PATH.
#include <cstdio>
#include <set>

#include <nlohmann/json.hpp>
#include <sndfile.h>

#include "fake_host.h"
#include "tool_runner.h"

namespace kxpcm_test {
namespace {

using bytes = std::vector<uint8_t>;
using json = nlohmann::json;

json probe(const std::string &file) {
  const std::optional<std::string> out =
      capture("ffprobe -v error -print_format json -show_format -show_streams '" + file + "'");
  return out ? json::parse(*out) : json();
}

// ffmpeg's decoding of the file's audio, little-endian samples of 2 or 3 bytes.
std::optional<bytes> ffmpeg_decode(const std::string &file, int bits) {
  const std::optional<std::string> out =
      capture("ffmpeg -nostdin -v error -i '" + file + "' -map 0:a -f " + (bits == 16 ? "s16le" : "s24le") + " -");
  if (!out) return std::nullopt;
  return bytes(out->begin(), out->end());
}

class ContainerTest : public tool_test {
protected:
  void SetUp() override {
    tool_test::SetUp();
    for (const char *p : {"ffmpeg", "ffprobe"})
      if (!have_program(p)) GTEST_SKIP() << p << " is not on the PATH: FFmpeg's tools are the independent peer here";
  }

  // A WAV of random samples: 16-bit, or 24-bit with 20 significant bits
  // for a 20-bit stream so that the stream holds them exactly.
  std::vector<int32_t> input(unsigned channels, int bits, uint32_t rate, size_t periods = 4801) {
    const int src = bits == 16 ? 16 : 24;
    std::vector<int32_t> s = make_samples(periods, channels, src, 23);
    if (bits == 20)
      for (int32_t &v : s) v = static_cast<int32_t>(static_cast<uint32_t>(v) & ~0xFu);
    write_sound_file(path("in.wav"), SF_FORMAT_WAV | (src == 16 ? SF_FORMAT_PCM_16 : SF_FORMAT_PCM_24), rate, channels,
                     src, s);
    return s;
  }

  run_result encode(const std::string &out, const std::vector<std::string> &options, const run_options &o = {}) {
    std::vector<std::string> args = {"encode", path("in.wav"), "-o", path(out), "-q"};
    args.insert(args.end(), options.begin(), options.end());
    return run_tool(args, o);
  }
};

// `decoded` begins with `samples` (of `bits` bits, 2 or 3 bytes each,
// with HDMV's map back) and goes on in silence.
::testing::AssertionResult holds(const bytes &decoded, const std::vector<int32_t> &samples, int bits) {
  const bytes want = raw_bytes(samples, bits == 16 ? 16 : 24, false);
  if (decoded.size() < want.size())
    return ::testing::AssertionFailure() << decoded.size() << " bytes decoded, " << want.size() << " expected";
  const auto diff = std::mismatch(want.begin(), want.end(), decoded.begin());
  if (diff.first != want.end())
    return ::testing::AssertionFailure() << "first difference at byte " << (diff.first - want.begin());
  if (!std::all_of(decoded.begin() + static_cast<long>(want.size()), decoded.end(), [](uint8_t b) { return b == 0; }))
    return ::testing::AssertionFailure() << "the padding after the input is not silent";
  return ::testing::AssertionSuccess();
}

// ------------------------------------------------- what FFmpeg reads

struct box_case {
  std::string name, format, ext, codec;
  unsigned channels;
  int bits;
  uint32_t rate;
};
void PrintTo(const box_case &c, std::ostream *os) { *os << c.name; }

bool admitted(int32_t pcm_type, unsigned channels, int bits, uint32_t rate) {
  pcm_a_settings s;
  pcmOutAudioDefaults(&s, 0);
  s.pcm_type = pcm_type;
  s.num_channels = static_cast<uint16_t>(channels);
  s.bits_code = bits == 16 ? PCM_BITS_16 : bits == 20 ? PCM_BITS_20 : PCM_BITS_24;
  return pcmOutAudioCheckSettings(&s, 0, rate) == PCM_CHECK_OK;
}

// Every width, rate and channel count the settings check admits for the
// three formats, less the refused limits and the cases FFmpeg cannot
// decode (both tested below).
std::vector<box_case> supported_cases() {
  std::vector<box_case> out;
  const struct {
    const char *format, *ext, *codec;
    int32_t pcm_type;
  } formats[] = {{"302m", "ts", "s302m", PCM_TYPE_AES3_302M},
                 {"hdmv", "m2ts", "pcm_bluray", PCM_TYPE_HDMV},
                 {"dvd", "vob", "pcm_dvd", PCM_TYPE_DVD}};
  for (const auto &f : formats)
    for (int bits : {16, 20, 24})
      for (uint32_t rate : {48000u, 96000u})
        for (unsigned ch = 1; ch <= 8; ++ch) {
          if (!admitted(f.pcm_type, ch, bits, rate)) continue;
          if (f.pcm_type == PCM_TYPE_AES3_302M && rate != 48000) continue;   // refused: a limit
          if (f.pcm_type == PCM_TYPE_DVD && bits != 16 && ch >= 3) continue; // refused: a limit
          if (f.pcm_type == PCM_TYPE_HDMV && bits == 20) continue;           // FFmpeg cannot decode
          out.push_back({std::string(f.format) + "_" + std::to_string(ch) + "ch_" + std::to_string(bits) + "_" +
                             std::to_string(rate / 1000) + "k",
                         f.format, f.ext, f.codec, ch, bits, rate});
        }
  return out;
}

class FfmpegReads : public ContainerTest, public ::testing::WithParamInterface<box_case> {};

TEST_P(FfmpegReads, ProbedDecodedAndStartedAsWritten) {
  const box_case &c = GetParam();
  const std::vector<int32_t> samples = input(c.channels, c.bits, c.rate);
  const std::string out = path("out." + c.ext);
  const run_result e = encode("out." + c.ext, {"--format", c.format, "--channels", std::to_string(c.channels), "--bits",
                                               std::to_string(c.bits), "--time-offset", "7.5"});
  ASSERT_EQ(e.status, 0) << e.err;

  const json p = probe(out);
  ASSERT_TRUE(p.contains("streams")) << "ffprobe could not read " << out;
  ASSERT_EQ(p["streams"].size(), 1u) << p.dump();
  const json &st = p["streams"][0];
  EXPECT_EQ(st["codec_name"], c.codec);
  EXPECT_EQ(st["sample_rate"], std::to_string(c.rate));
  EXPECT_EQ(st["channels"], c.channels);
  EXPECT_EQ(st["start_time"], "7.500000");

  const std::optional<bytes> decoded = ffmpeg_decode(out, c.bits);
  ASSERT_TRUE(decoded.has_value()) << "ffmpeg could not decode " << out;
  EXPECT_TRUE(holds(*decoded, samples, c.bits));

  // And read back by the tool itself.
  const run_result v = run_tool({"verify", out, "--json"});
  EXPECT_EQ(v.status, 0) << v.out;
  const json report = verify_stream_json(v.out);
  EXPECT_EQ(report["clean"], true) << v.out;
  EXPECT_EQ(report["container"], c.ext == "vob" ? "ps" : c.ext);
  EXPECT_DOUBLE_EQ(report["start_seconds"].get<double>(), 7.5);
  const run_result d = run_tool({"decode", out, "-o", path("back.wav"), "-q"});
  ASSERT_EQ(d.status, 0) << d.err;
  const sound s = read_sound_file(path("back.wav"));
  EXPECT_EQ(s.rate, c.rate);
  EXPECT_EQ(s.channels, c.channels);
  const std::vector<int32_t> want = full_scale(samples, c.bits == 16 ? 16 : 24);
  ASSERT_GE(s.samples.size(), want.size());
  EXPECT_TRUE(std::equal(want.begin(), want.end(), s.samples.begin()));
}

INSTANTIATE_TEST_SUITE_P(Cases, FfmpegReads, ::testing::ValuesIn(supported_cases()),
                         [](const auto &info) { return info.param.name; });

// ------------------------------------------- packets, times, descriptors

class Containers : public ContainerTest {};

// Each frame its own packet; the presentation times are the frames' 27
// MHz timestamps rescaled to 90 kHz in integers, to the nearest tick: an
// offset of 3600.000011 s is 97200000297 ticks, 324000000.99 at 90 kHz.
TEST_F(Containers, EachFrameOnePacketAtItsTime) {
  input(2, 16, 48000, 48000);
  ASSERT_EQ(encode("a.ts", {"--time-offset", "3600.000011"}).status, 0);
  const std::optional<std::string> out =
      capture("ffprobe -v error -select_streams a -show_entries packet=pts,size -of json '" + path("a.ts") + "'");
  ASSERT_TRUE(out.has_value());
  const json packets = json::parse(*out)["packets"];
  ASSERT_EQ(packets.size(), 25u) << "one second at 25 fps: 25 frames, 25 packets";
  for (size_t k = 0; k < packets.size(); ++k) {
    EXPECT_EQ(packets[k]["pts"], 324000001 + 3600 * static_cast<int64_t>(k)) << k;
    EXPECT_EQ(packets[k]["size"], std::to_string(4 + 1920 * 5)) << k;
  }
  EXPECT_EQ(probe(path("a.ts"))["streams"][0]["start_time"], "3600.000011");
}

// TS: 188-byte packets, 302M marked by its registration descriptor
// (tag 5, "BSSD"); M2TS: 192-byte packets (a 4-byte time code, then the
// TS packet); a program stream of packs, its LPCM audio frame header
// giving the quantisation, rate and channels.
TEST_F(Containers, PacketsAndDescriptors) {
  input(2, 24, 48000);
  ASSERT_EQ(encode("a.ts", {"--bits", "24"}).status, 0);
  ASSERT_EQ(encode("a.m2ts", {"--bits", "24"}).status, 0);
  ASSERT_EQ(encode("a.vob", {"--bits", "24"}).status, 0);
  const bytes ts = read_file(path("a.ts")), m2ts = read_file(path("a.m2ts")), ps = read_file(path("a.vob"));
  ASSERT_EQ(ts.size() % 188, 0u);
  for (size_t at = 0; at < ts.size(); at += 188) ASSERT_EQ(ts[at], 0x47) << at;
  const bytes bssd = {0x05, 0x04, 'B', 'S', 'S', 'D'};
  EXPECT_NE(std::search(ts.begin(), ts.end(), bssd.begin(), bssd.end()), ts.end()) << "no registration descriptor";
  ASSERT_EQ(m2ts.size() % 192, 0u);
  for (size_t at = 0; at < m2ts.size(); at += 192) ASSERT_EQ(m2ts[at + 4], 0x47) << at;
  EXPECT_EQ(probe(path("a.m2ts"))["streams"][0]["codec_name"], "pcm_bluray") << "the extension chose HDMV";
  ASSERT_GE(ps.size(), 4u);
  EXPECT_EQ(bytes(ps.begin(), ps.begin() + 4), (bytes{0x00, 0x00, 0x01, 0xBA})) << "a pack header";
  const json p = probe(path("a.vob"));
  EXPECT_EQ(p["format"]["format_name"], "mpeg");
  EXPECT_EQ(p["streams"][0]["codec_name"], "pcm_dvd") << "the extension chose DVD LPCM";
  EXPECT_EQ(p["streams"][0]["bits_per_raw_sample"], "24");
  // --container none keeps the elementary stream under any name.
  ASSERT_EQ(encode("raw.ts", {"--bits", "24", "--container", "none"}).status, 0);
  ASSERT_EQ(encode("raw.302m", {"--bits", "24"}).status, 0);
  EXPECT_EQ(read_file(path("raw.ts")), read_file(path("raw.302m")));
  // Standard output takes a container as well.
  const run_result r =
      run_tool({"encode", path("in.wav"), "-o", "-", "--container", "ts", "--format", "302m", "--bits", "24", "-q"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(bytes(r.out.begin(), r.out.end()), ts);
}

// --index: in MPEG-TS and M2TS the byte position at which the muxer began
// each frame's packets, on packet boundaries; a program stream gathers
// frames into packs of its own and reports none.
TEST_F(Containers, IndexGivesPacketPositions) {
  input(2, 16, 48000);
  for (const char *name : {"a.ts", "a.m2ts"}) {
    SCOPED_TRACE(name);
    ASSERT_EQ(encode(name, {"--index", path(std::string(name) + ".json"), "--time-offset", "2"}).status, 0);
    const json rows = json::parse(read_file(path(std::string(name) + ".json")));
    const bool ts = std::string(name) == "a.ts";
    const size_t packet = ts ? 188 : 192;
    const int64_t step = ts ? 1080000 : 135000; // a frame: 1/25 s of 302M, 5 ms of HDMV
    ASSERT_FALSE(rows.empty());
    int64_t last = -1;
    for (size_t k = 0; k < rows.size(); ++k) {
      const int64_t at = rows[k]["offset"];
      EXPECT_EQ(at % static_cast<int64_t>(packet), 0) << k;
      EXPECT_GT(at, last) << k;
      last = at;
      EXPECT_EQ(rows[k]["ticks"], 54000000 + static_cast<int64_t>(k) * step) << k;
    }
    EXPECT_LT(last, static_cast<int64_t>(read_file(path(name)).size()));
  }
  ASSERT_EQ(encode("a.vob", {"--index", path("a.csv")}).status, 0);
  const std::string csv(reinterpret_cast<const char *>(read_file(path("a.csv")).data()),
                        read_file(path("a.csv")).size());
  // Without --time-offset the stream starts at the transport lead, 0.7 s.
  EXPECT_EQ(csv.rfind("offset,bytes,ticks,seconds,padding\n,320,18900000,0.700000000,0\n,320,18945000,", 0), 0u) << csv;
}

// A presentation time past 33 bits of 90 kHz would wrap: refused before
// anything is written when the offset is past it, or when the stream
// would run past it.
TEST_F(Containers, TimesPastThirtyThreeBitsRefused) {
  input(2, 16, 48000, 48000);
  run_result r = encode("a.ts", {"--time-offset", "95444"});
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(contains(r.err, "bad --time-offset for MPEG-TS: presentation times are 33 bits of 90 kHz, up to "
                              "95443.717 s (26:30:43.717)"))
      << r.err;
  r = encode("a.ts", {"--time-offset", "95443.5", "--index", path("a.csv")});
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(contains(r.err, "a.ts: the stream would end at 95444.500000 s: presentation times are 33 bits")) << r.err;
  EXPECT_EQ(entries(), std::vector<std::string>{"in.wav"}) << "no output, index or temporary file";
}

// ------------------------------------------------------------- refusals

struct refusal_case {
  const char *name;
  std::vector<std::string> args;
  const char *message;
};
void PrintTo(const refusal_case &c, std::ostream *os) { *os << c.name; }

const char *const kWrapped = "Containers are written for SMPTE 302M (MPEG-TS, .ts), HDMV LPCM (M2TS, .m2ts) and "
                             "DVD LPCM (MPEG program stream, .vob or .mpg)";

const refusal_case refusal_cases[] = {
    {"lpcm_in_ts", {"-o", "@x.ts", "--format", "lpcm"}, kWrapped},
    {"331m_in_m2ts", {"-o", "@x.331m", "--container", "m2ts"}, kWrapped},
    {"382m_in_ps", {"-o", "@x.mpg", "--format", "382m"}, kWrapped},
    {"302m_in_ps",
     {"-o", "@x.ts", "--format", "302m", "--container", "ps"},
     "SMPTE 302M goes in MPEG-TS (--container ts), not in MPEG program stream"},
    {"hdmv_in_ts", {"-o", "@x.hdmv", "--container", "ts"}, "HDMV goes in M2TS (--container m2ts), not in MPEG-TS"},
    {"unknown_container", {"-o", "@x.302m", "--container", "mxf"}, "unknown container 'mxf' (ts, m2ts, ps or none)"},
};

class ContainerRefusals : public ContainerTest, public ::testing::WithParamInterface<refusal_case> {};

TEST_P(ContainerRefusals, NamedAndNothingWritten) {
  input(2, 16, 48000);
  std::vector<std::string> args;
  for (const std::string &a : GetParam().args) args.push_back(a[0] == '@' ? path(a.substr(1)) : a);
  std::vector<std::string> full = {"encode", path("in.wav"), "-q"};
  full.insert(full.end(), args.begin(), args.end());
  const run_result e = run_tool(full);
  EXPECT_EQ(e.status, 2);
  EXPECT_TRUE(contains(e.err, GetParam().message)) << e.err;
  EXPECT_EQ(entries(), std::vector<std::string>{"in.wav"});
}

INSTANTIATE_TEST_SUITE_P(Cases, ContainerRefusals, ::testing::ValuesIn(refusal_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// The limits FFmpeg puts on a format: each is refused with its reason
// (and stated in --help); lifted, the file is written and FFmpeg reads it
// wrongly, which is why it is refused.
struct limit_case {
  const char *name;
  const char *file;
  std::vector<std::string> options;
  unsigned channels;
  int bits;
  uint32_t rate;
  const char *reason;
};
void PrintTo(const limit_case &c, std::ostream *os) { *os << c.name; }

const limit_case limit_cases[] = {
    {"302m_at_96k",
     "x.ts",
     {"--channels", "2"},
     2,
     16,
     96000,
     "SMPTE 302M in MPEG-TS is 48000 Hz only: FFmpeg's s302m decoder reads every 302M stream as 48000 Hz"},
    {"dvd_20_bits_3ch",
     "x.vob",
     {"--channels", "3", "--bits", "20"},
     3,
     20,
     48000,
     "DVD LPCM at 20 or 24 bits with 3 or more channels: FFmpeg's pcm_dvd decoder groups the samples of such a "
     "stream otherwise than the library writes them"},
    {"dvd_24_bits_4ch",
     "x.vob",
     {"--channels", "4", "--bits", "24"},
     4,
     24,
     48000,
     "DVD LPCM at 20 or 24 bits with 3 or more channels"},
};

class ContainerLimits : public ContainerTest, public ::testing::WithParamInterface<limit_case> {};

TEST_P(ContainerLimits, RefusedBecauseFfmpegReadsItWrongly) {
  const limit_case &c = GetParam();
  const std::vector<int32_t> samples = input(c.channels, c.bits, c.rate);
  run_result r = encode(c.file, c.options);
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(contains(r.err, c.reason)) << r.err;
  EXPECT_EQ(entries(), std::vector<std::string>{"in.wav"});
  EXPECT_TRUE(contains(run_tool({"encode", "--help"}).out, c.reason)) << "the limit is stated in --help";

  run_options lifted;
  lifted.env = {"KXPCM_LIFT_CONTAINER_LIMITS=1"};
  r = encode(c.file, c.options, lifted);
  ASSERT_EQ(r.status, 0) << r.err;
  const json p = probe(path(c.file));
  ASSERT_TRUE(p.contains("streams"));
  const bool rate_right = p["streams"][0]["sample_rate"] == std::to_string(c.rate);
  const std::optional<bytes> decoded = ffmpeg_decode(path(c.file), c.bits);
  const bool samples_right = decoded && holds(*decoded, samples, c.bits);
  EXPECT_FALSE(rate_right && samples_right) << "FFmpeg reads this case right now: the limit can go";
}

INSTANTIATE_TEST_SUITE_P(Cases, ContainerLimits, ::testing::ValuesIn(limit_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// Cases FFmpeg cannot decode, each with its reason. They are written (the
// streams are well formed and other receivers take them), and the tool
// reads them back.
struct undecodable_case {
  const char *name;
  const char *file;
  const char *format;
  unsigned channels;
  int bits;
  uint32_t rate;
  const char *reason; // what FFmpeg says
};
void PrintTo(const undecodable_case &c, std::ostream *os) { *os << c.name; }

const undecodable_case undecodable_cases[] = {
    // FFmpeg's pcm_bluray decoder takes 16- and 24-bit frames only.
    {"hdmv_20_bits_stereo", "x.m2ts", "hdmv", 2, 20, 48000, "unsupported sample depth (20)"},
    {"hdmv_20_bits_8ch_96k", "x.m2ts", "hdmv", 8, 20, 96000, "unsupported sample depth (20)"},
};

class FfmpegCannotDecode : public ContainerTest, public ::testing::WithParamInterface<undecodable_case> {};

TEST_P(FfmpegCannotDecode, ListedWithItsReasonAndReadByTheTool) {
  const undecodable_case &c = GetParam();
  const std::vector<int32_t> samples = input(c.channels, c.bits, c.rate);
  ASSERT_EQ(
      encode(c.file, {"--format", c.format, "--channels", std::to_string(c.channels), "--bits", std::to_string(c.bits)})
          .status,
      0);
  const std::optional<bytes> decoded = ffmpeg_decode(path(c.file), c.bits);
  const bool decodes = decoded.has_value() && !decoded->empty();
  EXPECT_FALSE(decodes) << "FFmpeg decodes " << c.name << " now: move it to the supported cases";
  const std::optional<std::string> err =
      capture("ffmpeg -nostdin -v error -i '" + path(c.file) + "' -map 0:a -f s24le -y /dev/null 2>&1; true");
  ASSERT_TRUE(err.has_value());
  EXPECT_TRUE(contains(*err, c.reason)) << *err;
  EXPECT_EQ(probe(path(c.file))["streams"][0]["codec_name"], "pcm_bluray");

  const run_result v = run_tool({"verify", path(c.file)});
  EXPECT_EQ(v.status, 0) << v.out;
  ASSERT_EQ(run_tool({"decode", path(c.file), "-o", path("back.wav"), "-q"}).status, 0);
  const sound s = read_sound_file(path("back.wav"));
  const std::vector<int32_t> want = full_scale(samples, 24);
  ASSERT_GE(s.samples.size(), want.size());
  EXPECT_TRUE(std::equal(want.begin(), want.end(), s.samples.begin()));
}

INSTANTIATE_TEST_SUITE_P(Cases, FfmpegCannotDecode, ::testing::ValuesIn(undecodable_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// -------------------------------------------- streams written by ffmpeg

struct foreign_case {
  const char *name;
  const char *file;
  const char *codec_options;
  std::set<std::string> findings; // the checks verify --strict reports, notes by default
  bool timing_notes;              // transport timing notes too (violations under --strict)
};
void PrintTo(const foreign_case &c, std::ostream *os) { *os << c.name; }

const foreign_case foreign_cases[] = {
    // FFmpeg's s302m writes V = 0, counts F across its packets and cuts
    // packets of its own length, which follow no video frame cadence.
    {"s302m_in_ts", "f.ts", "-c:a s302m -strict -2", {"cadence", "validity_bit", "framing_bit"}, false},
    // Without -muxrate its M2TS arrival time stamps do not rise.
    {"pcm_bluray_in_m2ts", "f.m2ts", "-c:a pcm_bluray", {}, true},
    // FFmpeg's pcm_dvd ends the stream where the input ends (4801 sample
    // periods), inside a DVD LPCM frame of 80: the last frame short.
    {"pcm_dvd_in_vob", "f.vob", "-c:a pcm_dvd", {"truncated"}, false},
};

class FfmpegWritten : public ContainerTest, public ::testing::WithParamInterface<foreign_case> {};

TEST_P(FfmpegWritten, ReadByVerifyAndDecode) {
  const foreign_case &c = GetParam();
  const std::vector<int32_t> samples = input(2, 16, 48000);
  ASSERT_TRUE(run_command("ffmpeg -nostdin -v error -y -i '" + path("in.wav") + "' " + c.codec_options + " '" +
                          path(c.file) + "'"));
  // By the formats' rules they are clean; what kxpcm's own streams do
  // otherwise is noted, and --strict makes it violations.
  const run_result v = run_tool({"verify", path(c.file), "--json"});
  EXPECT_EQ(v.status, 0) << v.out << v.err;
  const json j = verify_stream_json(v.out);
  EXPECT_EQ(j["violations"], 0) << v.out;
  std::set<std::string> noted;
  for (const auto &[check, count] : j["notes_by_check"].items()) noted.insert(check);
  EXPECT_EQ(noted, c.findings) << v.out;
  const run_result strict = run_tool({"verify", path(c.file), "--json", "--strict"});
  EXPECT_EQ(strict.status, c.findings.empty() && !c.timing_notes ? 0 : 1) << strict.out << strict.err;
  std::set<std::string> found;
  const json js = verify_stream_json(strict.out);
  for (const auto &[check, count] : js["by_check"].items()) found.insert(check);
  EXPECT_EQ(found, c.findings) << strict.out;
  EXPECT_EQ(j["stream"]["channels"], 2);
  EXPECT_EQ(j["stream"]["bits"], 16);
  EXPECT_EQ(j["stopped"], false);

  const run_result d = run_tool({"decode", path(c.file), "-o", path("back.wav"), "-q"});
  ASSERT_EQ(d.status, 0) << d.err;
  const sound s = read_sound_file(path("back.wav"));
  const std::vector<int32_t> want = full_scale(samples, 16);
  ASSERT_GE(s.samples.size(), want.size());
  EXPECT_TRUE(std::equal(want.begin(), want.end(), s.samples.begin()));
}

INSTANTIATE_TEST_SUITE_P(Cases, FfmpegWritten, ::testing::ValuesIn(foreign_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// Damaged containers are data: a cut file reports its last frame
// truncated, garbage is an error, flipped bytes are violations; nothing
// ends by a signal.
TEST_F(Containers, DamagedContainersAreData) {
  input(2, 16, 48000, 48000);
  ASSERT_EQ(encode("a.ts", {}).status, 0);
  bytes ts = read_file(path("a.ts"));
  // Cut in the middle of an audio PES: five packets past the last one
  // that starts before 100000 bytes (the audio's PID is 0x100), 100 bytes
  // into a packet.
  size_t start = 0;
  for (size_t i = 0; (i + 1) * 188 <= 100000; ++i)
    if ((ts[i * 188 + 1] & 0x5Fu) == 0x41 && ts[i * 188 + 2] == 0x00) start = i;
  ASSERT_GT(start, 0u);
  write_file(path("cut.ts"), bytes(ts.begin(), ts.begin() + static_cast<std::ptrdiff_t>((start + 5) * 188 + 100)));
  run_result r = run_tool({"verify", path("cut.ts"), "--json"});
  EXPECT_EQ(r.status, 1) << r.err;
  const json j = verify_stream_json(r.out);
  EXPECT_EQ(j["by_check"], json({{"truncated", 1}})) << r.out;
  ASSERT_FALSE(j["listed"].empty()) << r.out;
  EXPECT_EQ(j["listed"][0]["frame"], j["frames"].get<int64_t>() - 1);
  // The transport sees the packet cut short.
  EXPECT_EQ(j["transport"]["by_check"].value("ts_sync_loss", 0), 1) << r.out;

  bytes garbage = kxtest::random_bytes(5000, 9);
  for (const char *name : {"g.ts", "g.m2ts", "g.vob"}) {
    write_file(path(name), garbage);
    r = run_tool({"verify", path(name), "--format", "dvd"});
    EXPECT_EQ(r.status, 1) << name;
    EXPECT_EQ(r.signal, 0) << name;
    EXPECT_TRUE(contains(r.err, "kxpcm: error: " + path(name) + ": ")) << r.err;
  }
  for (size_t k = 0; k < ts.size(); k += 997) ts[k] ^= static_cast<uint8_t>(k | 1);
  write_file(path("flip.ts"), ts);
  for (const char *command : {"verify", "inspect"}) {
    r = run_tool({command, path("flip.ts")});
    EXPECT_EQ(r.signal, 0) << command;
    EXPECT_LE(r.status, 1) << command << r.err;
  }
  r = run_tool({"decode", path("flip.ts"), "-o", path("flip.wav")});
  EXPECT_EQ(r.signal, 0);
  EXPECT_LE(r.status, 1) << r.err;
}

// A container without an audio stream of these formats is named so.
TEST_F(Containers, OtherAudioNamed) {
  ASSERT_TRUE(run_command("ffmpeg -nostdin -v error -y -f lavfi -i sine=duration=0.2 -c:a mp2 '" + path("o.ts") + "'"));
  const run_result r = run_tool({"verify", path("o.ts")});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.err, "no SMPTE 302M, HDMV LPCM or DVD LPCM audio stream in the container (it has mp2)"))
      << r.err;
  const run_result f = run_tool({"verify", path("o.ts"), "--format", "dvd"});
  EXPECT_EQ(f.status, 1);
}

} // namespace
} // namespace kxpcm_test
