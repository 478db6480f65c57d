// The transport timing of kxpcm's containers, read back here from the
// bytes without libavformat: MPEG-TS and M2TS through their PAT and PMT to
// the audio PID and the PCR PID, arrival times between PCRs by the byte
// position; program streams pack by pack, arrival times from the SCR and
// the pack header's mux rate. For each container at 2 and 8 channels, 25
// and 29.97 fps, with and without --time-offset: every audio PES has
// arrived by its presentation time, the clock's lead is within
// --mux-delay, the first presentation time is --time-offset (or the lead)
// exactly, and so is ffprobe's start time; M2TS arrival time stamps rise
// by the packet time at the mux rate the summary states; DVD packs are
// 2048 bytes, each LPCM private header counting the audio frames that
// begin in its packet and pointing at the first. And kxpcm verify's own
// timing check on the files ffmpeg writes.
//
// Skipped, with the reason, where ffmpeg or ffprobe is not on the PATH.
#include <cmath>
#include <cstdio>
#include <optional>

#include <nlohmann/json.hpp>
#include <sndfile.h>

#include "tool_runner.h"

namespace kxpcm_test {
namespace {

using bytes = std::vector<uint8_t>;
using json = nlohmann::json;

constexpr int64_t kHz27 = 27000000;

std::string start_time(const std::string &file) {
  const std::optional<std::string> out =
      capture("ffprobe -v error -select_streams a -show_entries stream=start_time -of csv=p=0 '" + file + "'");
  if (!out) return "";
  std::string s = *out;
  return s.substr(0, s.find_first_of(",\n")); // the stream's, as a program's member and again on its own
}

// A PES of the audio stream and the arrival times (27 MHz) of its first
// and last bytes.
struct pes {
  size_t first_packet = 0, last_packet = 0;
  size_t first_byte = 0; // offset in the file
  double first_arrival = 0, last_arrival = 0;
  int64_t pts = 0; // 27 MHz
};

int64_t pts_of(const uint8_t *p) { // the 5 bytes of a PES header's PTS, to 27 MHz
  return (int64_t{p[0] >> 1 & 7} << 30 | int64_t{p[1]} << 22 | int64_t{p[2] >> 1} << 15 | int64_t{p[3]} << 7 |
          int64_t{p[4] >> 1}) *
         300;
}

// ------------------------------------------------------------ TS, M2TS

struct ts_read {
  std::string error; // empty when read
  std::vector<pes> audio;
  std::vector<uint32_t> stamps;                   // M2TS arrival time stamps, one a packet
  std::vector<std::pair<double, int64_t>> clocks; // byte offset of a PCR, its value
};

// A reading that failed, and why.
template <class T> T fault(const std::string &why) {
  T r;
  r.error = why;
  return r;
}

// Arrival time of byte `at` between the PCRs around it.
double arrival(const std::vector<std::pair<double, int64_t>> &clocks, double at) {
  size_t k = 1;
  while (k + 1 < clocks.size() && clocks[k].first < at) ++k;
  const auto &a = clocks[k - 1], &b = clocks[k];
  return static_cast<double>(a.second) +
         static_cast<double>(b.second - a.second) * (at - a.first) / (b.first - a.first);
}

ts_read read_ts(const bytes &file, bool m2ts) {
  ts_read r;
  const size_t size = m2ts ? 192 : 188, head = m2ts ? 4 : 0;
  if (file.size() % size != 0) return fault<ts_read>("not a whole number of packets");
  int pmt_pid = -1, pcr_pid = -1, audio_pid = -1;
  struct open_pes {
    pes p;
    bool open = false;
  } cur;
  std::vector<std::pair<pes, std::pair<double, double>>> spans; // PES, byte offsets of first and last bytes
  for (size_t i = 0; i * size < file.size(); ++i) {
    const uint8_t *q = file.data() + i * size;
    if (m2ts)
      r.stamps.push_back((uint32_t{q[0]} << 24 | uint32_t{q[1]} << 16 | uint32_t{q[2]} << 8 | q[3]) & 0x3FFFFFFF);
    const uint8_t *p = q + head;
    if (p[0] != 0x47) return fault<ts_read>("no sync byte in packet " + std::to_string(i));
    const int pid = (p[1] & 0x1F) << 8 | p[2];
    const bool start = (p[1] & 0x40) != 0;
    size_t at = 4;
    if ((p[3] & 0x20) != 0) {
      if (p[4] >= 7 && (p[5] & 0x10) != 0 && pid == pcr_pid) {
        const int64_t base =
            int64_t{p[6]} << 25 | int64_t{p[7]} << 17 | int64_t{p[8]} << 9 | int64_t{p[9]} << 1 | int64_t{p[10] >> 7};
        r.clocks.emplace_back(static_cast<double>(i * size + head + 10), base * 300 + ((p[10] & 1) << 8 | p[11]));
      }
      at = 5 + p[4];
    }
    if ((p[3] & 0x10) == 0 || at >= 188) continue;
    const uint8_t *d = p + at;
    const size_t n = 188 - at;
    if (pid == 0 && start && n > 13) { // PAT: the first program's PMT
      const uint8_t *t = d + 1 + d[0];
      pmt_pid = (t[10] & 0x1F) << 8 | t[11];
    } else if (pid == pmt_pid && start && n > 17) { // PMT: the PCR PID and the first stream
      const uint8_t *t = d + 1 + d[0];
      pcr_pid = (t[8] & 0x1F) << 8 | t[9];
      const size_t info = (t[10] & 0x0F) << 8 | t[11];
      const uint8_t *es = t + 12 + info;
      audio_pid = (es[1] & 0x1F) << 8 | es[2];
    } else if (pid == audio_pid) {
      if (start) {
        if (cur.open) spans.push_back({cur.p, {0, 0}});
        if (!(d[0] == 0 && d[1] == 0 && d[2] == 1) || (d[7] & 0x80) == 0)
          return fault<ts_read>("an audio PES without a PTS at packet " + std::to_string(i));
        cur = {};
        cur.open = true;
        cur.p.first_packet = cur.p.last_packet = i;
        cur.p.first_byte = i * size + head + at;
        cur.p.pts = pts_of(d + 9);
      } else if (cur.open) {
        cur.p.last_packet = i;
      }
    }
  }
  if (cur.open) spans.push_back({cur.p, {0, 0}});
  if (r.clocks.size() < 2) return fault<ts_read>("fewer than two PCRs");
  for (auto &[p, unused] : spans) {
    p.first_arrival = arrival(r.clocks, static_cast<double>(p.first_byte));
    p.last_arrival = arrival(r.clocks, static_cast<double>((p.last_packet + 1) * size - 1));
    r.audio.push_back(p);
  }
  return r;
}

// ------------------------------------------------------- program stream

struct ps_read {
  std::string error;
  std::vector<pes> audio;
  size_t packs = 0;
  std::vector<std::string> faults; // of the packs: size, SCR, LPCM header
};

// DVD LPCM at `frame_bytes` bytes an audio frame (1/600 s).
ps_read read_ps(const bytes &file, size_t frame_bytes) {
  ps_read r;
  if (file.size() % 2048 != 0) return fault<ps_read>("not a whole number of 2048-byte packs");
  uint64_t samples = 0; // bytes of samples before the pack
  int64_t last_scr = -1;
  for (size_t k = 0; k * 2048 < file.size(); ++k) {
    const uint8_t *p = file.data() + k * 2048;
    const std::string at = "pack " + std::to_string(k) + ": ";
    if (!(p[0] == 0 && p[1] == 0 && p[2] == 1 && p[3] == 0xBA) || (p[4] & 0xC0) != 0x40)
      return fault<ps_read>("no MPEG-2 pack header at pack " + std::to_string(k));
    const int64_t base = int64_t{p[4] >> 3 & 7} << 30 | int64_t{p[4] & 3} << 28 | int64_t{p[5]} << 20 |
                         int64_t{p[6] >> 3} << 15 | int64_t{p[6] & 3} << 13 | int64_t{p[7]} << 5 | int64_t{p[8] >> 3};
    const int64_t scr = base * 300 + ((p[8] & 3) << 7 | p[9] >> 1);
    const int64_t rate = (int64_t{p[10]} << 14 | int64_t{p[11]} << 6 | int64_t{p[12] >> 2}) * 50; // bytes/s
    if (rate == 0) return fault<ps_read>(at + "mux rate 0");
    const double pack_time = 2048.0 * kHz27 / static_cast<double>(rate);
    if (last_scr >= 0 && static_cast<double>(scr - last_scr) < pack_time)
      r.faults.push_back(at + "the SCR advances " + std::to_string(scr - last_scr) + " ticks, the pack takes " +
                         std::to_string(pack_time));
    last_scr = scr;
    size_t i = 14 + (p[13] & 7);
    while (i + 6 <= 2048) {
      if (!(p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1))
        return fault<ps_read>(at + "no start code at " + std::to_string(i));
      const size_t end = i + 6 + (size_t{p[i + 4]} << 8 | p[i + 5]);
      if (end > 2048) return fault<ps_read>(at + "a packet runs past the pack");
      if (p[i + 3] == 0xBD) {
        const size_t sub = i + 9 + p[i + 8];
        const size_t n = end - (sub + 7);
        // Frames that begin in the packet, and the first's offset.
        const uint64_t first = (samples + frame_bytes - 1) / frame_bytes * frame_bytes;
        const unsigned frames =
            first < samples + n ? static_cast<unsigned>((samples + n - 1 - first) / frame_bytes + 1) : 0;
        const unsigned pointer = frames > 0 ? static_cast<unsigned>(first - samples + 4) : 0;
        if (p[sub + 1] != frames || (p[sub + 2] << 8 | p[sub + 3]) != static_cast<int>(pointer))
          r.faults.push_back(at + "LPCM header: " + std::to_string(p[sub + 1]) + " frames, pointer " +
                             std::to_string(p[sub + 2] << 8 | p[sub + 3]) + "; the packet begins " +
                             std::to_string(frames) + " frames, the first at pointer " + std::to_string(pointer));
        if ((p[i + 7] & 0x80) != 0) {
          pes e;
          e.first_packet = e.last_packet = k;
          e.pts = pts_of(p + i + 9);
          e.first_arrival = static_cast<double>(scr) + static_cast<double>(i) * kHz27 / static_cast<double>(rate);
          e.last_arrival = static_cast<double>(scr) + static_cast<double>(end - 1) * kHz27 / static_cast<double>(rate);
          // The PTS is the first frame's that begins in the packet.
          if (frames > 0 && r.audio.size() > 0 &&
              e.pts - r.audio[0].pts != static_cast<int64_t>(first / frame_bytes) * 45000)
            r.faults.push_back(at + "PTS " + std::to_string(e.pts) + " is not frame " +
                               std::to_string(first / frame_bytes) + "'s");
          r.audio.push_back(e);
        }
        samples += n;
      }
      i = end;
    }
    ++r.packs;
  }
  return r;
}

// --------------------------------------------------------------- cases

struct timing_case {
  std::string name, ext, format;
  unsigned channels;
  std::string fps;
  bool offset; // --time-offset 7.5, else none
};
void PrintTo(const timing_case &c, std::ostream *os) { *os << c.name; }

std::vector<timing_case> timing_cases() {
  std::vector<timing_case> out;
  for (const auto &[ext, format] : {std::pair{"ts", "302m"}, {"m2ts", "hdmv"}, {"vob", "dvd"}})
    for (unsigned ch : {2u, 8u})
      for (const char *fps : {"25", "29.97"})
        for (bool offset : {false, true})
          out.push_back({std::string(ext) + "_" + std::to_string(ch) + "ch_" + (fps[1] == '5' ? "25" : "2997") +
                             (offset ? "_offset" : ""),
                         ext, format, ch, fps, offset});
  return out;
}

class TransportTiming : public tool_test {
protected:
  void SetUp() override {
    tool_test::SetUp();
    for (const char *p : {"ffmpeg", "ffprobe"})
      if (!have_program(p)) GTEST_SKIP() << p << " is not on the PATH: FFmpeg's tools are the independent peer here";
  }
  // 0.3 s of 16-bit samples.
  void input(unsigned channels) {
    write_sound_file(path("in.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000, channels, 16,
                     make_samples(14400, channels, 16, 5));
  }
};

class TimingCases : public TransportTiming, public ::testing::WithParamInterface<timing_case> {};

// The mux rate the summary states.
int64_t stated_rate(const std::string &err) {
  const size_t at = err.find("(--mux-rate ");
  return at == std::string::npos ? 0 : std::stoll(err.substr(at + 12));
}

// Each M2TS arrival stamp is the last plus the time of a 188-byte packet
// at the rate, to the tick, modulo 2^30.
::testing::AssertionResult stamps_rise(const ts_read &r, int64_t rate) {
  if (rate <= 0) return ::testing::AssertionFailure() << "no rate stated";
  const double step = 188.0 * 8 * kHz27 / static_cast<double>(rate);
  for (size_t k = 1; k < r.stamps.size(); ++k) {
    const uint32_t d = (r.stamps[k] - r.stamps[k - 1]) & 0x3FFFFFFF;
    if (d != static_cast<uint32_t>(std::floor(step)) && d != static_cast<uint32_t>(std::ceil(step)))
      return ::testing::AssertionFailure() << "packet " << k << ": the stamp rises by " << d << ", not " << step;
  }
  return ::testing::AssertionSuccess();
}

TEST_P(TimingCases, EveryPesArrivesInTimeFromTheStatedStart) {
  const timing_case &c = GetParam();
  input(c.channels);
  const std::string out = path("out." + c.ext);
  std::vector<std::string> args = {"encode",   path("in.wav"), "-o",         out,
                                   "--format", c.format,       "--channels", std::to_string(c.channels),
                                   "--fps",    c.fps};
  if (c.offset) args.insert(args.end(), {"--time-offset", "7.5"});
  const run_result e = run_tool(args);
  ASSERT_EQ(e.status, 0) << e.err;
  const int64_t start = c.offset ? 7 * kHz27 + kHz27 / 2 : 18900000; // else the lead, 0.7 s
  EXPECT_EQ(contains(e.err, "the stream starts at 0.700 s: the system clock leads") && contains(e.err, "(--mux-delay)"),
            !c.offset)
      << e.err;
  EXPECT_TRUE(contains(e.err, "lead 0.700 s (--mux-delay)")) << e.err;
  EXPECT_EQ(start_time(out), c.offset ? "7.500000" : "0.700000");

  const bytes file = read_file(out);
  std::vector<pes> audio;
  if (c.ext == "vob") {
    const size_t frame_bytes = 80 * c.channels * 2;
    const ps_read r = read_ps(file, frame_bytes);
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.faults, std::vector<std::string>{});
    EXPECT_EQ(r.packs * 2048, file.size());
    audio = r.audio;
  } else {
    const ts_read r = read_ts(file, c.ext == "m2ts");
    ASSERT_EQ(r.error, "");
    audio = r.audio;
    if (c.ext == "m2ts") {
      EXPECT_TRUE(stamps_rise(r, stated_rate(e.err))) << e.err;
    } else {
      // MPEG-TS is constant-rate by default too, so that its PCRs come
      // every 40 ms at most at every frame rate.
      EXPECT_TRUE(contains(e.err, "constant rate")) << e.err;
      EXPECT_GT(stated_rate(e.err), 0) << e.err;
    }
  }
  ASSERT_FALSE(audio.empty());
  EXPECT_EQ(audio[0].pts, start) << "the first presentation time";
  double least_margin = 1e18, most_lead = 0;
  size_t late = 0;
  for (const pes &p : audio) {
    const double margin = static_cast<double>(p.pts) - p.last_arrival;
    const double lead = static_cast<double>(p.pts) - p.first_arrival;
    least_margin = std::min(least_margin, margin);
    most_lead = std::max(most_lead, lead);
    if (margin < 0) ++late;
    EXPECT_LE(lead, 18900000.0 + 1) << "packet " << p.first_packet;
  }
  EXPECT_EQ(late, 0u) << "least margin " << least_margin / kHz27 << " s";
  EXPECT_GT(most_lead, 0.6 * kHz27) << "the lead is used";

  // verify's own check agrees, strict: no finding of any check.
  const run_result v = run_tool({"verify", out, "--json", "--strict", "-q"});
  EXPECT_EQ(v.status, 0) << v.out;
  const json j = json::parse(v.out);
  EXPECT_EQ(j["verdict"], "clean") << v.out;
  EXPECT_EQ(j["transport"]["findings"], json::array()) << v.out;
  EXPECT_EQ(j["transport"]["pes"], audio.size()) << v.out;
}

INSTANTIATE_TEST_SUITE_P(Cases, TimingCases, ::testing::ValuesIn(timing_cases()),
                         [](const auto &info) { return info.param.name; });

// --mux-delay sets the lead and the start; --mux-rate makes MPEG-TS
// constant-rate: its PCRs then rise with the bytes at that rate.
TEST_F(TransportTiming, DelayAndRateAsGiven) {
  input(2);
  run_result e = run_tool({"encode", path("in.wav"), "-o", path("d.ts"), "--mux-delay", "0.25"});
  ASSERT_EQ(e.status, 0) << e.err;
  EXPECT_TRUE(contains(e.err, "the stream starts at 0.250 s")) << e.err;
  EXPECT_EQ(start_time(path("d.ts")), "0.250000");
  ts_read r = read_ts(read_file(path("d.ts")), false);
  ASSERT_EQ(r.error, "");
  for (const pes &p : r.audio) {
    EXPECT_LE(static_cast<double>(p.pts) - p.first_arrival, 0.25 * kHz27 + 1);
    EXPECT_LE(p.last_arrival, static_cast<double>(p.pts));
  }

  // A program stream's packs lead by no more either, though its muxer
  // sends the first ones back to back.
  e = run_tool({"encode", path("in.wav"), "-o", path("d.vob"), "--mux-delay", "0.05", "-q"});
  ASSERT_EQ(e.status, 0) << e.err;
  EXPECT_EQ(start_time(path("d.vob")), "0.050000");
  const ps_read ps = read_ps(read_file(path("d.vob")), 320);
  ASSERT_EQ(ps.error, "");
  EXPECT_EQ(ps.faults, std::vector<std::string>{});
  ASSERT_FALSE(ps.audio.empty());
  for (const pes &p : ps.audio) {
    EXPECT_LE(static_cast<double>(p.pts) - p.first_arrival, 0.05 * kHz27 + 1) << "pack " << p.first_packet;
    EXPECT_LE(p.last_arrival, static_cast<double>(p.pts)) << "pack " << p.first_packet;
  }

  e = run_tool({"encode", path("in.wav"), "-o", path("c.ts"), "--mux-rate", "3000000", "--time-offset", "3600"});
  ASSERT_EQ(e.status, 0) << e.err;
  EXPECT_TRUE(contains(e.err, "MPEG-TS: lead 0.700 s (--mux-delay), 3.000 Mbit/s constant rate (--mux-rate 3000000)"))
      << e.err;
  EXPECT_EQ(start_time(path("c.ts")), "3600.000000");
  r = read_ts(read_file(path("c.ts")), false);
  ASSERT_EQ(r.error, "");
  for (size_t k = 1; k < r.clocks.size(); ++k) {
    const double want = (r.clocks[k].first - r.clocks[k - 1].first) * 8 * kHz27 / 3e6;
    EXPECT_NEAR(static_cast<double>(r.clocks[k].second - r.clocks[k - 1].second), want, 2) << k;
  }
  for (const pes &p : r.audio) EXPECT_LE(p.last_arrival, static_cast<double>(p.pts));

  // M2TS stamps through their wrap at 2^30 ticks (39.768 s), at a rate
  // given: the clock runs from 39.6 s.
  e = run_tool({"encode", path("in.wav"), "-o", path("w.m2ts"), "--time-offset", "40.3", "--mux-rate", "5000000"});
  ASSERT_EQ(e.status, 0) << e.err;
  r = read_ts(read_file(path("w.m2ts")), true);
  ASSERT_EQ(r.error, "");
  ASSERT_GE(r.stamps.size(), 2u);
  EXPECT_LT(r.stamps.back(), r.stamps.front()) << "the stamps wrapped";
  EXPECT_TRUE(stamps_rise(r, 5000000));
}

struct refusal {
  const char *name;
  std::vector<std::string> args;
  const char *message;
};
void PrintTo(const refusal &c, std::ostream *os) { *os << c.name; }

const refusal refusals[] = {
    {"delay_zero", {"-o", "@x.ts", "--mux-delay", "0"}, "bad --mux-delay: give seconds above 0 and at most 1.000"},
    {"delay_past_bound", {"-o", "@x.m2ts", "--mux-delay", "1.5"}, "bad --mux-delay: give seconds above 0 and at most"},
    {"delay_nan", {"-o", "@x.vob", "--mux-delay", "nan"}, "bad --mux-delay"},
    {"delay_below_a_frame",
     {"-o", "@x.ts", "--mux-delay", "0.05"},
     "bad --mux-delay 0.050: each PES of this stream needs a lead of at least"},
    {"rate_too_low", {"-o", "@x.m2ts", "--mux-rate", "1000000"}, "bad --mux-rate 1000000: M2TS needs at least"},
    {"rate_negative", {"-o", "@x.ts", "--mux-rate", "-5"}, "bad --mux-rate -5"},
    {"rate_past_the_muxer",
     {"-o", "@x.ts", "--mux-rate", "2147483648"},
     "bad --mux-rate 2147483648: give at most 2147483647"},
    {"rate_past_the_pack_header",
     {"-o", "@x.vob", "--mux-rate", "2000000000"},
     "a program stream's pack header holds up to 1677721200"},
    {"delay_without_container", {"-o", "@x.302m", "--mux-delay", "0.5"}, "--mux-delay goes with a container"},
    {"rate_without_container", {"-o", "@x.hdmv", "--mux-rate", "4000000"}, "--mux-rate goes with a container"},
};

class MuxRefusals : public TransportTiming, public ::testing::WithParamInterface<refusal> {};

TEST_P(MuxRefusals, NamedAndNothingWritten) {
  const refusal &c = GetParam();
  input(2);
  std::vector<std::string> args = {"encode", path("in.wav")};
  for (const std::string &a : c.args) args.push_back(a[0] == '@' ? path(a.substr(1)) : a);
  const run_result r = run_tool(args);
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_TRUE(contains(r.err, c.message)) << r.err;
  EXPECT_EQ(entries(), std::vector<std::string>{"in.wav"});
}

INSTANTIATE_TEST_SUITE_P(Cases, MuxRefusals, ::testing::ValuesIn(refusals),
                         [](const auto &info) { return std::string(info.param.name); });

// verify's timing check on ffmpeg's own files: its default M2TS has no
// rate, so its arrival stamps fall; with -muxrate they rise and the file
// is clean; an MPEG-TS muxed with no delay has its PES arrive late. Notes
// leave the exit status alone; --strict makes them violations.
struct foreign {
  const char *name, *file, *options, *check; // check: the first note's, or null for none
};
void PrintTo(const foreign &c, std::ostream *os) { *os << c.name; }

const foreign foreigns[] = {
    {"m2ts_default", "f.m2ts", "-c:a pcm_bluray", "arrival_stamps"},
    {"m2ts_muxrate", "f.m2ts", "-c:a pcm_bluray -muxrate 4000000", nullptr},
    {"ts_default", "f.ts", "-c:a s302m -strict -2", nullptr},
    {"ts_no_delay", "f.ts", "-c:a s302m -strict -2 -muxdelay 0", "late"},
    {"vob_default", "f.vob", "-c:a pcm_dvd", nullptr},
};

class FfmpegTiming : public TransportTiming, public ::testing::WithParamInterface<foreign> {};

TEST_P(FfmpegTiming, NotedAtThePacket) {
  const foreign &c = GetParam();
  input(2);
  ASSERT_TRUE(
      run_command("ffmpeg -nostdin -v error -y -i '" + path("in.wav") + "' " + c.options + " '" + path(c.file) + "'"));
  for (bool strict : {false, true}) {
    SCOPED_TRACE(strict ? "--strict" : "notes");
    std::vector<std::string> args = {"verify", path(c.file), "--json", "-q"};
    if (strict) args.push_back("--strict");
    const run_result v = run_tool(args);
    const json j = json::parse(v.out);
    const json &t = j["transport"];
    // The timing findings: notes, violations under --strict.
    json timing = json::array();
    for (const json &f : t["findings"])
      for (const char *k : {"late", "lead", "scr_rate", "arrival_stamps", "no_clock"})
        if (f["check"] == k) timing.push_back(f);
    if (c.check == nullptr) {
      EXPECT_EQ(timing, json::array()) << v.out;
      EXPECT_GT(t["pes"].get<int>(), 0) << v.out;
    } else {
      ASSERT_FALSE(timing.empty()) << v.out;
      EXPECT_EQ(timing[0]["check"], c.check) << v.out;
      EXPECT_GT(timing[0]["first_packet"].get<int>(), 0) << v.out;
      EXPECT_EQ(timing[0]["violation"], strict);
      EXPECT_EQ(t["notes"].get<uint64_t>() > 0, !strict) << v.out;
      if (strict) {
        EXPECT_EQ(j["clean"], false);
        EXPECT_EQ(j["verdict"], "failed");
      }
    }
    // ffmpeg's 302M keeps to other conventions than kxpcm's (V, F, its
    // packets' length), and its DVD LPCM private headers say 7 frames,
    // pointer 4 in every pack: violations under --strict, notes without.
    const bool ts = std::string(c.file) == "f.ts", vob = std::string(c.file) == "f.vob";
    EXPECT_EQ(v.status, strict && (ts || vob || c.check != nullptr) ? 1 : 0) << v.out;
  }
  const run_result text = run_tool({"verify", path(c.file)});
  if (c.check != nullptr) {
    EXPECT_TRUE(contains(text.out, std::string("container note: packet")) && contains(text.out, c.check)) << text.out;
  }
  // -q: no notes (the summary stays).
  const run_result quiet = run_tool({"verify", path(c.file), "-q"});
  EXPECT_FALSE(contains(quiet.out, "container note: ")) << quiet.out;
  EXPECT_FALSE(contains(quiet.out, " notes (")) << quiet.out;
  EXPECT_TRUE(contains(quiet.out, "transport: ")) << quiet.out;
}

INSTANTIATE_TEST_SUITE_P(Cases, FfmpegTiming, ::testing::ValuesIn(foreigns),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
} // namespace kxpcm_test
