// encode's delivery options as users run them: the V bits and the channel
// status of SMPTE 302M and 331M, read back by verify and inspect (and the
// samples by FFmpeg, unchanged by them), and the service of an MPEG-TS or
// M2TS, read back by ffprobe and verify.
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <sndfile.h>

#include "tool_runner.h"

namespace kxpcm_test {
namespace {

using json = nlohmann::json;

class Delivery : public tool_test {};

json json_of(const run_result &r) {
  try {
    return json::parse(r.out);
  } catch (const std::exception &) {
    ADD_FAILURE() << "not JSON: " << r.out << r.err;
    return json();
  }
}

// verify's document, as its stream's record.
json stream_of(const run_result &r) {
  const json v = verify_stream_json(r.out);
  if (v.empty()) ADD_FAILURE() << "not verify's document: " << r.out << r.err;
  return v;
}

run_result encode(const std::vector<std::string> &args) {
  std::vector<std::string> a = {"encode"};
  a.insert(a.end(), args.begin(), args.end());
  a.push_back("-y");
  return run_tool(a);
}

// A SMPTE 337M burst of Dolby E (data type 28) in frame mode on channels
// `first` and `first` + 1 of `n`, 20-bit words at the top of 24-bit
// samples, at sample period `at`; the payload is pseudo-random words.
void put_dolby_e(std::vector<int32_t> &s, unsigned n, unsigned first, size_t at, std::mt19937 &rng) {
  const unsigned bits = 20, payload = 1200;
  std::vector<uint32_t> words = {0x6F872, 0x54E1F, 28u << (bits - 16), payload * bits};
  for (unsigned k = 0; k < payload; ++k) words.push_back(rng() & 0xFFFFEu);
  for (size_t k = 0; k < words.size(); ++k) {
    const uint32_t v = words[k] << (24 - bits);
    s[(at + k / 2) * n + first + k % 2] = static_cast<int32_t>(v << 8) >> 8;
  }
}

// 1 s of 8 channels of 24-bit samples, channels 3 and 4 Dolby E (a burst
// at the start of every 25 fps frame), the others noise.
std::vector<int32_t> plan_with_dolby_e() {
  std::vector<int32_t> s = make_samples(48000, 8, 24, 3);
  for (size_t p = 0; p < 48000; ++p) s[p * 8 + 2] = s[p * 8 + 3] = 0;
  std::mt19937 rng(9);
  for (size_t at = 0; at + 1920 <= 48000; at += 1920) put_dolby_e(s, 8, 2, at, rng);
  return s;
}

// ------------------------------------------------------------- V bits

// V 0 by default, as AES3 means it; 1 on request. Neither is a note, even
// under --strict; the summary says which; the samples are the same, as
// FFmpeg decodes them; and V 1 with the encoder's own channel status is
// the encoder's stream byte for byte.
TEST_F(Delivery, ValidityDefaultsToValidAndOneGivesTheEncodersBytes) {
  const std::vector<int32_t> samples = make_samples(4801, 2, 24, 7);
  write_sound_file(path("in.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_24, 48000, 2, 24, samples);
  struct validity_case {
    std::vector<std::string> options;
    unsigned v;
    const char *summary;
  };
  const validity_case cases[] = {
      {{}, 0, "kxpcm: AES3 status: V 0 (valid) in every subframe; channel status authored"},
      {{"--validity", "0"}, 0, "kxpcm: AES3 status: V 0 (valid) in every subframe; channel status authored"},
      {{"--validity", "1"},
       1,
       "kxpcm: AES3 status: V 1 (not valid) in every subframe, as the encoder marks it; "
       "channel status authored"},
      {{"--validity", "1", "--channel-status", "library"},
       1,
       "kxpcm: AES3 status: V 1 (not valid) in every subframe, as the encoder marks it; channel status as the "
       "encoder writes it"},
  };
  std::optional<std::string> decoded;
  for (const validity_case &c : cases) {
    std::string name;
    for (const std::string &o : c.options) name += o + " ";
    SCOPED_TRACE(name);
    std::vector<std::string> a = {path("in.wav"), "-o", path("a.302m"), "--bits", "24", "--fps", "25"};
    a.insert(a.end(), c.options.begin(), c.options.end());
    std::vector<std::string> indexed = a;
    indexed.insert(indexed.end(), {"--index", path("i.json")});
    const run_result e = encode(indexed);
    ASSERT_EQ(e.status, 0) << e.err;
    EXPECT_TRUE(contains(e.err, c.summary)) << e.err;
    // The index's rows are the frames as written: each where the one
    // before ends, the last at the end of the file.
    const std::vector<uint8_t> rows_text = read_file(path("i.json"));
    const json rows = json::parse(rows_text.begin(), rows_text.end());
    uint64_t offset = 0;
    for (const json &row : rows) {
      EXPECT_EQ(row["offset"], offset);
      offset += row["bytes"].get<uint64_t>();
    }
    EXPECT_EQ(offset, read_file(path("a.302m")).size());
    const run_result r = run_tool({"verify", path("a.302m"), "--strict", "--json"});
    EXPECT_EQ(r.status, 0) << r.out;
    const json v = stream_of(r);
    EXPECT_EQ(v["notes"], 0) << v.dump(1);
    EXPECT_EQ(v["clean"], true);
    EXPECT_EQ(v["validity"][c.v == 0 ? "v1" : "v0"], 0);
    EXPECT_EQ(v["validity"][c.v == 0 ? "v0" : "v1"], 2 * v["sample_periods"].get<uint64_t>());
    if (c.v == 1 && c.options.size() == 4) {
      const kxtest::encoded want = library_output(0, PCM_TYPE_AES3_302M, PCM_BITS_24, 2, 3, 48000, false,
                                                  library_input(samples, 2, 24, 2, PCM_BITS_24, false));
      EXPECT_TRUE(read_file(path("a.302m")) == want.bytes) << "not the encoder's bytes";
    }
    // FFmpeg decodes the same samples from each, in MPEG-TS.
    a[2] = path("a.ts");
    ASSERT_EQ(encode(a).status, 0);
    const std::optional<std::string> pcm =
        capture("ffmpeg -nostdin -v error -i '" + path("a.ts") + "' -map 0:a -f s24le -");
    ASSERT_TRUE(pcm.has_value() && !pcm->empty());
    if (decoded) {
      EXPECT_TRUE(*pcm == *decoded) << "FFmpeg's decode changed with the status bits";
    }
    decoded = pcm;
  }
  // --json says it too; formats without AES3 status say nothing.
  const json j = json_of(encode({path("in.wav"), "-o", path("a.302m"), "--json"}));
  EXPECT_TRUE(j["summary"]["aes3_status"].get<std::string>().starts_with("V 0 (valid) in every subframe; channel "
                                                                         "status authored: professional, 48000 Hz"))
      << j.dump(1);
  EXPECT_TRUE(json_of(encode({path("in.wav"), "-o", path("a.hdmv"), "--json"}))["summary"]["aes3_status"].is_null());
}

// ------------------------------------------------------- channel status

struct channel_expect {
  bool linear_pcm;
  unsigned word_bits;
  const char *mode;
  unsigned number; // multichannel: the channel's number, else 0
};

struct status_case {
  const char *name;
  std::string output;
  std::vector<std::string> options;
  unsigned in_channels, in_bits;
  std::vector<channel_expect> channels;
  const char *alignment = "not indicated";
  uint32_t time_of_day = 0;
};

// Each channel's block as verify reads it back: audio or data, the word
// length in use, the channel mode, the alignment level, the time of day,
// the CRCC; and nothing in it contradicts the content.
TEST_F(Delivery, ChannelStatusStatesWhatTheStreamCarries) {
  write_sound_file(path("s16.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000, 2, 16, make_samples(9600, 2, 16, 1));
  write_sound_file(path("q24.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_24, 48000, 4, 24, make_samples(9600, 4, 24, 2));
  write_sound_file(path("de.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_24, 48000, 8, 24, plan_with_dolby_e());
  const channel_expect st16{true, 16, "stereophonic", 0};
  const auto multi = [](unsigned n, bool pcm = true, unsigned bits = 24) {
    return channel_expect{pcm, bits, "multichannel", n};
  };
  const status_case cases[] = {
      {"stereo 16 bits in 24", "a.302m", {"--bits", "24"}, 2, 16, {st16, st16}},
      {"stereo in MPEG-TS", "a.ts", {"--bits", "24"}, 2, 16, {st16, st16}},
      {"four channels of 331M with alignment and time of day",
       "a.331m",
       {"--fps", "25", "--alignment-level", "rp155", "--time-offset", "3600"},
       4,
       24,
       {multi(1), multi(2), multi(3), multi(4)},
       "SMPTE RP155 (-20 dBFS)",
       3600u * 48000u},
      {"Dolby E pair in 302M",
       "de.302m",
       {"--bits", "24", "--fps", "25"},
       8,
       24,
       {multi(1),
        multi(2),
        {false, 20, "two-channel", 0},
        {false, 20, "two-channel", 0},
        multi(5),
        multi(6),
        multi(7),
        multi(8)}},
      {"Dolby E pair in 331M",
       "de.331m",
       {"--fps", "25", "--alignment-level", "r68"},
       8,
       24,
       {multi(1),
        multi(2),
        {false, 20, "two-channel", 0},
        {false, 20, "two-channel", 0},
        multi(5),
        multi(6),
        multi(7),
        multi(8)},
       "EBU R68 (-18.06 dBFS)"},
  };
  for (const status_case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string in = c.in_channels == 2 ? "s16.wav" : c.in_channels == 4 ? "q24.wav" : "de.wav";
    std::vector<std::string> a = {path(in), "-o", path(c.output)};
    a.insert(a.end(), c.options.begin(), c.options.end());
    const run_result e = encode(a);
    ASSERT_EQ(e.status, 0) << e.err;
    const run_result r = run_tool({"verify", path(c.output), "--json", "--strict"});
    EXPECT_EQ(r.status, 0) << r.out;
    const json v = stream_of(r);
    EXPECT_EQ(v["violations"], 0) << v["listed"].dump(1);
    EXPECT_EQ(v["notes"], 0) << v["listed_notes"].dump(1);
    const json &sc = v["status_channels"];
    ASSERT_EQ(sc.size(), c.channels.size()) << v.dump(1);
    for (size_t k = 0; k < c.channels.size(); ++k) {
      SCOPED_TRACE("channel " + std::to_string(k + 1));
      const channel_expect &x = c.channels[k];
      const json &b = sc[k]["first"];
      EXPECT_EQ(b["professional"], true);
      EXPECT_EQ(b["crc_ok"], true);
      EXPECT_EQ(b["linear_pcm"], x.linear_pcm);
      EXPECT_EQ(b["word_bits"], x.word_bits);
      EXPECT_EQ(b["channel_mode"], x.mode);
      if (x.number != 0) {
        EXPECT_EQ(b["channel_number"], x.number);
      }
      EXPECT_EQ(b["sample_rate"], 48000);
      EXPECT_EQ(b["alignment"], x.linear_pcm ? c.alignment : "not indicated"); // a level is the audio's
      EXPECT_EQ(b["time_of_day"], c.time_of_day);
      EXPECT_EQ(sc[k]["contradictions"], json::array());
      EXPECT_EQ(sc[k]["crc_errors"], 0);
      EXPECT_EQ(sc[k]["changes"], 0);
    }
  }
  // The summary and verify's text say it too.
  const run_result e = encode({path("de.wav"), "-o", path("de.302m"), "--bits", "24", "--fps", "25"});
  EXPECT_TRUE(contains(e.err, "channels 1 to 2 audio, 24-bit words; channels 3 to 4 non-audio (SMPTE 337M data), "
                              "20-bit words; channels 5 to 8 audio, 24-bit words"))
      << e.err;
  const run_result t = run_tool({"verify", path("de.302m")});
  EXPECT_TRUE(contains(t.out, "channel status: channels 1 to 2 audio, 24-bit words (at most 24), 48000 Hz; channels "
                              "3 to 4 non-audio, 20-bit words (at most 20), 48000 Hz; channels 5 to 8 audio"))
      << t.out;
}

// A block that contradicts the content is a violation of verify's: data
// flagged over PCM (--data-pair on audio), and the encoder's own 331M block,
// linear PCM, over Dolby E.
TEST_F(Delivery, ContradictionsOfTheContentAreReported) {
  write_sound_file(path("q24.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_24, 48000, 4, 24, make_samples(9600, 4, 24, 2));
  write_sound_file(path("de.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_24, 48000, 8, 24, plan_with_dolby_e());
  struct contradiction_case {
    std::vector<std::string> encode;
    std::vector<std::string> texts;
  };
  const contradiction_case cases[] = {
      {{path("q24.wav"), "-o", path("x.302m"), "--data-pair", "2", "--fps", "25"},
       {"channel 3's channel status says non-audio, but its samples are PCM (no SMPTE 337M data found)",
        "channel 4's channel status says non-audio, but its samples are PCM (no SMPTE 337M data found)"}},
      {{path("q24.wav"), "-o", path("x.331m"), "--data-pair", "1", "--fps", "25"},
       {"channel 1's channel status says non-audio, but its samples are PCM (no SMPTE 337M data found)",
        "channel 2's channel status says non-audio, but its samples are PCM (no SMPTE 337M data found)"}},
      {{path("de.wav"), "-o", path("x.331m"), "--channel-status", "library", "--fps", "25"},
       {"channel 3's channel status says linear PCM, but its samples carry SMPTE 337M data (Dolby E)",
        "channel 4's channel status says linear PCM, but its samples carry SMPTE 337M data (Dolby E)"}},
  };
  for (const contradiction_case &c : cases) {
    SCOPED_TRACE(c.encode[2] + " " + c.encode[3]);
    ASSERT_EQ(encode(c.encode).status, 0);
    const run_result t = run_tool({"verify", c.encode[2]});
    EXPECT_EQ(t.status, 1) << t.out;
    EXPECT_TRUE(contains(t.out, std::to_string(c.texts.size()) + " violations (channel_status " +
                                    std::to_string(c.texts.size()) + ")"))
        << t.out;
    for (const std::string &text : c.texts)
      EXPECT_TRUE(contains(t.out, "  stream, byte 0: channel_status: " + text + "\n")) << text << "\n" << t.out;
    const json v = stream_of(run_tool({"verify", c.encode[2], "--json"}));
    EXPECT_EQ(v["by_check"], json({{"channel_status", c.texts.size()}}));
  }
}

// Data that begins long after the start (past what is scanned before the
// first frame goes out) cannot flag the blocks already written: encode
// warns and names --data-pair, verify finds the contradiction, and with
// --data-pair the stream is clean.
TEST_F(Delivery, DataThatBeginsLateIsWarnedOfAndFlaggedOnRequest) {
  const size_t periods = 6 * 48000, first = 5 * 48000;
  std::vector<int32_t> s = make_samples(periods, 2, 24, 4);
  for (size_t p = 0; p < periods; ++p)
    if (p >= first - 1920) s[2 * p] = s[2 * p + 1] = 0;
  std::mt19937 rng(2);
  for (size_t at = first; at + 1920 <= periods; at += 1920) put_dolby_e(s, 2, 0, at, rng);
  write_sound_file(path("late.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_24, 48000, 2, 24, s);
  const run_result e = encode({path("late.wav"), "-o", path("a.302m"), "--fps", "25"});
  ASSERT_EQ(e.status, 0) << e.err;
  EXPECT_TRUE(contains(e.err, "kxpcm: warning: SMPTE 337M data in channels 1 and 2 (Dolby E) begins after the channel "
                              "status went out as audio; --data-pair 1 flags it non-audio from the start"))
      << e.err;
  const run_result v = run_tool({"verify", path("a.302m")});
  EXPECT_EQ(v.status, 1);
  EXPECT_TRUE(contains(v.out, "channel 1's channel status says linear PCM, but its samples carry SMPTE 337M data "
                              "(Dolby E)"))
      << v.out;
  const run_result f = encode({path("late.wav"), "-o", path("a.302m"), "--fps", "25", "--data-pair", "1"});
  ASSERT_EQ(f.status, 0) << f.err;
  EXPECT_FALSE(contains(f.err, "begins after")) << f.err;
  EXPECT_EQ(run_tool({"verify", path("a.302m"), "-q"}).status, 0);
}

// --------------------------------------------------------- TS services

struct service_case {
  const char *name;
  std::string output;
  std::vector<std::string> options;
  int program, pmt_pid, pid;
  const char *service_name, *provider, *language; // nullptr: none
};

// What the PAT, PMT and SDT say, as ffprobe and verify read them back;
// the provider is ours unless given, never another program's.
TEST_F(Delivery, ServiceFieldsReadBackByFfprobeAndVerify) {
  const service_case cases[] = {
      {"defaults", "a.ts", {}, 1, 0x1000, 0x100, "Service01", "kxpcm", nullptr},
      {"every field",
       "a.ts",
       {"--service-name", "Channel 4 Audio", "--service-provider", "Playout", "--program-number", "7", "--pid", "0x200",
        "--pmt-pid", "0768", "--language", "eng"},
       7,
       0x300,
       0x200,
       "Channel 4 Audio",
       "Playout",
       "eng"},
      {"M2TS",
       "a.m2ts",
       {"--service-name", "Feature", "--language", "fra", "--program-number", "2"},
       2,
       0x100,
       0x1100,
       "Feature",
       "kxpcm",
       "fra"},
  };
  for (const service_case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> a = {"--tone", "0.5", "-o", path(c.output), "-q"};
    a.insert(a.end(), c.options.begin(), c.options.end());
    const run_result e = encode(a);
    ASSERT_EQ(e.status, 0) << e.err;
    const json p = json::parse(capture_text("ffprobe -v error -show_programs -of json '" + path(c.output) + "'"));
    ASSERT_EQ(p["programs"].size(), 1u) << p.dump(1);
    const json &pg = p["programs"][0];
    EXPECT_EQ(pg["program_num"], c.program);
    EXPECT_EQ(pg["pmt_pid"], c.pmt_pid);
    EXPECT_EQ(pg["tags"]["service_name"], c.service_name);
    EXPECT_EQ(pg["tags"]["service_provider"], c.provider);
    ASSERT_EQ(pg["streams"].size(), 1u);
    char id[16];
    std::snprintf(id, sizeof id, "0x%x", static_cast<unsigned>(c.pid));
    EXPECT_EQ(pg["streams"][0]["id"], id);
    if (c.language != nullptr) {
      EXPECT_EQ(pg["streams"][0]["tags"]["language"], c.language);
    } else {
      EXPECT_FALSE(pg["streams"][0].contains("tags") && pg["streams"][0]["tags"].contains("language"));
    }

    const run_result r = run_tool({"verify", path(c.output), "--json"});
    EXPECT_EQ(r.status, 0) << r.out;
    const json v = stream_of(r);
    EXPECT_EQ(v["id"], c.pid);
    EXPECT_EQ(v["service"]["program_number"], c.program);
    EXPECT_EQ(v["service"]["pmt_pid"], c.pmt_pid);
    EXPECT_EQ(v["service"]["name"], c.service_name);
    EXPECT_EQ(v["service"]["provider"], c.provider);
    EXPECT_EQ(v["service"]["language"], c.language != nullptr ? json(c.language) : json(nullptr));
    const run_result t = run_tool({"inspect", path(c.output)});
    char line[160];
    std::snprintf(line, sizeof line, "service: program %d (PMT PID 0x%X), \"%s\" from \"%s\"", c.program, c.pmt_pid,
                  c.service_name, c.provider);
    EXPECT_TRUE(contains(t.out, line)) << t.out;
  }
}

// Options that cannot be written are refused before anything is.
TEST_F(Delivery, RefusedOptionsNameTheFixAndWriteNothing) {
  struct refusal {
    std::string output;
    std::vector<std::string> options;
    const char *message;
  };
  const refusal cases[] = {
      {"a.ts", {"--pid", "16"}, "--pid 16 is outside 32 to 8190 (0x0020 to 0x1FFE)"},
      {"a.ts", {"--pmt-pid", "0x1FFF"}, "--pmt-pid 8191 is outside 32 to 8190"},
      {"a.ts", {"--pid", "0x300", "--pmt-pid", "768"}, "--pid and --pmt-pid name the same PID; give two"},
      {"a.ts", {"--pid", "ten"}, "bad --pid 'ten': give a number"},
      {"a.ts", {"--program-number", "0"}, "--program-number 0 is outside 1 to 65535"},
      {"a.ts", {"--program-number", "70000"}, "--program-number 70000 is outside 1 to 65535"},
      {"a.ts", {"--pmt-pid", "0x"}, "bad --pmt-pid '0x'"},
      {"a.ts", {"--pid", "-5"}, "bad --pid '-5'"},
      {"a.ts", {"--language", "english"}, "--language 'english' is no ISO 639-2 code"},
      {"a.ts", {"--service-name", "caf\xc3\xa9"}, "--service-name holds a character other than printable ASCII"},
      {"a.m2ts", {"--pmt-pid", "0x300"}, "--pmt-pid: M2TS carries its PMT on PID 0x0100"},
      {"a.302m", {"--service-name", "News"}, "apply to MPEG-TS and M2TS"},
      {"a.331m", {"--validity", "0"}, "--validity applies to SMPTE 302M only"},
      {"a.302m", {"--validity", "2"}, "bad --validity '2': give 0 (valid) or 1 (not valid)"},
      {"a.hdmv", {"--channel-status", "library"}, "apply to SMPTE 302M and 331M only"},
      {"a.302m", {"--channel-status", "none"}, "bad --channel-status 'none': give authored or library"},
      {"a.302m", {"--data-pair", "2"}, "--data-pair 2: the stream has 1 pair of channels (1 to 1)"},
      {"a.302m", {"--alignment-level", "-18"}, "bad --alignment-level '-18'"},
  };
  for (const refusal &c : cases) {
    SCOPED_TRACE(c.message);
    std::vector<std::string> a = {"--tone", "0.2", "-o", path(c.output)};
    a.insert(a.end(), c.options.begin(), c.options.end());
    const run_result r = encode(a);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_TRUE(contains(r.err, c.message)) << r.err;
    EXPECT_EQ(entries(), std::vector<std::string>{}) << "nothing is written";
  }
}

} // namespace
} // namespace kxpcm_test
