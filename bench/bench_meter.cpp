// The loudness meter's speed on one core, beside libebur128 doing the same
// measurement and FFmpeg's ebur128=peak=true filter on the same samples,
// all in one run: 10 minutes (--minutes M) of 8 channels at 48 kHz, 24-bit,
// a music-like mix that swells (one programme: L R C LFE Ls Rs Lb Rb, the
// LFE left out, the surrounds weighted 1.41). The process pins itself to
// one CPU of its affinity mask (--cpu N for another) before it measures;
// FFmpeg inherits the pin and runs with one thread, on a WAV of the
// samples written to --dir (default /dev/shm).
//
//   meter        the engine: integrated, range, true peak per channel,
//                momentary and short-term series, channel levels; kernels
//                at the CPU's best level (and at each lower one with
//                --levels); threads none (with --cpus N, also its worker
//                threads on N CPUs, the feeding thread's wall time)
//   libebur128   I, LRA, true and sample peak, momentary and short-term
//                read every 100 ms, fed 100 ms at a time
//   FFmpeg       ffmpeg -i WAV -af ebur128=peak=true -f null -, and its
//                floor: the same without the filter
//
// Each figure is the median of --repeats runs (default 3), taken in turn;
// FFmpeg's is its wall time (the run, its start-up included). Then the
// figures each measured, so that the speed is of the same work.
//
//   build/release/bench/kx_bench_meter [--minutes M] [--repeats N] [--cpu N] [--cpus N] [--dir DIR] [--levels]
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include <ebur128.h>

#include "qc/meter.h"

namespace qc = kxpcm_tool::qc;

namespace {

constexpr unsigned kRate = 48000, kChannels = 8;
const double kWeights[kChannels] = {1, 1, 1, 0, 1.41, 1.41, 1.41, 1.41};
const int kTypes[kChannels] = {EBUR128_LEFT,          EBUR128_RIGHT,         EBUR128_CENTER,
                               EBUR128_UNUSED,        EBUR128_LEFT_SURROUND, EBUR128_RIGHT_SURROUND,
                               EBUR128_LEFT_SURROUND, EBUR128_RIGHT_SURROUND};

struct options {
  double minutes = 10;
  int repeats = 3;
  int cpu = -1;
  int cpus = 0;
  std::string dir = "/dev/shm";
  bool levels = false;
};

// 30 s of a mix of filtered noise and tones per channel, each with a slow
// swell of its own, repeated to the length asked (a little quieter each
// time, so that no two stretches are the same).
std::vector<int32_t> make_samples(size_t periods) {
  const size_t piece = 30 * kRate;
  std::vector<int32_t> one(piece * kChannels);
  std::mt19937 rng(33);
  std::normal_distribution<double> g(0, 1);
  for (unsigned c = 0; c < kChannels; ++c) {
    double lp = 0, bp = 0;
    const double hz = 110.0 * (c + 1), depth = 6 + c, period = 3 + c * 0.7;
    for (size_t i = 0; i < piece; ++i) {
      const double t = static_cast<double>(i) / kRate;
      lp += 0.05 * (g(rng) - lp);
      bp = 0.6 * bp + 0.4 * g(rng);
      double v = 0.15 * lp + 0.05 * bp + 0.1 * std::sin(2 * std::numbers::pi * hz * t);
      v *= std::pow(10.0, -depth * 0.5 * (1 - std::cos(2 * std::numbers::pi * t / period)) / 20);
      v = std::clamp(v * (c == 3 ? 0.5 : 1.0), -1.0, 1.0);
      one[i * kChannels + c] = static_cast<int32_t>(std::lround(v * 8388607.0)) * 256;
    }
  }
  std::vector<int32_t> out(periods * kChannels);
  for (size_t p = 0; p < periods; p += piece) {
    const size_t take = std::min(piece, periods - p);
    const double gain = std::pow(10.0, -0.1 * static_cast<double>(p / piece % 10) / 20);
    for (size_t i = 0; i < take * kChannels; ++i)
      out[p * kChannels + i] = static_cast<int32_t>(std::lround(one[i] / 256 * gain)) * 256;
  }
  return out;
}

void put32(std::ofstream &f, uint32_t v) {
  const char b[4] = {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                     static_cast<char>(v >> 24)};
  f.write(b, 4);
}

// A 24-bit WAVE_FORMAT_EXTENSIBLE file of the samples (8 channels, 7.1's mask).
void write_wav(const std::string &path, const std::vector<int32_t> &x) {
  std::ofstream f(path, std::ios::binary);
  const auto data = static_cast<uint32_t>(x.size() * 3);
  f.write("RIFF", 4);
  put32(f, 4 + 8 + 40 + 8 + data);
  f.write("WAVEfmt ", 8);
  put32(f, 40);
  put32(f, 0xFFFE | kChannels << 16);
  put32(f, kRate);
  put32(f, kRate * kChannels * 3);
  put32(f, (kChannels * 3) | 24 << 16);
  put32(f, 22 | 24 << 16);
  put32(f, 0x63F); // FL FR FC LFE BL BR SL SR
  const unsigned char pcm[16] = {1, 0, 0, 0, 0, 0, 0x10, 0, 0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71};
  f.write(reinterpret_cast<const char *>(pcm), 16);
  f.write("data", 4);
  put32(f, data);
  std::vector<char> bytes(x.size() * 3);
  for (size_t i = 0; i < x.size(); ++i) {
    const auto u = static_cast<uint32_t>(x[i]) >> 8;
    bytes[3 * i] = static_cast<char>(u);
    bytes[3 * i + 1] = static_cast<char>(u >> 8);
    bytes[3 * i + 2] = static_cast<char>(u >> 16);
  }
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

double seconds_of(const std::function<void()> &run) {
  const auto t0 = std::chrono::steady_clock::now();
  run();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

struct figures {
  double integrated = 0, range = 0, true_peak_db = 0;
};

figures run_meter(const std::vector<int32_t> &x, kxenc::kernel_level level, int threads = 0) {
  qc::meter_options o;
  o.rate = kRate;
  o.channels = kChannels;
  o.threads = threads;
  o.level = level;
  qc::programme_spec p;
  for (unsigned c = 0; c < kChannels; ++c) {
    p.channels.push_back(c);
    p.weights.push_back(kWeights[c]);
  }
  o.programmes = {p};
  qc::meter m(o);
  // As a reader hands them over: 40 ms frames.
  const size_t frame = kRate / 25, periods = x.size() / kChannels;
  for (size_t at = 0; at < periods; at += frame) m.feed(x.data() + at * kChannels, std::min(frame, periods - at));
  const qc::programme_result &r = m.finish().programmes[0];
  return {r.integrated_lufs, r.range_lu, qc::decibels(r.true_peak)};
}

figures run_libebur128(const std::vector<int32_t> &x) {
  ebur128_state *st = ebur128_init(
      kChannels, kRate, EBUR128_MODE_I | EBUR128_MODE_LRA | EBUR128_MODE_TRUE_PEAK | EBUR128_MODE_SAMPLE_PEAK);
  for (unsigned c = 0; c < kChannels; ++c) ebur128_set_channel(st, c, kTypes[c]);
  const size_t block = kRate / 10, periods = x.size() / kChannels;
  double max_m = -HUGE_VAL, max_s = -HUGE_VAL;
  for (size_t at = 0; at < periods; at += block) {
    ebur128_add_frames_int(st, x.data() + at * kChannels, std::min(block, periods - at));
    double m = 0, s = 0;
    ebur128_loudness_momentary(st, &m);
    ebur128_loudness_shortterm(st, &s);
    max_m = std::max(max_m, m);
    max_s = std::max(max_s, s);
  }
  figures f;
  ebur128_loudness_global(st, &f.integrated);
  ebur128_loudness_range(st, &f.range);
  double tp = 0;
  for (unsigned c = 0; c < kChannels; ++c) {
    double v = 0;
    ebur128_true_peak(st, c, &v);
    tp = std::max(tp, v);
  }
  f.true_peak_db = qc::decibels(tp);
  ebur128_destroy(&st);
  return f;
}

// Runs a command, its output into `log`; false if it failed.
bool run_command(const std::string &command, const std::string &log) {
  const int status = std::system((command + " >" + log + " 2>&1").c_str());
  return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// FFmpeg's summary figures from its log.
figures ffmpeg_figures(const std::string &log) {
  std::ifstream f(log);
  std::string line;
  figures r;
  bool summary = false;
  while (std::getline(f, line)) {
    if (line.find("Summary:") != std::string::npos) summary = true;
    if (!summary) continue;
    const auto value = [&](const char *key, double &out) {
      const size_t at = line.find(key);
      if (at != std::string::npos) out = std::atof(line.c_str() + at + std::strlen(key));
    };
    value("I:", r.integrated);
    value("LRA:", r.range);
    value("Peak:", r.true_peak_db);
  }
  return r;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string cpu_model() {
  std::ifstream f("/proc/cpuinfo");
  for (std::string line; std::getline(f, line);)
    if (line.rfind("model name", 0) == 0) return line.substr(line.find(':') + 2);
  return "unknown CPU";
}

options parse(int argc, char **argv) {
  options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool more = i + 1 < argc;
    if (a == "--minutes" && more)
      o.minutes = std::atof(argv[++i]);
    else if (a == "--repeats" && more)
      o.repeats = std::max(1, std::atoi(argv[++i]));
    else if (a == "--cpu" && more)
      o.cpu = std::atoi(argv[++i]);
    else if (a == "--cpus" && more)
      o.cpus = std::atoi(argv[++i]);
    else if (a == "--dir" && more)
      o.dir = argv[++i];
    else if (a == "--levels")
      o.levels = true;
    else {
      std::fprintf(stderr, "usage: %s [--minutes M] [--repeats N] [--cpu N] [--cpus N] [--dir DIR] [--levels]\n",
                   argv[0]);
      std::exit(2);
    }
  }
  return o;
}

// Pins the process to `count` CPUs of its mask from `wanted` on (or the
// first); returns the first.
int pin(int wanted, int count, const cpu_set_t &set) {
  int cpu = wanted;
  if (cpu < 0 || !CPU_ISSET(cpu, &set))
    for (cpu = 0; cpu < CPU_SETSIZE && !CPU_ISSET(cpu, &set); ++cpu) {
    }
  cpu_set_t some;
  CPU_ZERO(&some);
  for (int k = 0, taken = 0; k < CPU_SETSIZE && taken < count; ++k) {
    const int c = (cpu + k) % CPU_SETSIZE; // on from the first, round to the lowest
    if (CPU_ISSET(c, &set)) {
      CPU_SET(c, &some);
      ++taken;
    }
  }
  return sched_setaffinity(0, sizeof some, &some) == 0 ? cpu : -1;
}

} // namespace

int main(int argc, char **argv) {
  const options o = parse(argc, argv);
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  sched_getaffinity(0, sizeof allowed, &allowed);
  const int cpu = pin(o.cpu, 1, allowed);
  const auto periods = static_cast<size_t>(o.minutes * 60 * kRate);
  std::printf("kx_bench_meter: %.3g min of %u channels at %u Hz, 24-bit; %s, pinned to CPU %d; best kernels %s\n",
              o.minutes, kChannels, kRate, cpu_model().c_str(), cpu,
              kxenc::kKernelLevelNames[static_cast<int>(kxenc::cpu_kernel_level())]);
  const std::vector<int32_t> x = make_samples(periods);
  const std::string wav = o.dir + "/kx_bench_meter_" + std::to_string(getpid()) + ".wav";
  const std::string log = wav + ".log";
  write_wav(wav, x);
  std::vector<kxenc::kernel_level> levels = {kxenc::kernel_level::best};
  if (o.levels)
    for (int l = static_cast<int>(kxenc::cpu_kernel_level()) - 1; l >= 0; --l)
      levels.push_back(static_cast<kxenc::kernel_level>(l));
  std::vector<std::vector<double>> meter_times(levels.size());
  std::vector<double> ebur_times, ffmpeg_times, floor_times, threaded_times;
  figures mine, theirs, ffmpeg;
  const std::string quiet = "ffmpeg -nostdin -hide_banner -nostats -threads 1 -filter_threads 1 -i " + wav;
  bool ffmpeg_ok = true;
  for (int r = 0; r < o.repeats; ++r) {
    for (size_t k = 0; k < levels.size(); ++k)
      meter_times[k].push_back(seconds_of([&] { mine = run_meter(x, levels[k]); }));
    if (o.cpus > 1) {
      pin(cpu, o.cpus, allowed);
      threaded_times.push_back(seconds_of([&] { run_meter(x, kxenc::kernel_level::best, -1); }));
      pin(cpu, 1, allowed);
    }
    ebur_times.push_back(seconds_of([&] { theirs = run_libebur128(x); }));
    ffmpeg_times.push_back(
        seconds_of([&] { ffmpeg_ok = run_command(quiet + " -af ebur128=peak=true -f null -", log) && ffmpeg_ok; }));
    ffmpeg = ffmpeg_figures(log);
    floor_times.push_back(
        seconds_of([&] { ffmpeg_ok = run_command(quiet + " -f null -", log + ".floor") && ffmpeg_ok; }));
  }
  std::remove(wav.c_str());
  std::remove(log.c_str());
  std::remove((log + ".floor").c_str());
  const double ff = median(ffmpeg_times);
  std::printf("%-34s %9s %9s %12s\n", "", "seconds", "x FFmpeg", "x realtime");
  const auto row = [&](const std::string &name, double s) {
    std::printf("%-34s %9.3f %9.3f %12.0f\n", name.c_str(), s, s / ff, o.minutes * 60 / s);
  };
  for (size_t k = 0; k < levels.size(); ++k)
    row(std::string("meter, ") +
            kxenc::kKernelLevelNames[static_cast<int>(k == 0 ? kxenc::cpu_kernel_level() : levels[k])] + " kernels",
        median(meter_times[k]));
  if (o.cpus > 1) row("meter, its threads on " + std::to_string(o.cpus) + " CPUs", median(threaded_times));
  row("libebur128", median(ebur_times));
  row("FFmpeg ebur128=peak=true", ff);
  row("FFmpeg, reading alone", median(floor_times));
  if (!ffmpeg_ok) std::printf("(ffmpeg failed: its rows are not measurements)\n");
  std::printf("figures      integrated LUFS  range LU  true peak dBTP\n");
  std::printf("meter        %15.2f %9.2f %15.2f\n", mine.integrated, mine.range, mine.true_peak_db);
  std::printf("libebur128   %15.2f %9.2f %15.2f\n", theirs.integrated, theirs.range, theirs.true_peak_db);
  std::printf("FFmpeg       %15.2f %9.2f %15.2f\n", ffmpeg.integrated, ffmpeg.range, ffmpeg.true_peak_db);
  return 0;
}
