// verify's one verdict, as users script on it: every kind of finding (the
// stream's rules, the container's transport, its timing under --strict, a
// delivery target) fails the text's last line, the document's "verdict",
// "clean" and "violations_by_kind", the page's verdict and the exit status
// together, and notes fail none of them. Then damage through verify as a
// user makes it (zeroed null packets, files joined with cat, packets of
// the audio's PID dropped, a PCR every 400 ms, an M2TS whose last packet
// lost its sync byte, a pack header zeroed or gone), each a violation with its
// TR 101 290 name at its packet, the rest of the file read. Last, a seeded
// sweep of deletions, insertions and repeats over kxpcm's and FFmpeg's
// containers and the bare formats: every copy whose decoded audio differs
// from the original's fails verify.
//
// The cases with FFmpeg's files are skipped, with the reason, where ffmpeg
// is not on the PATH.
#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <random>

#include <nlohmann/json.hpp>

#include "tool_runner.h"

namespace kxpcm_test {
namespace {

using bytes = std::vector<uint8_t>;
using json = nlohmann::json;

std::string last_line(const std::string &text) {
  std::string t = text;
  while (!t.empty() && t.back() == '\n') t.pop_back();
  const size_t at = t.rfind('\n');
  return at == std::string::npos ? t : t.substr(at + 1);
}

class Verdict : public tool_test {
public:
  // kxpcm encode -q -o NAME ARGS, or ffmpeg's file of a 2 s tone.
  std::string ours(const std::string &name, std::vector<std::string> args) {
    std::vector<std::string> a = {"encode", "-q", "-y", "-o", path(name)};
    a.insert(a.end(), args.begin(), args.end());
    const run_result r = run_tool(a);
    EXPECT_EQ(r.status, 0) << r.err;
    return path(name);
  }
  std::string ffmpegs(const std::string &name, const std::string &options) {
    EXPECT_TRUE(run_command("ffmpeg -nostdin -v error -y -f lavfi -i sine=frequency=997:duration=2:sample_rate=48000 "
                            "-ac 2 " +
                            options + " '" + path(name) + "'"));
    return path(name);
  }
};

// ------------------------------------------------------- TS packets

constexpr size_t kTs = 188;
constexpr unsigned kAudio = 0x100;      // kxpcm's and FFmpeg's audio PID in MPEG-TS
constexpr unsigned kHdmvAudio = 0x1100; // and in M2TS

struct ts_view {
  bytes &b;
  size_t size, head;
  ts_view(bytes &file, bool m2ts) : b(file), size(m2ts ? 192 : 188), head(m2ts ? 4 : 0) {}
  size_t count() const { return b.size() / size; }
  uint8_t *at(size_t i) const { return b.data() + i * size + head; }
  unsigned pid(size_t i) const { return (at(i)[1] & 0x1Fu) << 8 | at(i)[2]; }
  bool unit_start(size_t i) const { return (at(i)[1] & 0x40u) != 0; }
  bool has_pcr(size_t i) const { return (at(i)[3] & 0x20u) != 0 && at(i)[4] >= 7 && (at(i)[5] & 0x10u) != 0; }
  int64_t pcr(size_t i) const {
    const uint8_t *p = at(i);
    return (int64_t{p[6]} << 25 | int64_t{p[7]} << 17 | int64_t{p[8]} << 9 | int64_t{p[9]} << 1 | p[10] >> 7) * 300 +
           ((p[10] & 1) << 8 | p[11]);
  }
  void drop_pcr(size_t i) {
    at(i)[5] &= static_cast<uint8_t>(~0x10u);
    std::memset(at(i) + 6, 0xFF, 6);
  }
  void erase(size_t i) {
    b.erase(b.begin() + static_cast<std::ptrdiff_t>(i * size), b.begin() + static_cast<std::ptrdiff_t>((i + 1) * size));
  }
  // The first packet from i on that `is`; throws where there is none.
  size_t next(size_t i, const std::function<bool(size_t)> &is) const {
    while (i < count() && !is(i)) ++i;
    if (i >= count()) throw std::runtime_error("no such packet");
    return i;
  }
};

// ------------------------------------------------------ one verdict

struct verdict_case {
  const char *name;
  bool ffmpeg;
  // Makes the input and gives the options of verify.
  std::function<std::pair<std::string, std::vector<std::string>>(Verdict &)> make;
  std::map<std::string, bool> failing; // of "stream", "transport", "target": which fail
};
void PrintTo(const verdict_case &c, std::ostream *os) { *os << c.name; }

std::string zero_null_packets(Verdict &t, const std::string &file) {
  bytes b = read_file(file);
  ts_view v(b, false);
  const size_t i = v.next(v.count() / 2,
                          [&](size_t k) { return k + 2 < v.count() && v.pid(k) == 0x1FFF && v.pid(k + 1) == 0x1FFF; });
  std::memset(v.at(i), 0, 2 * kTs);
  write_file(t.path("zeroed.ts"), b);
  return t.path("zeroed.ts");
}

const verdict_case kVerdicts[] = {
    {"clean",
     false,
     [](Verdict &t) {
       return std::pair{t.ours("a.ts", {"--tone", "2"}), std::vector<std::string>{}};
     },
     {}},
    {"stream_cut",
     false,
     [](Verdict &t) {
       const bytes b = read_file(t.ours("a.302m", {"--tone", "2"}));
       write_file(t.path("cut.302m"), bytes(b.begin(), b.end() - 100));
       return std::pair{t.path("cut.302m"), std::vector<std::string>{}};
     },
     {{"stream", true}}},
    {"transport_only",
     false,
     [](Verdict &t) {
       return std::pair{zero_null_packets(t, t.ours("a.ts", {"--tone", "2"})), std::vector<std::string>{}};
     },
     {{"transport", true}}},
    {"target_only",
     false,
     [](Verdict &t) {
       return std::pair{t.ours("a.ts", {"--tone", "2"}), std::vector<std::string>{"--target", "-10"}};
     },
     {{"target", true}}},
    {"transport_and_target",
     false,
     [](Verdict &t) {
       return std::pair{zero_null_packets(t, t.ours("a.ts", {"--tone", "2"})),
                        std::vector<std::string>{"--target", "-10:-40"}};
     },
     {{"transport", true}, {"target", true}}},
    // FFmpeg's 302M keeps other conventions than kxpcm's, and its TS with
    // no delay has PES that arrive late: notes, the verdict clean.
    {"notes_only",
     true,
     [](Verdict &t) {
       return std::pair{t.ffmpegs("f.ts", "-c:a s302m -strict -2 -muxdelay 0"), std::vector<std::string>{}};
     },
     {}},
    {"notes_strict",
     true,
     [](Verdict &t) {
       return std::pair{t.ffmpegs("f.ts", "-c:a s302m -strict -2 -muxdelay 0"), std::vector<std::string>{"--strict"}};
     },
     {{"stream", true}, {"transport", true}}},
};

class OneVerdict : public Verdict, public ::testing::WithParamInterface<verdict_case> {};

TEST_P(OneVerdict, TextJsonPageAndStatusAgree) {
  const verdict_case &c = GetParam();
  if (c.ffmpeg && !have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg is not on the PATH";
  const auto [file, options] = c.make(*this);
  const bool clean = c.failing.empty();
  std::vector<std::string> args = {"verify", file, "--report", path("page.html")};
  args.insert(args.end(), options.begin(), options.end());
  const run_result text = run_tool(args);
  args.push_back("--json");
  args[3] = path("page2.html");
  const run_result js = run_tool(args);

  EXPECT_EQ(text.status, clean ? 0 : 1) << text.out << text.err;
  EXPECT_EQ(js.status, text.status) << js.out;
  const std::string verdict = last_line(text.out);
  if (clean) {
    EXPECT_EQ(verdict, "clean") << text.out;
  } else {
    EXPECT_EQ(verdict.rfind("failed: ", 0), 0u) << text.out;
  }
  const json j = json::parse(js.out);
  EXPECT_EQ(j["tool"], "kxpcm");
  EXPECT_TRUE(j["version"].is_string());
  EXPECT_TRUE(j["schema"].is_number_integer());
  ASSERT_TRUE(j["streams"].is_array()) << js.out;
  EXPECT_EQ(j["verdict"], clean ? "clean" : "failed");
  EXPECT_EQ(j["clean"], clean);
  uint64_t total = 0;
  for (const char *kind : {"stream", "transport", "target"}) {
    const uint64_t n = j["violations_by_kind"][kind].get<uint64_t>();
    total += n;
    EXPECT_EQ(n > 0, c.failing.count(kind) != 0) << kind << "\n" << js.out;
    if (n > 0) {
      EXPECT_TRUE(contains(verdict, std::string(kind) + " " + std::to_string(n))) << verdict;
    }
  }
  EXPECT_EQ(j["violations"].get<uint64_t>(), total);
  // No part of the document says clean while anything failed.
  for (const json &s : j["streams"]) EXPECT_EQ(s["clean"], clean) << s.dump();
  if (!j["transport"].is_null()) {
    EXPECT_EQ(j["transport"]["clean"], c.failing.count("transport") == 0);
  }
  for (const char *page : {"page.html", "page2.html"}) {
    const bytes html = read_file(path(page));
    const std::string h(html.begin(), html.end());
    EXPECT_EQ(contains(h, "<th>Verdict</th><td class=\"ok\">clean"), clean) << page;
    EXPECT_EQ(contains(h, "<th>Verdict</th><td class=\"bad\">failed: " + std::to_string(total) + " violation"), !clean)
        << page;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, OneVerdict, ::testing::ValuesIn(kVerdicts),
                         [](const auto &info) { return std::string(info.param.name); });

// ------------------------------------------------ damage, through verify

struct damage_case {
  const char *name;
  const char *source; // "ts", "m2ts", "vob" (ours), "ff_ts", "ff_m2ts", "ff_vob" (FFmpeg's)
  const char *check;  // the TR 101 290 name (or the program stream's)
  // Damages the file; gives the packet (or pack) the finding starts at.
  std::function<size_t(bytes &, Verdict &)> damage;
};
void PrintTo(const damage_case &c, std::ostream *os) { *os << c.name; }

size_t zero_nulls(bytes &b, Verdict &) {
  ts_view v(b, false);
  const size_t i = v.next(v.count() / 2, [&](size_t k) {
    return k + 3 < v.count() && v.pid(k) == 0x1FFF && v.pid(k + 1) == 0x1FFF && v.pid(k + 2) == 0x1FFF;
  });
  std::memset(v.at(i), 0, 3 * kTs);
  return i;
}

// The same file after itself: the clock steps back at the second's first
// PCR.
size_t joined(bytes &b, Verdict &) {
  const bytes first = b;
  b.insert(b.end(), first.begin(), first.end());
  ts_view v(b, false);
  return v.next(first.size() / kTs, [&](size_t k) { return v.has_pcr(k); });
}

// Three packets of the audio's PID dropped: the next one's counter is off.
std::function<size_t(bytes &, Verdict &)> dropped(bool m2ts) {
  return [m2ts](bytes &b, Verdict &) {
    ts_view v(b, m2ts);
    const unsigned audio = m2ts ? kHdmvAudio : kAudio;
    size_t i = v.next(v.count() / 2, [&](size_t k) { return v.pid(k) == audio && !v.unit_start(k); });
    for (int n = 0; n < 3; ++n) {
      v.erase(i);
      i = v.next(i, [&](size_t k) { return v.pid(k) == audio; });
    }
    return i;
  };
}

// One PCR every 400 ms: the first kept after the first gap is the finding.
size_t pcr_400ms(bytes &b, Verdict &) {
  ts_view v(b, false);
  int64_t kept = -1;
  size_t first = 0;
  for (size_t i = 0; i < v.count(); ++i) {
    if (!v.has_pcr(i)) continue;
    if (kept < 0 || v.pcr(i) - kept >= 400 * 27000) {
      if (kept >= 0 && first == 0) first = i;
      kept = v.pcr(i);
      continue;
    }
    v.drop_pcr(i);
  }
  return first;
}

size_t last_sync(bytes &b, Verdict &) {
  ts_view v(b, true);
  v.at(v.count() - 1)[0] = 0;
  return v.count() - 1;
}

size_t pack_zeroed(bytes &b, Verdict &) {
  const size_t k = b.size() / 2048 / 2;
  std::memset(b.data() + k * 2048, 0, 4);
  return k;
}

// A pack header's 14 bytes gone: the pack's packet stands where the
// header should be, and the pack before seems to hold two packets.
size_t pack_header_gone(bytes &b, Verdict &) {
  const size_t k = b.size() / 2048 / 2;
  b.erase(b.begin() + static_cast<std::ptrdiff_t>(k * 2048), b.begin() + static_cast<std::ptrdiff_t>(k * 2048 + 14));
  return k;
}

const damage_case kDamage[] = {
    {"zeroed_null_packets", "ts", "TS_sync_loss", zero_nulls},
    {"joined_with_cat", "ts", "PCR_discontinuity_indicator_error", joined},
    {"joined_with_cat_ffmpeg", "ff_ts", "PCR_discontinuity_indicator_error", joined},
    {"audio_packets_dropped", "ts", "Continuity_count_error", dropped(false)},
    {"audio_packets_dropped_ffmpeg", "ff_ts", "Continuity_count_error", dropped(false)},
    {"audio_packets_dropped_m2ts", "m2ts", "Continuity_count_error", dropped(true)},
    {"pcr_every_400ms", "ts", "PCR_repetition_error", pcr_400ms},
    {"m2ts_last_packet_no_sync", "m2ts", "Sync_byte_error", last_sync},
    {"m2ts_last_packet_no_sync_ffmpeg", "ff_m2ts", "Sync_byte_error", last_sync},
    {"pack_header_zeroed", "vob", "Pack_start_code_error", pack_zeroed},
    {"pack_header_zeroed_ffmpeg", "ff_vob", "Pack_start_code_error", pack_zeroed},
    {"pack_header_gone", "vob", "Pack_start_code_error", pack_header_gone},
    {"pack_header_gone_ffmpeg", "ff_vob", "Pack_start_code_error", pack_header_gone},
};

class DamageThroughVerify : public Verdict, public ::testing::WithParamInterface<damage_case> {
protected:
  std::string source(const std::string &kind) {
    if (kind == "ts" || kind == "m2ts" || kind == "vob") return ours("c." + kind, {"--tone", "2"});
    const std::string ext = kind.substr(3);
    return ffmpegs("c." + ext, ext == "ts"     ? "-c:a s302m -strict -2"
                               : ext == "m2ts" ? "-c:a pcm_bluray"
                                               : "-c:a pcm_dvd");
  }
};

TEST_P(DamageThroughVerify, FoundAtItsPacketAndTheRestRead) {
  const damage_case &c = GetParam();
  if (std::string(c.source).rfind("ff_", 0) == 0 && !have_program("ffmpeg"))
    GTEST_SKIP() << "ffmpeg is not on the PATH";
  const std::string clean_file = source(c.source);
  const run_result before = run_tool({"verify", clean_file, "--json"});
  ASSERT_EQ(before.status, 0) << before.out;
  const json want = json::parse(before.out);
  bytes b = read_file(clean_file);
  const size_t at = c.damage(b, *this);
  const std::string ext = clean_file.substr(clean_file.rfind('.'));
  write_file(path("damaged" + ext), b);
  const run_result r = run_tool({"verify", path("damaged" + ext), "--json"});
  EXPECT_EQ(r.status, 1) << r.out;
  const json j = json::parse(r.out);
  EXPECT_EQ(j["verdict"], "failed");
  bool found = false;
  std::string seen;
  for (const json &f : j["transport"]["findings"]) {
    seen += f["name"].get<std::string>() + " at " + f["first_packet"].dump() + "\n";
    found = found || (f["name"] == c.check && f["first_packet"] == at && f["violation"] == true);
  }
  EXPECT_TRUE(found) << c.check << " at " << at << "; found:\n" << seen;
  EXPECT_EQ(j["transport"]["bytes"], b.size()) << "every byte read";
  // The rest of the file is read: its audio but for what the damage took.
  const uint64_t periods = want["streams"][0]["sample_periods"], got = j["streams"][0]["sample_periods"];
  EXPECT_GE(got * 10, periods * 9) << r.out;
  // Every PES is timed, the damaged ones' neighbours too.
  EXPECT_GE(j["transport"]["pes"].get<uint64_t>() * 10, want["transport"]["pes"].get<uint64_t>() * 9) << r.out;
  const run_result text = run_tool({"verify", path("damaged" + ext)});
  EXPECT_TRUE(contains(text.out, "): " + std::string(c.check))) << text.out;
  EXPECT_EQ(last_line(text.out).rfind("failed: ", 0), 0u) << text.out;
}

INSTANTIATE_TEST_SUITE_P(Cases, DamageThroughVerify, ::testing::ValuesIn(kDamage),
                         [](const auto &info) { return std::string(info.param.name); });

// ------------------------------------------------------- mutation sweep

struct sweep_input {
  const char *name;
  const char *file;
  std::vector<std::string> encode; // kxpcm encode arguments, or
  const char *ffmpeg;              // FFmpeg's output options
  std::vector<std::string> verify; // verify's options
};
void PrintTo(const sweep_input &c, std::ostream *os) { *os << c.name; }

// Bare DVD LPCM and Standard LPCM frames carry no header of their own
// past the stream's: bytes lost or added in whole sample periods leave a
// stream that is whole but for its last frame, which Standard LPCM may
// end short (it is not swept) and DVD LPCM as kxpcm writes it does not
// (--strict). A change of whole frames (320 bytes here) would be a valid
// stream of either; the sweep's lengths are never that. Likewise a pack's
// length (2048 bytes) lost across the last two packs of a VOB leaves its
// last frame short and every header true, as FFmpeg's VOBs end: kxpcm's
// own end on a whole frame (--strict).
const sweep_input kSweep[] = {
    {"ours_ts", "s.ts", {"--tone", "1"}, nullptr, {}},
    {"ours_m2ts", "s.m2ts", {"--tone", "1"}, nullptr, {}},
    {"ours_vob", "s.vob", {"--tone", "1"}, nullptr, {"--strict"}},
    {"ours_vob_24bit", "s24.vob", {"--tone", "1", "--bits", "24"}, nullptr, {}},
    {"ffmpeg_ts", "f.ts", {}, "-c:a s302m -strict -2", {}},
    {"ffmpeg_m2ts", "f.m2ts", {}, "-c:a pcm_bluray", {}},
    {"ffmpeg_vob", "f.vob", {}, "-c:a pcm_dvd", {}},
    {"bare_302m", "s.302m", {"--tone", "1"}, nullptr, {}},
    {"bare_331m", "s.331m", {"--tone", "1"}, nullptr, {}},
    {"bare_hdmv", "s.hdmv", {"--tone", "1"}, nullptr, {}},
    {"bare_dvd_strict", "s.dvd", {"--tone", "1"}, nullptr, {"--strict"}},
};

// A copy with bytes deleted, inserted (random) or repeated: 1 byte to
// 4 KiB at a random place.
bytes mutated(const bytes &in, std::mt19937 &rng) {
  bytes b = in;
  const size_t length = std::min<size_t>(size_t{1} << (rng() % 13), 4096) + rng() % 7;
  const size_t at = rng() % (b.size() - length);
  switch (rng() % 3) {
  case 0:
    b.erase(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(at + length));
    break;
  case 1: {
    bytes noise(length);
    for (uint8_t &v : noise) v = static_cast<uint8_t>(rng());
    b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), noise.begin(), noise.end());
    break;
  }
  default: {
    const bytes again(b.begin() + static_cast<std::ptrdiff_t>(at),
                      b.begin() + static_cast<std::ptrdiff_t>(at + length));
    b.insert(b.begin() + static_cast<std::ptrdiff_t>(at + length), again.begin(), again.end());
  }
  }
  return b;
}

class MutationSweep : public Verdict, public ::testing::WithParamInterface<sweep_input> {};

TEST_P(MutationSweep, EveryCopyWhoseAudioDiffersFails) {
  const sweep_input &c = GetParam();
  if (c.ffmpeg != nullptr && !have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg is not on the PATH";
  const std::string original = c.ffmpeg != nullptr ? ffmpegs(c.file, c.ffmpeg) : ours(c.file, c.encode);
  ASSERT_EQ(run_tool({"decode", original, "-q", "-y", "-o", path("want.wav")}).status, 0);
  const bytes want = read_file(path("want.wav")), in = read_file(original);
  const std::string ext = std::string(c.file).substr(std::string(c.file).rfind('.'));
  uint32_t seed = 2166136261u; // FNV-1a of the case's name
  for (const char ch : std::string(c.name)) seed = (seed ^ static_cast<uint8_t>(ch)) * 16777619u;
  std::mt19937 rng(seed);
  size_t differ = 0, undetected = 0;
  std::string missed;
  for (int k = 0; k < 12; ++k) {
    write_file(path("m" + ext), mutated(in, rng));
    std::filesystem::remove(path("got.wav"));
    const run_result d = run_tool({"decode", path("m" + ext), "-q", "-y", "-o", path("got.wav")});
    const bool same = d.status == 0 && read_file(path("got.wav")) == want;
    std::vector<std::string> args = {"verify", path("m" + ext), "-q"};
    args.insert(args.end(), c.verify.begin(), c.verify.end());
    const run_result v = run_tool(args);
    EXPECT_EQ(v.signal, 0) << "ended by a signal";
    EXPECT_TRUE(v.status == 0 || v.status == 1) << v.err;
    if (same) continue;
    ++differ;
    if (v.status == 0 || last_line(v.out) == "clean") {
      ++undetected;
      missed += "copy " + std::to_string(k) + ":\n" + v.out + "\n";
    }
  }
  RecordProperty("differ", static_cast<int>(differ));
  RecordProperty("undetected", static_cast<int>(undetected));
  EXPECT_EQ(undetected, 0u) << undetected << " of " << differ << " damaged copies verified clean\n" << missed;
}

INSTANTIATE_TEST_SUITE_P(Cases, MutationSweep, ::testing::ValuesIn(kSweep),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
} // namespace kxpcm_test
