// The transport analyser of the container room, fed the bytes of real
// containers, kxpcm's and FFmpeg's: clean ones give no priority-1 finding
// (kxpcm's none at all, where the muxer's known gaps are not at play); a
// damaged copy of each, one per check of TR 101 290 and of the program
// stream, gives that check at the damaged packets, the second damage far
// on in the file showing that reading went on; sync lost on zeroed packets
// leaves every PES timed; verify, which feeds it the bytes on their way to
// the demuxer, finds what it finds fed the whole file; any split of the bytes
// gives the same result; memory stays bounded on random data.
//
// Skipped, with the reason, where ffmpeg is not on the PATH.
#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <set>

#include <nlohmann/json.hpp>

#include "container/transport_checks.h"
#include "tool_runner.h"

namespace kxpcm_test {
namespace {

namespace tr = kxpcm_tool::transport;
using bytes = std::vector<uint8_t>;
using tr::check;
using json = nlohmann::json;

tr::result analyse(const bytes &b, tr::container k, const tr::options &o = {}) {
  tr::analyser a(k, o);
  a.feed(b.data(), b.size());
  return a.finish();
}

// ---------------------------------------------------------------- fixtures

struct fixture_def {
  const char *name;
  const char *ext;
  std::vector<std::string> tool; // kxpcm encode arguments, or
  const char *ffmpeg;            // ffmpeg output options for 10 s of a stereo tone
};

const fixture_def kFixtures[] = {
    {"ts", "ts", {"--tone", "10"}, nullptr},
    {"ts_cbr", "ts", {"--tone", "10", "--mux-rate", "3000000", "--time-offset", "2"}, nullptr},
    {"ts_cbr_default", "ts", {"--tone", "10", "--mux-rate", "3000000"}, nullptr},
    {"ts_cbr_20s", "ts", {"--tone", "20", "--mux-rate", "3000000", "--time-offset", "2"}, nullptr},
    {"ts_24fps", "ts", {"--tone", "4", "--fps", "24"}, nullptr},
    {"ts_8ch_2997", "ts", {"--tone", "4", "--channels", "8", "--fps", "29.97", "--time-offset", "7.5"}, nullptr},
    {"ts_a", "ts", {"--tone", "2", "--time-offset", "21"}, nullptr},
    {"ts_b", "ts", {"--tone", "2"}, nullptr},
    {"ts_c", "ts", {"--tone", "2", "--time-offset", "50"}, nullptr},
    {"m2ts", "m2ts", {"--tone", "10"}, nullptr},
    {"m2ts_8ch", "m2ts", {"--tone", "4", "--channels", "8", "--time-offset", "7.5"}, nullptr},
    {"vob", "vob", {"--tone", "10"}, nullptr},
    {"vob_a", "vob", {"--tone", "2", "--time-offset", "21"}, nullptr},
    {"vob_b", "vob", {"--tone", "2"}, nullptr},
    {"vob_c", "vob", {"--tone", "2", "--time-offset", "50"}, nullptr},
    {"ff_ts", "ts", {}, "-c:a s302m -strict -2"},
    {"ff_ts_muxrate", "ts", {}, "-c:a s302m -strict -2 -muxrate 3000000"},
    {"ff_ts_no_delay", "ts", {}, "-c:a s302m -strict -2 -muxdelay 0"},
    {"ff_m2ts", "m2ts", {}, "-c:a pcm_bluray"},
    {"ff_m2ts_muxrate", "m2ts", {}, "-c:a pcm_bluray -muxrate 4000000"},
    {"ff_vob", "vob", {}, "-c:a pcm_dvd"},
};

tr::container kind_of(const std::string &ext) {
  return ext == "ts" ? tr::container::ts : ext == "m2ts" ? tr::container::m2ts : tr::container::ps;
}

const fixture_def &fixture_of(const std::string &name) {
  for (const fixture_def &f : kFixtures)
    if (name == f.name) return f;
  throw std::runtime_error("no fixture " + name);
}

class TransportChecks : public tool_test {
protected:
  void SetUp() override {
    tool_test::SetUp();
    if (!have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg is not on the PATH: FFmpeg's containers are the peers here";
  }
  // A fixture's bytes, made once in the test's folder.
  bytes fixture(const std::string &name) {
    const auto it = made_.find(name);
    if (it != made_.end()) return it->second;
    const fixture_def &f = fixture_of(name);
    const std::string out = path(name + "." + f.ext);
    if (f.ffmpeg == nullptr) {
      std::vector<std::string> args = {"encode", "-q", "-o", out};
      args.insert(args.end(), f.tool.begin(), f.tool.end());
      const run_result r = run_tool(args);
      EXPECT_EQ(r.status, 0) << name << ": " << r.err;
    } else {
      EXPECT_TRUE(
          run_command("ffmpeg -nostdin -v error -y -f lavfi -i sine=frequency=997:duration=10:sample_rate=48000 "
                      "-ac 2 " +
                      std::string(f.ffmpeg) + " '" + out + "'"))
          << name;
    }
    return made_[name] = read_file(out);
  }
  std::map<std::string, bytes> made_;
};

// ------------------------------------------------------------ TS packets

// A TS or M2TS file as its packets: `at(i)` is the TS header of packet i.
struct ts_file {
  bytes &b;
  size_t size = 188, head = 0;
  ts_file(bytes &file, bool m2ts) : b(file), size(m2ts ? 192 : 188), head(m2ts ? 4 : 0) {}
  size_t count() const { return b.size() / size; }
  uint8_t *at(size_t i) const { return b.data() + i * size + head; }
  unsigned pid(size_t i) const { return (at(i)[1] & 0x1Fu) << 8 | at(i)[2]; }
  bool unit_start(size_t i) const { return (at(i)[1] & 0x40u) != 0; }
  bool has_pcr(size_t i) const {
    const uint8_t *p = at(i);
    return (p[3] & 0x20u) != 0 && p[4] >= 7 && (p[5] & 0x10u) != 0;
  }
  size_t payload(size_t i) const { return (at(i)[3] & 0x20u) != 0 ? 5u + at(i)[4] : 4u; }
  std::vector<size_t> of_pid(unsigned pid) const {
    std::vector<size_t> out;
    for (size_t i = 0; i < count(); ++i)
      if (this->pid(i) == pid) out.push_back(i);
    return out;
  }
  // The packets where a PES of `pid` starts.
  std::vector<size_t> pes_starts(unsigned pid) const {
    std::vector<size_t> out;
    for (size_t i : of_pid(pid))
      if (unit_start(i)) out.push_back(i);
    return out;
  }
  void erase(size_t i) {
    b.erase(b.begin() + static_cast<std::ptrdiff_t>(i * size), b.begin() + static_cast<std::ptrdiff_t>((i + 1) * size));
  }
  void make_null(size_t i) {
    uint8_t *p = at(i);
    p[1] = 0x1F;
    p[2] = 0xFF;
    p[3] = 0x10;
    std::memset(p + 4, 0xFF, 184);
  }
  int64_t pcr(size_t i) const {
    const uint8_t *p = at(i);
    const int64_t base =
        int64_t{p[6]} << 25 | int64_t{p[7]} << 17 | int64_t{p[8]} << 9 | int64_t{p[9]} << 1 | int64_t{p[10] >> 7};
    return base * 300 + ((p[10] & 1) << 8 | p[11]);
  }
  void set_pcr(size_t i, int64_t v) {
    uint8_t *p = at(i);
    const int64_t base = v / 300, ext = v % 300;
    p[6] = static_cast<uint8_t>(base >> 25);
    p[7] = static_cast<uint8_t>(base >> 17);
    p[8] = static_cast<uint8_t>(base >> 9);
    p[9] = static_cast<uint8_t>(base >> 1);
    p[10] = static_cast<uint8_t>((base & 1) << 7 | 0x7E | ext >> 8);
    p[11] = static_cast<uint8_t>(ext);
  }
  // The PCR taken out of the adaptation field, its bytes made stuffing.
  void drop_pcr(size_t i) {
    uint8_t *p = at(i);
    p[5] &= static_cast<uint8_t>(~0x10u);
    std::memset(p + 6, 0xFF, 6);
  }
  // The PES header of the PES starting in packet i.
  uint8_t *pes(size_t i) const { return at(i) + payload(i); }
};

uint32_t crc32_mpeg(const uint8_t *p, size_t n) {
  uint32_t c = 0xFFFFFFFFu;
  for (size_t k = 0; k < n; ++k) {
    c ^= uint32_t{p[k]} << 24;
    for (int b = 0; b < 8; ++b) c = (c & 0x80000000u) != 0 ? (c << 1) ^ 0x04C11DB7u : c << 1;
  }
  return c;
}

// A PMT in one packet made to list one more elementary stream, `pid`.
void add_pmt_stream(uint8_t *p, unsigned pid) {
  uint8_t *s = p + 5 + p[4];
  const size_t length = (size_t{s[1] & 0x0Fu} << 8 | s[2]) + 3;
  uint8_t *crc = s + length - 4;
  std::memmove(crc + 5, crc, 4);
  const uint8_t entry[5] = {0x06, static_cast<uint8_t>(0xE0 | pid >> 8), static_cast<uint8_t>(pid), 0xF0, 0x00};
  std::memcpy(crc, entry, 5);
  const size_t section_length = length - 3 + 5;
  s[1] = static_cast<uint8_t>((s[1] & 0xF0u) | section_length >> 8);
  s[2] = static_cast<uint8_t>(section_length);
  const uint32_t c = crc32_mpeg(s, length + 1);
  for (int k = 0; k < 4; ++k) s[length + 1 + k] = static_cast<uint8_t>(c >> (24 - 8 * k));
}

// The packets a time span takes in a constant-rate TS.
size_t packets_in(double seconds, double rate) { return static_cast<size_t>(seconds * rate / (188 * 8)); }

// ---------------------------------------------------------- damage table

struct span {
  uint64_t lo, hi; // the packet (or pack) where the finding must start: lo to hi
};

struct damage_case {
  const char *name;
  const char *fixture;
  check expect;
  // Damages the file (at two places, where it can) and returns where the
  // finding must be.
  std::function<std::vector<span>(bytes &)> damage;
};
void PrintTo(const damage_case &c, std::ostream *os) { *os << c.name; }

constexpr unsigned kAudio = 0x100; // kxpcm's and FFmpeg's audio PID in MPEG-TS
constexpr unsigned kPmt = 0x1000;

// Two places far apart in a file of `n` packets.
std::array<size_t, 2> places(size_t n) { return {n / 4, n * 3 / 4}; }

// The first run of `k` null packets from packet `from` on.
size_t null_run(const ts_file &t, size_t from, size_t k) {
  for (size_t i = from; i + k <= t.count(); ++i) {
    size_t j = 0;
    while (j < k && t.pid(i + j) == 0x1FFF) ++j;
    if (j == k) return i;
  }
  throw std::runtime_error("no run of null packets");
}

size_t first_at_or_after(const std::vector<size_t> &v, size_t i) { return *std::lower_bound(v.begin(), v.end(), i); }

std::vector<span> zero_null_packets(bytes &b) {
  ts_file t(b, false);
  std::vector<span> out;
  for (size_t at : places(t.count())) {
    const size_t i = null_run(t, at, 3);
    std::memset(t.at(i), 0, 3 * 188);
    out.push_back({i, i});
  }
  return out;
}

std::vector<span> bad_sync_byte(bytes &b) {
  ts_file t(b, false);
  std::vector<span> out;
  for (size_t at : places(t.count())) {
    const size_t i = null_run(t, at, 1);
    t.at(i)[0] = 0x48;
    out.push_back({i, i});
  }
  return out;
}

// The PAT (or PMT) gone for about 1 s: the finding comes once 0.5 s have
// passed since the last one, before the next.
std::function<std::vector<span>(bytes &)> table_gap(unsigned pid) {
  return [pid](bytes &b) {
    ts_file t(b, false);
    std::vector<span> out;
    const std::vector<size_t> tables = t.of_pid(pid);
    for (size_t at : places(t.count())) {
      const size_t k = static_cast<size_t>(std::lower_bound(tables.begin(), tables.end(), at) - tables.begin());
      for (size_t j = k; j < k + 10; ++j) t.make_null(tables[j]);
      out.push_back({tables[k - 1] + 1, tables[k + 10] - 1});
    }
    return out;
  };
}

// One audio packet lost at each place: the next audio packet's counter is
// one too far on.
std::vector<span> lost_audio_packet(bytes &b) {
  ts_file t(b, false);
  const std::vector<size_t> audio = t.of_pid(kAudio);
  const auto [first, second] = places(t.count());
  const size_t i1 = first_at_or_after(audio, first), i2 = first_at_or_after(audio, second);
  const size_t n1 = first_at_or_after(audio, i1 + 1), n2 = first_at_or_after(audio, i2 + 1);
  t.erase(i2);
  t.erase(i1);
  return {{n1 - 1, n1 - 1}, {n2 - 2, n2 - 2}};
}

std::vector<span> transport_error_bit(bytes &b) {
  ts_file t(b, false);
  std::vector<span> out;
  for (size_t at : places(t.count())) {
    const size_t i = null_run(t, at, 1);
    t.at(i)[1] |= 0x80;
    out.push_back({i, i});
  }
  return out;
}

// A byte of the first PAT and of the first SDT after each place changed.
std::vector<span> corrupt_tables(bytes &b) {
  ts_file t(b, false);
  const auto [first, second] = places(t.count());
  const size_t pat = first_at_or_after(t.of_pid(0), first), sdt = first_at_or_after(t.of_pid(0x11), second);
  t.at(pat)[5 + 4] ^= 0x01; // transport_stream_id
  t.at(sdt)[5 + 9] ^= 0x01; // within the service loop
  return {{pat, pat}, {sdt, sdt}};
}

std::vector<span> corrupt_pmt(bytes &b) {
  ts_file t(b, false);
  std::vector<span> out;
  for (size_t at : places(t.count())) {
    const size_t i = first_at_or_after(t.of_pid(kPmt), at);
    t.at(i)[5 + 10] ^= 0x01;
    out.push_back({i, i});
  }
  return out;
}

// The PCRs of 60 ms taken out: 60 to 100 ms between the ones around them.
std::vector<span> sparse_pcrs(bytes &b) {
  ts_file t(b, false);
  std::vector<span> out;
  std::vector<size_t> pcrs;
  for (size_t i = 0; i < t.count(); ++i)
    if (t.has_pcr(i)) pcrs.push_back(i);
  for (size_t at : places(t.count())) {
    size_t k = static_cast<size_t>(std::lower_bound(pcrs.begin(), pcrs.end(), at) - pcrs.begin());
    const int64_t from = t.pcr(pcrs[k]);
    for (; t.pcr(pcrs[k]) - from < 60 * 27000; ++k) t.drop_pcr(pcrs[k]);
    out.push_back({pcrs[k], pcrs[k]});
  }
  return out;
}

// One PCR 1 us off, at each place.
std::vector<span> pcr_off(bytes &b) {
  ts_file t(b, false);
  std::vector<span> out;
  for (size_t at : places(t.count())) {
    size_t i = at;
    while (!t.has_pcr(i)) ++i;
    t.set_pcr(i, t.pcr(i) + 27);
    out.push_back({i, i});
  }
  return out;
}

// The PTS taken out of 20 PES in a row (0.8 s): PTS_DTS_flags 00, its
// five bytes stuffing.
std::vector<span> pts_gap(bytes &b) {
  ts_file t(b, false);
  std::vector<span> out;
  const std::vector<size_t> starts = t.pes_starts(kAudio);
  for (size_t at : places(t.count())) {
    const size_t k = static_cast<size_t>(std::lower_bound(starts.begin(), starts.end(), at) - starts.begin());
    for (size_t j = k; j < k + 20; ++j) {
      uint8_t *h = t.pes(starts[j]);
      h[7] &= 0x3F;
      std::memset(h + 9, 0xFF, 5);
    }
    out.push_back({starts[k + 20], starts[k + 20]});
  }
  return out;
}

// 16 packets of a PES lost: the continuity counter comes round to the
// same value, the PES_packet_length does not.
std::vector<span> sixteen_lost(bytes &b) {
  ts_file t(b, false);
  std::vector<span> out;
  const auto [first, second] = places(t.count());
  for (size_t at : {second, first}) {
    const size_t start = first_at_or_after(t.pes_starts(kAudio), at);
    std::vector<size_t> audio = t.of_pid(kAudio);
    const size_t k = static_cast<size_t>(std::lower_bound(audio.begin(), audio.end(), start) - audio.begin());
    for (size_t j = 16; j-- > 0;) t.erase(audio[k + 2 + j]);
    out.insert(out.begin(), span{start, start});
  }
  out[1].lo -= 16;
  out[1].hi -= 16;
  return out;
}

// A PES 2 s late in presentation: the clock leads it by 2.7 s.
std::vector<span> late_pts(bytes &b) {
  ts_file t(b, false);
  std::vector<span> out;
  for (size_t at : places(t.count())) {
    const size_t i = first_at_or_after(t.pes_starts(kAudio), at);
    uint8_t *h = t.pes(i) + 9;
    const int64_t pts = (int64_t{h[0] >> 1 & 7} << 30 | int64_t{h[1]} << 22 | int64_t{h[2] >> 1} << 15 |
                         int64_t{h[3]} << 7 | int64_t{h[4] >> 1}) +
                        180000;
    h[0] = static_cast<uint8_t>((h[0] & 0xF1) | (pts >> 29 & 0x0E));
    h[1] = static_cast<uint8_t>(pts >> 22);
    h[2] = static_cast<uint8_t>((pts >> 14 & 0xFE) | 1);
    h[3] = static_cast<uint8_t>(pts >> 7);
    h[4] = static_cast<uint8_t>((pts << 1 & 0xFE) | 1);
    out.push_back({i, i});
  }
  return out;
}

std::vector<span> no_pcrs(bytes &b) {
  ts_file t(b, false);
  for (size_t i = 0; i < t.count(); ++i)
    if (t.has_pcr(i)) t.drop_pcr(i);
  return {{t.count(), t.count()}};
}

std::vector<span> stamps_stay(bytes &b) {
  ts_file t(b, true);
  std::vector<span> out;
  for (size_t at : places(t.count())) {
    std::memcpy(b.data() + at * 192, b.data() + (at - 1) * 192, 4);
    out.push_back({at, at});
  }
  return out;
}

// A PID that the PMT names, present for the first 1 s and again at 8 to
// 9 s of a 20 s stream: missing for 5 s at about 6 s and 14 s.
std::vector<span> missing_pid(bytes &b) {
  ts_file t(b, false);
  for (size_t i : t.of_pid(kPmt)) add_pmt_stream(t.at(i), 0x777);
  const size_t second = packets_in(1, 3e6), five = packets_in(5, 3e6);
  unsigned cc = 0;
  size_t last[2] = {0, 0};
  for (size_t i = 0; i < t.count(); ++i) {
    const bool on = i < second || (i >= 8 * second && i < 9 * second);
    if (!on || t.pid(i) != 0x1FFF) continue;
    uint8_t *p = t.at(i);
    p[1] = 0x07;
    p[2] = 0x77;
    p[3] = static_cast<uint8_t>(0x10 | (cc++ & 15));
    last[i < second ? 0 : 1] = i;
  }
  return {{last[0] + five - 40, last[0] + five + 40}, {last[1] + five - 40, last[1] + five + 40}};
}

// ------------------------------------------------------ program streams

constexpr size_t kPack = 2048;

std::vector<span> zero_pack_header(bytes &b) {
  std::vector<span> out;
  for (size_t k : places(b.size() / kPack)) {
    std::memset(b.data() + k * kPack, 0, 4);
    out.push_back({k, k});
  }
  return out;
}

std::vector<span> zero_packet_start(bytes &b) {
  std::vector<span> out;
  for (size_t k : places(b.size() / kPack)) {
    uint8_t *p = b.data() + k * kPack;
    std::memset(p + 14 + (p[13] & 7), 0, 3);
    out.push_back({k, k});
  }
  return out;
}

std::vector<span> delete_audio_byte(bytes &b) {
  std::vector<span> out;
  const auto [first, second] = places(b.size() / kPack);
  for (size_t k : {second, first}) {
    b.erase(b.begin() + static_cast<std::ptrdiff_t>(k * kPack + 1000));
    out.insert(out.begin(), span{k, k});
  }
  return out;
}

// The audio packet of a DVD pack (after the system header that some packs
// carry), and its LPCM private header.
uint8_t *audio_packet(uint8_t *pack) {
  uint8_t *p = pack + 14 + (pack[13] & 7);
  if (p[3] == 0xBB) p += 6 + (p[4] << 8 | p[5]);
  return p;
}
uint8_t *lpcm_header(uint8_t *pack) {
  uint8_t *p = audio_packet(pack);
  return p + 9 + p[8];
}

std::vector<span> wrong_frame_count(bytes &b) {
  std::vector<span> out;
  for (size_t k : places(b.size() / kPack)) {
    lpcm_header(b.data() + k * kPack)[1] += 1;
    out.push_back({k, k});
  }
  return out;
}

std::vector<span> scr_stays(bytes &b) {
  std::vector<span> out;
  for (size_t k : places(b.size() / kPack)) {
    std::memcpy(b.data() + (k + 1) * kPack + 4, b.data() + k * kPack + 4, 6);
    out.push_back({k, k});
  }
  return out;
}

std::vector<span> ps_pts_gap(bytes &b) {
  std::vector<span> out;
  for (size_t k : places(b.size() / kPack)) {
    // 0.8 s of DVD LPCM at 48 kHz, 2 channels, 16 bits: 192000 bytes
    const size_t packs = 192000 / 2000;
    for (size_t j = k; j < k + packs; ++j) {
      uint8_t *p = audio_packet(b.data() + j * kPack);
      p[7] &= 0x3F;
      std::memset(p + 9, 0xFF, 5);
    }
    out.push_back({k + packs, k + packs + 1});
  }
  return out;
}

const damage_case kDamage[] = {
    {"ts_sync_loss", "ts_cbr", check::ts_sync_loss, zero_null_packets},
    {"sync_byte_error", "ts_cbr", check::sync_byte_error, bad_sync_byte},
    {"pat_error", "ts", check::pat_error, table_gap(0)},
    {"continuity_count_error", "ts", check::continuity_count_error, lost_audio_packet},
    {"pmt_error", "ts", check::pmt_error, table_gap(kPmt)},
    {"pid_error", "ts_cbr_20s", check::pid_error, missing_pid},
    {"transport_error", "ts_cbr", check::transport_error, transport_error_bit},
    {"crc_error_pat_sdt", "ts", check::crc_error, corrupt_tables},
    {"crc_error_pmt", "ts", check::crc_error, corrupt_pmt},
    {"pcr_repetition_error", "ts", check::pcr_repetition_error, sparse_pcrs},
    {"pcr_accuracy_error", "ts_cbr", check::pcr_accuracy_error, pcr_off},
    {"pts_error", "ts", check::pts_error, pts_gap},
    {"pes_length_error_ts", "ts", check::pes_length_error, sixteen_lost},
    {"lead", "ts", check::lead, late_pts},
    {"no_clock", "ts", check::no_clock, no_pcrs},
    {"arrival_stamps", "m2ts", check::arrival_stamps, stamps_stay},
    {"pack_start_code_error", "vob", check::pack_start_code_error, zero_pack_header},
    {"pes_start_code_error", "vob", check::pes_start_code_error, zero_packet_start},
    {"pes_length_error_ps", "vob", check::pes_length_error, delete_audio_byte},
    {"lpcm_header_error", "vob", check::lpcm_header_error, wrong_frame_count},
    {"scr_rate", "vob", check::scr_rate, scr_stays},
    {"pts_error_ps", "vob", check::pts_error, ps_pts_gap},
};

class DamagedStreams : public TransportChecks, public ::testing::WithParamInterface<damage_case> {};

TEST_P(DamagedStreams, FoundAtThePacketAndReadToTheEnd) {
  const damage_case &c = GetParam();
  bytes file = fixture(c.fixture);
  ASSERT_FALSE(file.empty());
  const tr::container kind = kind_of(fixture_of(c.fixture).ext);
  const tr::result clean = analyse(file, kind, {true, 20, 256});
  EXPECT_EQ(clean.count(c.expect), 0u) << "the fixture itself";
  const std::vector<span> where = c.damage(file);
  const tr::result r = analyse(file, kind, {true, 20, 256});
  std::string found;
  for (const tr::finding &f : r.findings)
    found += std::string(tr::info(f.id).name) + " at " + std::to_string(f.first_packet) + ".." +
             std::to_string(f.last_packet) + " x" + std::to_string(f.count) + ": " + f.detail + "\n";
  for (const span &s : where) {
    const bool at = std::any_of(r.findings.begin(), r.findings.end(), [&](const tr::finding &f) {
      return f.id == c.expect && f.first_packet >= s.lo && f.first_packet <= s.hi;
    });
    EXPECT_TRUE(at) << tr::info(c.expect).name << " expected at " << s.lo << ".." << s.hi << "; found:\n" << found;
  }
  EXPECT_EQ(r.count(c.expect), where.size()) << found;
  EXPECT_GT(r.violations(), 0u);
  // Read to the end: as many packets as the clean file, give or take those
  // the damage took or moved.
  EXPECT_NEAR(static_cast<double>(r.packets), static_cast<double>(clean.packets), 40.0);
}

INSTANTIATE_TEST_SUITE_P(Cases, DamagedStreams, ::testing::ValuesIn(kDamage),
                         [](const auto &info) { return std::string(info.param.name); });

// ----------------------------------------------------------- clean files

std::string listing(const tr::result &r) {
  std::string s;
  for (const tr::finding &f : r.findings)
    s += std::string(tr::info(f.id).name) + " at " + std::to_string(f.first_packet) + ".." +
         std::to_string(f.last_packet) + " x" + std::to_string(f.count) + ": " + f.detail + "\n";
  return s;
}

std::set<check> checks_found(const tr::result &r) {
  std::set<check> s;
  for (const tr::finding &f : r.findings) s.insert(f.id);
  return s;
}

struct clean_case {
  const char *fixture;
  std::set<check> expect; // every check found, strict
};
void PrintTo(const clean_case &c, std::ostream *os) { *os << c.fixture; }

// kxpcm's own containers pass every check: MPEG-TS is constant-rate by
// default (a PCR every 20 ms at 24 fps too, where a variable rate has one
// with each PES only, 41.7 ms apart), and at a start below twice the lead
// the muxer's times are moved on by a wrap rather than left below 0, where
// its PCR period is idle (40.1 ms at 25 fps). FFmpeg's own: its M2TS
// without -muxrate has arrival stamps that fall; its VOB's LPCM private
// headers say 7 frames, pointer 4 in every pack.
const clean_case kClean[] = {
    {"ts", {}},
    {"ts_cbr", {}},
    {"ts_8ch_2997", {}},
    {"m2ts", {}},
    {"m2ts_8ch", {}},
    {"vob", {}},
    {"ts_cbr_default", {}},
    {"ts_24fps", {}},
    {"ff_ts", {}},
    {"ff_ts_muxrate", {}},
    {"ff_m2ts", {check::arrival_stamps}},
    {"ff_m2ts_muxrate", {}},
    {"ff_vob", {check::lpcm_header_unkept}},
};

class CleanStreams : public TransportChecks, public ::testing::WithParamInterface<clean_case> {};

TEST_P(CleanStreams, NoPriorityOneAndOnlyTheKnownOthers) {
  const clean_case &c = GetParam();
  const bytes file = fixture(c.fixture);
  const std::string ext = fixture_of(c.fixture).ext;
  const tr::result r = analyse(file, kind_of(ext), {true, 20, 256});
  for (const tr::finding &f : r.findings) EXPECT_NE(tr::info(f.id).priority, 1) << listing(r);
  EXPECT_EQ(checks_found(r), c.expect) << listing(r);
  EXPECT_EQ(r.bytes, file.size());
  EXPECT_EQ(r.packets, file.size() / (ext == "ts" ? 188 : ext == "m2ts" ? 192 : 2048));
  EXPECT_GT(r.pes, 0u);
  if (ext != "vob") {
    ASSERT_TRUE(r.measured.max_pat_interval.has_value());
    EXPECT_LE(*r.measured.max_pat_interval, 13500000);
  }
  // At a constant rate every PCR is where its byte position puts it, to
  // the tick and its rounding.
  if (r.constant_rate) {
    ASSERT_TRUE(r.measured.max_pcr_error.has_value());
    EXPECT_LE(std::abs(*r.measured.max_pcr_error), 13.5);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, CleanStreams, ::testing::ValuesIn(kClean),
                         [](const auto &info) { return std::string(info.param.fixture); });

// Our constant-rate TS from the issue: three null packets zeroed lose sync
// for them, and every PES is still timed, the sync found again at once.
TEST_F(TransportChecks, LostSyncLeavesEveryPesTimed) {
  bytes file = fixture("ts_cbr");
  const tr::result clean = analyse(file, tr::container::ts);
  ts_file t(file, false);
  const size_t i = null_run(t, t.count() / 2, 3);
  std::memset(t.at(i), 0, 3 * 188);
  const tr::result r = analyse(file, tr::container::ts);
  EXPECT_EQ(r.pes, clean.pes);
  EXPECT_EQ(r.pes, 250u); // 10 s at 25 fps
  EXPECT_EQ(r.count(check::ts_sync_loss), 1u);
  EXPECT_EQ(r.count(check::sync_byte_error), 2u) << "the third is not looked for while sync is lost";
  EXPECT_EQ(r.packets, clean.packets - 1);
  EXPECT_EQ(checks_found(r), (std::set<check>{check::ts_sync_loss, check::sync_byte_error})) << listing(r);
}

// ------------------------------------------------------------------ joins

// Files cat'd: a clock that steps back 20 s, then on 47 s, at the first
// packet of each joined file; signalled by a discontinuity_indicator, the
// same steps are no error.
TEST_F(TransportChecks, JoinedFilesAreDiscontinuitiesWhereNotSignalled) {
  const bytes a = fixture("ts_a"), b = fixture("ts_b"), c = fixture("ts_c");
  for (bool signalled : {false, true}) {
    SCOPED_TRACE(signalled ? "signalled" : "not signalled");
    bytes file = a;
    file.insert(file.end(), b.begin(), b.end());
    file.insert(file.end(), c.begin(), c.end());
    ts_file t(file, false);
    const size_t joins[2] = {a.size() / 188, (a.size() + b.size()) / 188};
    std::vector<size_t> firsts;
    for (size_t j : joins) {
      size_t i = j;
      while (!(t.pid(i) == kAudio && t.unit_start(i))) ++i;
      ASSERT_TRUE(t.has_pcr(i));
      if (signalled) t.at(i)[5] |= 0x80;
      firsts.push_back(i);
    }
    const tr::result r = analyse(file, tr::container::ts);
    for (check k : {check::pcr_discontinuity_indicator_error, check::pts_discontinuity_error}) {
      EXPECT_EQ(r.count(k), signalled ? 0u : 2u) << tr::info(k).name << "\n" << listing(r);
      for (const tr::finding &f : r.findings) {
        if (f.id != k) continue;
        EXPECT_TRUE(f.first_packet == firsts[0] || f.first_packet == firsts[1]) << listing(r);
      }
    }
    EXPECT_EQ(r.count(check::late) + r.count(check::lead), 0u) << "timed by each file's clock\n" << listing(r);
    EXPECT_EQ(r.pes, 150u);
  }
  // Program streams: the SCR and the PTS at the first pack of each.
  const bytes pa = fixture("vob_a"), pb = fixture("vob_b"), pc = fixture("vob_c");
  bytes vob = pa;
  vob.insert(vob.end(), pb.begin(), pb.end());
  vob.insert(vob.end(), pc.begin(), pc.end());
  const tr::result r = analyse(vob, tr::container::ps);
  const uint64_t packs[2] = {pa.size() / kPack, (pa.size() + pb.size()) / kPack};
  for (check k : {check::scr_discontinuity_error, check::pts_discontinuity_error}) {
    EXPECT_EQ(r.count(k), 2u) << tr::info(k).name << "\n" << listing(r);
    for (const tr::finding &f : r.findings) {
      if (f.id != k) continue;
      EXPECT_TRUE(f.first_packet == packs[0] || f.first_packet == packs[1]) << listing(r);
    }
  }
  EXPECT_EQ(r.packets, vob.size() / kPack) << "read on past each end code";
}

// ------------------------------------------------------ continuity rules

struct cc_case {
  const char *name;
  std::function<void(ts_file &, size_t)> change; // at the audio packet given
  uint64_t errors;
};
void PrintTo(const cc_case &c, std::ostream *os) { *os << c.name; }

void insert_copy(ts_file &t, size_t i, size_t copies) {
  const bytes p(t.b.begin() + static_cast<std::ptrdiff_t>(i * 188),
                t.b.begin() + static_cast<std::ptrdiff_t>((i + 1) * 188));
  for (size_t k = 0; k < copies; ++k)
    t.b.insert(t.b.begin() + static_cast<std::ptrdiff_t>((i + 1) * 188), p.begin(), p.end());
}

const cc_case kContinuity[] = {
    {"duplicate_once", [](ts_file &t, size_t i) { insert_copy(t, i, 1); }, 0},
    {"duplicate_twice", [](ts_file &t, size_t i) { insert_copy(t, i, 2); }, 1},
    {"repeat_differs",
     [](ts_file &t, size_t i) {
       insert_copy(t, i, 1);
       t.at(i + 1)[100] ^= 0xFF;
     },
     1},
    {"out_of_order", [](ts_file &t, size_t i) { std::swap_ranges(t.at(i), t.at(i) + 188, t.at(i + 1)); }, 3},
    {"jump_at_discontinuity_indicator",
     [](ts_file &t, size_t i) {
       // The PES's first packet (it has an adaptation field) with a
       // counter 5 on, flagged.
       uint8_t *p = t.at(i);
       p[3] = static_cast<uint8_t>((p[3] & 0xF0) | ((p[3] + 5) & 0x0F));
       p[5] |= 0x80;
       for (size_t k = i + 1; k < t.count(); ++k)
         if (t.pid(k) == kAudio) t.at(k)[3] = static_cast<uint8_t>((t.at(k)[3] & 0xF0) | ((t.at(k)[3] + 5) & 0x0F));
     },
     0},
    {"jump_without_indicator",
     [](ts_file &t, size_t i) {
       for (size_t k = i; k < t.count(); ++k)
         if (t.pid(k) == kAudio) t.at(k)[3] = static_cast<uint8_t>((t.at(k)[3] & 0xF0) | ((t.at(k)[3] + 5) & 0x0F));
     },
     1},
};

class ContinuityRules : public TransportChecks, public ::testing::WithParamInterface<cc_case> {};

TEST_P(ContinuityRules, CountedAsTr101290Says) {
  bytes file = fixture("ts");
  ts_file t(file, false);
  const size_t i = first_at_or_after(t.pes_starts(kAudio), t.count() / 2);
  GetParam().change(t, i);
  const tr::result r = analyse(file, tr::container::ts);
  EXPECT_EQ(r.count(check::continuity_count_error), GetParam().errors) << listing(r);
}

INSTANTIATE_TEST_SUITE_P(Cases, ContinuityRules, ::testing::ValuesIn(kContinuity),
                         [](const auto &info) { return std::string(info.param.name); });

// ------------------------------------------------------- PCR accuracy

// TR 101 290's ±500 ns is 13.5 ticks: a PCR moved by 13 is within it, by
// 14 not, either way; only the PCR moved is flagged, not its neighbours.
TEST_F(TransportChecks, PcrAccuracyToTheLimit) {
  const bytes clean = fixture("ts_cbr");
  for (int shift : {13, -13, 14, -14, 270, -270}) {
    SCOPED_TRACE(shift);
    bytes file = clean;
    ts_file t(file, false);
    size_t i = t.count() / 2;
    while (!t.has_pcr(i)) ++i;
    t.set_pcr(i, t.pcr(i) + shift);
    const tr::result r = analyse(file, tr::container::ts);
    ASSERT_TRUE(r.constant_rate);
    const bool over = std::abs(shift) >= 14;
    EXPECT_EQ(r.count(check::pcr_accuracy_error), over ? 1u : 0u) << listing(r);
    if (over) {
      const auto f = std::find_if(r.findings.begin(), r.findings.end(),
                                  [](const tr::finding &x) { return x.id == check::pcr_accuracy_error; });
      ASSERT_NE(f, r.findings.end());
      EXPECT_EQ(f->first_packet, i);
    }
    ASSERT_TRUE(r.measured.max_pcr_error.has_value());
    EXPECT_NEAR(*r.measured.max_pcr_error, shift, 1.0);
  }
  // A variable-rate stream (FFmpeg's without -muxrate) is not measured.
  EXPECT_FALSE(analyse(fixture("ff_ts"), tr::container::ts).constant_rate);
}

// -------------------------------------------------- byte split, memory

// The same result whatever the split of the bytes: whole, in random
// pieces (seeded), one byte at a time.
TEST_F(TransportChecks, AnySplitGivesTheSameResult) {
  bytes ts = fixture("ts_cbr");
  zero_null_packets(ts);
  const bytes b = fixture("ts_b");
  ts.insert(ts.end(), b.begin(), b.end());
  ts_file t(ts, false);
  t.at(t.count() / 3)[1] |= 0x80;
  ts.erase(ts.begin() + 5000, ts.begin() + 5077);
  bytes m2ts = fixture("m2ts");
  m2ts.erase(m2ts.end() - 100, m2ts.end()); // a packet cut short at the end
  stamps_stay(m2ts);
  bytes vob = fixture("vob_a");
  delete_audio_byte(vob);
  zero_pack_header(vob);
  const std::pair<tr::container, const bytes *> inputs[] = {
      {tr::container::ts, &ts}, {tr::container::m2ts, &m2ts}, {tr::container::ps, &vob}};
  std::mt19937 rng(31);
  for (const auto &[kind, data] : inputs) {
    const tr::result whole = analyse(*data, kind, {false, 3, 256});
    EXPECT_GT(whole.findings.size(), 2u) << listing(whole);
    for (int split = 0; split < 3; ++split) {
      SCOPED_TRACE(split);
      tr::analyser a(kind, {false, 3, 256});
      for (size_t at = 0; at < data->size();) {
        const size_t n = split == 0 ? 1 : std::min<size_t>(data->size() - at, rng() % (split == 1 ? 400 : 70000) + 1);
        a.feed(data->data() + at, n);
        at += n;
        if (split == 2) a.feed(nullptr, 0);
      }
      EXPECT_EQ(a.fed(), data->size());
      const tr::result r = a.finish();
      EXPECT_TRUE(r == whole) << listing(r) << "\nagainst\n" << listing(whole);
    }
  }
}

// Random bytes (and a TS with a byte changed every 1000): findings in at
// most `keep` ranges a check, every occurrence counted in them.
TEST_F(TransportChecks, BoundedWhateverTheDamage) {
  std::mt19937 rng(290);
  bytes noise(8u << 20);
  for (uint8_t &v : noise) v = static_cast<uint8_t>(rng());
  bytes hit = fixture("ts");
  for (size_t k = 500; k < hit.size(); k += 1000) hit[k] = static_cast<uint8_t>(rng());
  const std::pair<tr::container, const bytes *> inputs[] = {{tr::container::ts, &noise},
                                                            {tr::container::m2ts, &noise},
                                                            {tr::container::ps, &noise},
                                                            {tr::container::ts, &hit}};
  for (const auto &[kind, data] : inputs) {
    const tr::result r = analyse(*data, kind, {false, 2, 16});
    std::map<check, size_t> ranges;
    std::map<check, uint64_t> counted;
    for (const tr::finding &f : r.findings) {
      ++ranges[f.id];
      counted[f.id] += f.count;
      EXPECT_LE(f.first_packet, f.last_packet);
    }
    for (const auto &[id, n] : ranges) EXPECT_LE(n, 2u) << tr::info(id).name;
    for (size_t k = 0; k < tr::check_count; ++k) {
      const check id = static_cast<check>(k);
      EXPECT_EQ(counted[id], r.count(id)) << tr::info(id).name;
    }
    EXPECT_GT(r.violations(), 0u);
  }
}

// ------------------------------------------------------- through verify

// verify feeds the analyser the bytes as libavformat reads them, in its
// one pass: every byte once, the same findings, counts and margins as the
// whole file fed at once, on kxpcm's containers and FFmpeg's.
class TimingAsVerify : public TransportChecks, public ::testing::WithParamInterface<const char *> {};

TEST_P(TimingAsVerify, SameFindingsAndMargins) {
  const std::string name = GetParam();
  const bytes file = fixture(name);
  const std::string ext = fixture_of(name).ext;
  const run_result v = run_tool({"verify", path(name + "." + ext), "--json", "-q"});
  const json j = json::parse(v.out);
  const json &t = j["transport"];
  const tr::result r = analyse(file, kind_of(ext));
  uint64_t notes = 0;
  for (const tr::finding &f : r.findings)
    if (!f.violation) notes += f.count;
  EXPECT_EQ(t["notes"].get<uint64_t>(), notes) << listing(r);
  EXPECT_EQ(t["violations"].get<uint64_t>(), r.violations()) << listing(r);
  EXPECT_EQ(j["violations_by_kind"]["transport"].get<uint64_t>(), r.violations()) << v.out;
  EXPECT_EQ(t["pes"].get<uint64_t>(), r.pes);
  EXPECT_EQ(t["packets"].get<uint64_t>(), r.packets);
  EXPECT_EQ(t["bytes"].get<uint64_t>(), file.size()) << "every byte fed, once";
  ASSERT_TRUE(r.measured.least_margin && r.measured.most_lead);
  EXPECT_NEAR(t["margins"]["least_margin_seconds"].get<double>(), *r.measured.least_margin / 27e6, 1e-9);
  EXPECT_NEAR(t["margins"]["most_lead_seconds"].get<double>(), *r.measured.most_lead / 27e6, 1e-9);
  // The same findings, at the same packets, as the whole file fed at once.
  ASSERT_EQ(t["findings"].size(), r.findings.size()) << v.out << "\n" << listing(r);
  for (size_t k = 0; k < r.findings.size(); ++k) {
    EXPECT_EQ(t["findings"][k]["check"], tr::info(r.findings[k].id).key);
    EXPECT_EQ(t["findings"][k]["first_packet"], r.findings[k].first_packet);
    EXPECT_EQ(t["findings"][k]["count"], r.findings[k].count);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, TimingAsVerify,
                         ::testing::Values("ts", "ts_cbr_default", "ts_8ch_2997", "m2ts", "m2ts_8ch", "vob", "vob_a",
                                           "ff_ts", "ff_ts_no_delay", "ff_m2ts", "ff_m2ts_muxrate", "ff_vob"));

// The table of checks: a row for each, TR 101 290's names and limits.
TEST(TransportCheckTable, RowsAsTr101290NamesThem) {
  std::set<std::string> keys, names;
  for (const tr::check_info &c : tr::check_table()) {
    EXPECT_TRUE(keys.insert(c.key).second) << c.key;
    EXPECT_TRUE(names.insert(c.name).second) << c.name;
    EXPECT_NE(std::string(c.threshold), "");
    EXPECT_EQ(std::string(c.reference).empty(),
              c.priority == 3 || std::string(c.name).find("PES_") == 0 || std::string(c.name).find("Pack_") == 0 ||
                  std::string(c.name).find("SCR_") == 0 || std::string(c.name).find("LPCM_") == 0 ||
                  std::string(c.name) == "PTS_discontinuity_error")
        << c.name;
  }
  EXPECT_EQ(tr::info(check::pcr_repetition_error).limit_seconds, 0.040);
  EXPECT_EQ(tr::info(check::pcr_discontinuity_indicator_error).limit_seconds, 0.100);
  EXPECT_EQ(tr::info(check::pcr_accuracy_error).limit_seconds, 500e-9);
  EXPECT_EQ(tr::info(check::pts_error).limit_seconds, 0.700);
  EXPECT_EQ(tr::info(check::pat_error).limit_seconds, 0.5);
  EXPECT_EQ(tr::info(check::pmt_error).limit_seconds, 0.5);
  EXPECT_EQ(std::string(tr::info(check::continuity_count_error).reference), "1.4");
}

// The README's table of the checks is the table's: a row for each, in
// its order, with its name, indicator, priority, containers and threshold.
std::string readme_row(const tr::check_info &c) {
  std::string where;
  for (const auto &[bit, name] : {std::pair{tr::in_ts, "TS"}, {tr::in_m2ts, "M2TS"}, {tr::in_ps, "PS"}})
    if ((c.applies & bit) != 0) where.append(where.empty() ? "" : ", ").append(name);
  std::string row = "| ";
  row.append(c.name).append(" | ").append(c.reference).append(" | ");
  row.append(c.priority == 3 ? std::string("3 (a note unless `--strict`)") : std::to_string(c.priority));
  row.append(" | ").append(where).append(" | ").append(c.threshold).append(" |");
  return row;
}

TEST(TransportCheckTable, TheReadmeListsEveryCheck) {
  const bytes md = read_file(KXPCM_README);
  const std::string readme(md.begin(), md.end());
  size_t at = 0;
  std::string want;
  for (const tr::check_info &c : tr::check_table()) want.append(readme_row(c)).append("\n");
  for (const tr::check_info &c : tr::check_table()) {
    std::string line = "\n";
    line.append(readme_row(c)).append("\n");
    const size_t found = readme.find(line, at);
    EXPECT_NE(found, std::string::npos) << c.name << ": the README's rows should be:\n" << want;
    if (found != std::string::npos) at = found + 1;
  }
}

} // namespace
} // namespace kxpcm_test
