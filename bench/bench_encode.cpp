// The encoder's speed as a host sees it, against what moving the same bytes
// costs and against FFmpeg's encoders, all measured in one run.
//
// Every format at 2 and 8 channels (DVD LPCM at 20 and 24 bits at the 6 and
// 5 channels it admits at most) and every admitted width, 48000 Hz, the
// AES3 formats at 25 and 29.97 fps; 10 s of pseudo-random audio each,
// handed over in one call (and in 1 ms chunks) to an encoder whose
// write_bytes only counts. Beside it, in the same run:
//   copy floor   memcpy of the same input, frame by frame, into a buffer of
//                one frame, with the same callbacks (SMPTE 331M, whose
//                output is up to 8 times its input: memcpy of its output's
//                size, frame by frame)
//   scalar, ref  the same encode with the portable and the reference
//                kernels forced
//   FFmpeg       its encoder of the same bytes, send and receive only
//   threads      4 and all cores, one encoder each, as aggregate input
//                throughput, beside memcpy in as many threads
// Each figure is the median over repetitions; one table at the end.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <benchmark/benchmark.h>

#include "api/encoder.h"
#include "format/formats.h"
#include "kx_enc_pcm.h"
#include "pack/select.h"

#ifdef KX_BENCH_FFMPEG
#include "ffmpeg_peer.h"
#endif

namespace {

using kxenc::kernel_level;

constexpr uint32_t kRate = 48000;
constexpr size_t kSeconds = 10;
constexpr size_t kPeriods = kRate * kSeconds;
constexpr int kRepetitions = 5;
constexpr double kMinTime = 0.05;

struct layout {
  int32_t pcm_type;
  const char *format;
  unsigned channels;
  unsigned bits;
  int32_t frc; // frameRateCode: 3 is 25 fps, 4 is 29.97 fps
  size_t unit() const { return (bits == 16 ? 2u : 3u) * channels; }
  size_t input_bytes() const { return kPeriods * unit(); }
  int32_t bits_code() const { return bits == 16 ? PCM_BITS_16 : bits == 20 ? PCM_BITS_20 : PCM_BITS_24; }
  bool aes3() const { return kxenc::find_format(pcm_type)->video_frames; }
  const char *fps() const { return !aes3() ? "" : frc == 3 ? "25" : "29.97"; }
};

pcm_a_settings settings_of(const layout &l);

std::vector<layout> layouts() {
  struct fmt {
    int32_t pcm_type;
    const char *name;
  };
  const fmt formats[] = {{PCM_TYPE_STD_LPCM, "Standard"}, {PCM_TYPE_HDMV, "HDMV"},      {PCM_TYPE_DVD, "DVD"},
                         {PCM_TYPE_AES3_302M, "302M"},    {PCM_TYPE_AES3_331M, "331M"}, {PCM_TYPE_AES3_382M, "382M"}};
  std::vector<layout> out;
  for (const fmt &f : formats)
    for (unsigned want : {2u, 8u})
      for (unsigned bits : {16u, 20u, 24u}) {
        const bool aes3 = kxenc::find_format(f.pcm_type)->video_frames;
        // The largest count up to `want` that the settings check admits
        // (DVD LPCM takes 20 bits up to 6 channels, 24 bits up to 5).
        unsigned channels = want;
        for (; channels > 0; --channels) {
          const pcm_a_settings s = settings_of({f.pcm_type, f.name, channels, bits, 3});
          if (pcmOutAudioCheckSettings(&s, 0, kRate) == PCM_CHECK_OK) break;
        }
        if (channels == 0 || (want == 8 && channels <= 2)) continue;
        for (int32_t frc : {3, 4}) {
          if (!aes3 && frc == 4) continue;
          out.push_back({f.pcm_type, f.name, channels, bits, frc});
        }
      }
  return out;
}

// 10 s of the widest layout, pseudo-random; every layout reads its start.
const std::vector<uint8_t> &input() {
  static const std::vector<uint8_t> data = [] {
    std::vector<uint8_t> v(kPeriods * 8 * 3);
    uint64_t x = 0x9E3779B97F4A7C15u;
    for (size_t i = 0; i < v.size(); i += 8) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      std::memcpy(&v[i], &x, std::min<size_t>(8, v.size() - i));
    }
    return v;
  }();
  return data;
}

// The host's output stream: it only counts.
struct counting_stream {
  bufstream_tt bs{};
  uint64_t bytes = 0;
  uint64_t frames = 0;
};
uint32_t count_bytes(bufstream_tt *bs, const uint8_t *bytes, uint32_t count) {
  benchmark::DoNotOptimize(bytes);
  reinterpret_cast<counting_stream *>(bs)->bytes += count;
  return count;
}
uint32_t count_info(bufstream_tt *bs, uint32_t, uint32_t id, void *, uint32_t) {
  if (id == FRAME_INFO) ++reinterpret_cast<counting_stream *>(bs)->frames;
  return 0;
}
void init_stream(counting_stream &s) {
  s.bs.write_bytes = count_bytes;
  s.bs.side_info = count_info;
}

pcm_a_settings settings_of(const layout &l) {
  pcm_a_settings s;
  std::memset(&s, 0, sizeof s);
  s.pcm_type = l.pcm_type;
  s.num_channels = static_cast<uint16_t>(l.channels);
  s.bits_code = l.bits_code();
  s.drc_code = 128;
  return s;
}

// The encoder's own frame plan, read from an encoder set up for the layout.
struct frame_plan {
  uint32_t in[kxenc::kCadenceSlots] = {}, out[kxenc::kCadenceSlots] = {};
  uint32_t header = 0;
  bool video = false;
  uint32_t periods = 0; // of the first frame
};

frame_plan plan_of(const layout &l) {
  const pcm_a_settings s = settings_of(l);
  counting_stream out;
  init_stream(out);
  frame_plan p;
  pcm_encoder_tt *enc = pcmOutAudioNew(nullptr, &s, 0, l.frc, kRate);
  if (enc == nullptr || pcmOutAudioInit(enc, &out.bs) != 0) {
    pcmOutAudioFree(enc);
    return p;
  }
  for (uint32_t k = 0; k < kxenc::kCadenceSlots; ++k) {
    p.in[k] = enc->plan.in_frame_bytes[k];
    p.out[k] = enc->plan.out_frame_bytes[k];
  }
  p.header = enc->plan.frame_header_bytes;
  p.video = enc->plan.video_frames;
  p.periods = (*enc->plan.samples)[0];
  (void)pcmOutAudioDone(enc, 1);
  pcmOutAudioFree(enc);
  return p;
}

// ---------------------------------------------------------------------------
// What is measured
// ---------------------------------------------------------------------------

enum class kind { chosen, chunks, scalar, reference, copy, out_copy, ffmpeg };
const char *kind_name(kind k) {
  switch (k) {
  case kind::chosen: return "chosen";
  case kind::chunks: return "chunks_1ms";
  case kind::scalar: return "scalar";
  case kind::reference: return "reference";
  case kind::copy: return "copy_floor";
  case kind::out_copy: return "output_copy";
  default: return "ffmpeg";
  }
}

void encode(benchmark::State &state, const layout &l, kernel_level level, size_t chunk_bytes) {
  const pcm_a_settings s = settings_of(l);
  const uint8_t *in = input().data();
  const size_t n = l.input_bytes();
  const size_t chunk = chunk_bytes == 0 ? n : chunk_bytes;
  counting_stream out;
  init_stream(out);
  for (auto _ : state) {
    pcm_encoder_tt *enc = pcmOutAudioNew(nullptr, &s, 0, l.frc, kRate);
    if (enc == nullptr) {
      state.SkipWithError("settings refused");
      return;
    }
    if (level != kernel_level::best) kxenc::force_kernel_level(enc, level);
    if (pcmOutAudioInit(enc, &out.bs) != 0) {
      pcmOutAudioFree(enc);
      state.SkipWithError("Init failed");
      return;
    }
    bool failed = false;
    for (size_t pos = 0; pos < n && !failed; pos += chunk)
      failed = pcmOutAudioPutBytes(enc, in + pos, static_cast<uint32_t>(std::min(chunk, n - pos))) != 0;
    failed = pcmOutAudioDone(enc, 0) != 0 || failed;
    pcmOutAudioFree(enc);
    if (failed) {
      state.SkipWithError("a put or Done failed");
      return;
    }
  }
  benchmark::DoNotOptimize(out.bytes);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

// memcpy frame by frame into a buffer of one frame, with the callbacks of
// a frame: of the input's frames, or (output) of the output's frames from
// a buffer of the whole output's size.
void copy_frames(benchmark::State &state, const layout &l, bool output) {
  const frame_plan plan = plan_of(l);
  if (plan.in[0] == 0) {
    state.SkipWithError("no frame plan");
    return;
  }
  const size_t n = l.input_bytes();
  size_t out_total = 0;
  for (size_t pos = 0, slot = 0; pos < n; pos += plan.in[slot], slot = plan.video ? (slot + 1) % 5 : 0)
    out_total += plan.header + plan.out[slot];
  static std::vector<uint8_t> whole_output; // made once, before the timed threads start
  if (output && state.thread_index() == 0 && whole_output.size() < out_total) whole_output.assign(out_total, 0x5A);
  std::vector<uint8_t> frame(output ? plan.header + plan.out[0] : plan.in[0]);
  counting_stream out;
  init_stream(out);
  const uint8_t *src = input().data();
  for (auto _ : state) {
    size_t slot = 0, from = 0;
    for (size_t pos = 0; pos < n;) {
      const size_t in_bytes = std::min<size_t>(plan.in[slot], n - pos);
      const size_t bytes = output ? plan.header + plan.out[slot] : in_bytes;
      std::memcpy(frame.data(), (output ? whole_output.data() : src) + from, bytes);
      out.bs.write_bytes(&out.bs, frame.data(), static_cast<uint32_t>(bytes));
      frame_info_tt info{};
      info.bytes = static_cast<uint32_t>(bytes);
      out.bs.side_info(&out.bs, 0, FRAME_INFO, &info, sizeof info);
      benchmark::ClobberMemory();
      pos += in_bytes;
      from += bytes;
      if (plan.video) slot = slot == 4 ? 0 : slot + 1;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

#ifdef KX_BENCH_FFMPEG
// The encoder and its frames are made for each repetition and freed after
// it, so that FFmpeg's memory is not held while the others run.
void ffmpeg(benchmark::State &state, const layout &l, unsigned frame_periods) {
  auto peer = kxbench::make_ffmpeg_peer(l.pcm_type, l.channels, l.bits, input().data(), kPeriods, frame_periods);
  if (!peer) {
    state.SkipWithError("no FFmpeg encoder");
    return;
  }
  size_t bytes = 0;
  for (auto _ : state) bytes += peer->encode();
  benchmark::DoNotOptimize(bytes);
  if (bytes == 0) state.SkipWithError("FFmpeg encoded nothing");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * l.input_bytes()));
}
#endif

// ---------------------------------------------------------------------------
// The table
// ---------------------------------------------------------------------------

struct key {
  size_t layout;
  kind what;
  int threads;
  bool operator<(const key &o) const { return std::tie(layout, what, threads) < std::tie(o.layout, o.what, o.threads); }
};

struct figure {
  double median = 0, spread = 0; // MB/s of input; half the range over the median
  bool ok() const { return median > 0; }
};

class table_reporter : public benchmark::BenchmarkReporter {
public:
  table_reporter(std::vector<layout> ls, std::map<std::string, key> names, std::vector<std::string> peers)
      : layouts_(std::move(ls)), names_(std::move(names)), peers_(std::move(peers)) {}

  bool ReportContext(const Context &) override { return true; }

  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &r : runs) {
      if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
      const auto it = names_.find(r.run_name.function_name);
      if (it == names_.end()) continue;
      key k = it->second;
      k.threads = static_cast<int>(r.threads);
      const auto c = r.counters.find("bytes_per_second");
      if (c != r.counters.end()) samples_[k].push_back(c->second.value / 1e6);
    }
    std::fputc('.', stderr);
  }

  void Finalize() override {
    std::fputc('\n', stderr);
    print();
  }

private:
  figure get(size_t layout, kind what, int threads = 1) const {
    const auto it = samples_.find({layout, what, threads});
    if (it == samples_.end() || it->second.empty()) return {};
    std::vector<double> v = it->second;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    const double median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    return {median, (v.back() - v.front()) / 2 / median};
  }

  static std::string num(double v, const char *fmt = "%.0f") {
    if (!(v > 0) || !std::isfinite(v)) return "-";
    char b[32];
    std::snprintf(b, sizeof b, fmt, v);
    return b;
  }
  static std::string ratio(double a, double b) { return a > 0 && b > 0 ? num(a / b, "%.2f") : "-"; }

  void print() const {
    std::printf("\n%s\n", machine().c_str());
    std::printf("Input MB/s (10^6 bytes of the host's samples per second), medians of %d repetitions, "
                "+-%% half their range.\n",
                kRepetitions);
    std::printf("x floor: over the copy floor (memcpy of the input, frame by frame, same callbacks); for 331M "
                "over memcpy of its output's size.\n");
    std::printf("1ms: 1 ms chunks over one call. scalar, ref: the portable and the reference kernels forced. "
                "FFmpeg: send and receive only, MB/s of the\n");
    std::printf("same audio (encoder in the last column). T threads, one encoder each: aggregate MB/s; scale: "
                "over the lower of T x our one-thread\n");
    std::printf("speed and our one-thread speed x memcpy's T-thread / one-thread ratio; copy: memcpy's "
                "aggregate MB/s.\n\n");
    const int all = static_cast<int>(std::thread::hardware_concurrency());
    std::printf("%-8s %2s %4s %5s | %8s %5s %8s %6s %5s | %6s %6s %8s | %8s %6s %6s | %8s %5s %8s | %8s %5s %8s | %s\n",
                "format", "ch", "bits", "fps", "MB/s", "+-%", "floor", "xfloor", "1ms", "scalar", "xfloor", "ref",
                "FFmpeg", "x FF", "scal/FF", "4T MB/s", "scale", "4T copy", (std::to_string(all) + "T MB/s").c_str(),
                "scale", (std::to_string(all) + "T copy").c_str(), "FFmpeg encoder");
    for (size_t i = 0; i < layouts_.size(); ++i) {
      const layout &l = layouts_[i];
      const bool out_floor = l.pcm_type == PCM_TYPE_AES3_331M;
      const figure chosen = get(i, kind::chosen), floor = get(i, out_floor ? kind::out_copy : kind::copy);
      const figure chunks = get(i, kind::chunks), scalar = get(i, kind::scalar), ref = get(i, kind::reference);
      const figure ff = get(i, kind::ffmpeg), copy1 = get(i, kind::copy);
      if (!chosen.ok() && !floor.ok() && !ff.ok()) continue; // left out by a filter
      std::string threads;
      for (int t : {4, all}) {
        const figure agg = get(i, kind::chosen, t), copy = get(i, kind::copy, t);
        // Where memcpy stops scaling first, the cap is its aggregate scaled
        // to our single-thread speed relative to its own.
        double cap = t * chosen.median;
        if (copy.ok() && copy1.ok()) cap = std::min(cap, copy.median / copy1.median * chosen.median);
        threads +=
            " | " + pad(num(agg.median), 8) + " " + pad(ratio(agg.median, cap), 5) + " " + pad(num(copy.median), 8);
      }
      std::printf("%-8s %2u %4u %5s | %8s %5s %8s %6s %5s | %6s %6s %8s | %8s %6s %6s%s | %s\n", l.format, l.channels,
                  l.bits, l.fps(), num(chosen.median).c_str(), num(chosen.spread * 100, "%.1f").c_str(),
                  num(floor.median).c_str(), ratio(chosen.median, floor.median).c_str(),
                  ratio(chunks.median, chosen.median).c_str(), num(scalar.median).c_str(),
                  ratio(scalar.median, floor.median).c_str(), num(ref.median).c_str(), num(ff.median).c_str(),
                  ratio(chosen.median, ff.median).c_str(), ratio(scalar.median, ff.median).c_str(), threads.c_str(),
                  peers_[i].empty() ? "-" : peers_[i].c_str());
    }
    std::fflush(stdout);
  }

  static std::string pad(const std::string &s, size_t w) {
    return s.size() >= w ? s : std::string(w - s.size(), ' ') + s;
  }

  static std::string machine() {
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line, model = "unknown CPU", family, number;
    auto value = [&line] { return line.substr(line.find(':') + 2); };
    while (std::getline(cpuinfo, line) && (model == "unknown CPU" || family.empty() || number.empty())) {
      if (line.rfind("model name", 0) == 0)
        model = value();
      else if (line.rfind("cpu family", 0) == 0)
        family = value();
      else if (line.rfind("model", 0) == 0 && line.find(':') != std::string::npos)
        number = value();
    }
    if (!family.empty()) model += " (family " + family + ", model " + number + ")";
    const char *level[] = {"reference", "scalar", "SSSE3", "AVX2", "AVX-512", "best"};
    return "Machine: " + model + ", " + std::to_string(std::thread::hardware_concurrency()) +
           " logical CPUs; kernels chosen at level " + level[static_cast<int>(kxenc::cpu_kernel_level())];
  }

  std::vector<layout> layouts_;
  std::map<std::string, key> names_;
  std::vector<std::string> peers_;
  std::map<key, std::vector<double>> samples_;
};

} // namespace

int main(int argc, char **argv) {
  // Repetitions in random order across all the benchmarks, so that a slow
  // spell of the machine touches the figures of many cases a little rather
  // than one case's figures all together; a flag given on the command line
  // comes later and wins.
  std::vector<char *> args(argv, argv + argc);
  char interleave[] = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave);
  argc = static_cast<int>(args.size());
  argv = args.data();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  const std::vector<layout> ls = layouts();
  std::map<std::string, key> names;
  std::vector<std::string> peer_names(ls.size());
  const int all = static_cast<int>(std::thread::hardware_concurrency());

  for (size_t i = 0; i < ls.size(); ++i) {
    const layout &l = ls[i];
    const std::string base = std::string(l.format) + "/" + std::to_string(l.channels) + "ch/" + std::to_string(l.bits) +
                             "bit" + (l.aes3() ? std::string("/") + l.fps() + "fps" : "") + "/";
    auto add = [&](kind what, auto &&fn) {
      const std::string name = base + kind_name(what);
      names[name] = {i, what, 1};
      return benchmark::RegisterBenchmark(name.c_str(), fn)
          ->Repetitions(what == kind::reference ? 3 : kRepetitions)
          ->MinTime(what == kind::reference ? 0.01 : kMinTime)
          ->UseRealTime()
          ->Unit(benchmark::kMillisecond);
    };
    // Threads for every LPCM layout and the AES3 layouts at 25 fps.
    const bool threaded = !l.aes3() || l.frc == 3;
    auto *chosen = add(kind::chosen, [l](benchmark::State &s) { encode(s, l, kernel_level::best, 0); });
    auto *copy = add(kind::copy, [l](benchmark::State &s) { copy_frames(s, l, false); });
    if (threaded)
      for (auto *b : {chosen, copy}) b->Threads(1)->Threads(4)->Threads(all);
    const size_t chunk = kRate / 1000 * l.unit();
    add(kind::chunks, [l, chunk](benchmark::State &s) { encode(s, l, kernel_level::best, chunk); });
    add(kind::scalar, [l](benchmark::State &s) { encode(s, l, kernel_level::scalar, 0); });
    add(kind::reference, [l](benchmark::State &s) { encode(s, l, kernel_level::reference, 0); });
    if (l.pcm_type == PCM_TYPE_AES3_331M) add(kind::out_copy, [l](benchmark::State &s) { copy_frames(s, l, true); });
#ifdef KX_BENCH_FFMPEG
    const unsigned frame_periods = plan_of(l).periods;
    if (auto peer = kxbench::make_ffmpeg_peer(l.pcm_type, l.channels, l.bits, input().data(), kRate, frame_periods)) {
      peer_names[i] = peer->name();
      add(kind::ffmpeg, [l, frame_periods](benchmark::State &s) { ffmpeg(s, l, frame_periods); });
    }
#endif
  }

  table_reporter reporter(ls, names, peer_names);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
