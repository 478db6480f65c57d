// Signals for the meter's tests, made in the test: tones, white and pink
// noise and a music-like mix, as doubles (full scale 1) per channel, and
// interleaved int32 samples of them (full scale at the top bit, 24-bit).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>
#include <vector>

namespace meter_test {

// Channels of doubles, each the same length.
using audio = std::vector<std::vector<double>>;

inline double db_to_linear(double db) { return std::pow(10.0, db / 20.0); }

// Interleaved 24-bit samples, top-aligned, rounded and clipped.
inline std::vector<int32_t> interleaved(const audio &s) {
  const size_t n = s.size(), len = s.empty() ? 0 : s[0].size();
  std::vector<int32_t> out(n * len);
  for (size_t c = 0; c < n; ++c)
    for (size_t i = 0; i < len; ++i) {
      const double v = std::clamp(std::round(s[c][i] * 8388608.0), -8388608.0, 8388607.0);
      out[i * n + c] = static_cast<int32_t>(static_cast<uint32_t>(static_cast<int32_t>(v)) << 8);
    }
  return out;
}

// Appends a sine of `seconds` at `db` dBFS peak (phase in degrees at its
// first sample, the frequency in Hz).
inline void sine(std::vector<double> &out, double rate, double hz, double db, double seconds, double phase = 0) {
  const double a = db_to_linear(db), w = 2 * std::numbers::pi * hz / rate;
  const auto count = static_cast<size_t>(std::llround(seconds * rate));
  for (size_t i = 0; i < count; ++i)
    out.push_back(a * std::sin(w * static_cast<double>(i) + phase / 180 * std::numbers::pi));
}

// Stereo 1 kHz tones: level and duration pairs, one after the other, both
// channels alike.
inline audio tone_steps(double rate, std::initializer_list<std::pair<double, double>> steps, double hz = 1000) {
  audio s(2);
  for (const auto &[db, seconds] : steps) sine(s[0], rate, hz, db, seconds);
  s[1] = s[0];
  return s;
}

// Gaussian white noise at `db` dB RMS.
inline std::vector<double> white(size_t count, double db, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> g(0.0, db_to_linear(db));
  std::vector<double> out(count);
  for (double &v : out) v = std::clamp(g(rng), -1.0, 1.0);
  return out;
}

// Pink noise (Paul Kellet's filter of white noise), about `db` dB RMS.
inline std::vector<double> pink(size_t count, double db, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> g(0.0, 1.0);
  double b0 = 0, b1 = 0, b2 = 0, b3 = 0, b4 = 0, b5 = 0, b6 = 0;
  std::vector<double> out(count);
  const double scale = db_to_linear(db) * 0.11;
  for (double &v : out) {
    const double w = g(rng);
    b0 = 0.99886 * b0 + w * 0.0555179;
    b1 = 0.99332 * b1 + w * 0.0750759;
    b2 = 0.96900 * b2 + w * 0.1538520;
    b3 = 0.86650 * b3 + w * 0.3104856;
    b4 = 0.55000 * b4 + w * 0.5329522;
    b5 = -0.7616 * b5 - w * 0.0168980;
    v = std::clamp((b0 + b1 + b2 + b3 + b4 + b5 + b6 + w * 0.5362) * scale, -1.0, 1.0);
    b6 = w * 0.115926;
  }
  return out;
}

// A slow swell of a audio: its level moved by up to `depth` dB, a cycle
// every `period` seconds, so that the loudness has a range.
inline void swell(std::vector<double> &x, double rate, double depth, double period) {
  for (size_t i = 0; i < x.size(); ++i)
    x[i] *= db_to_linear(-depth * 0.5 * (1 - std::cos(2 * std::numbers::pi * static_cast<double>(i) / rate / period)));
}

// Music-like 5.1 (L R C LFE Ls Rs): notes of a few harmonics with attack
// and decay, changing every quarter second, drum-like noise bursts on the
// fronts, quieter surrounds, a low bass on the LFE.
inline audio music_51(double rate, double seconds, uint32_t seed) {
  std::mt19937 rng(seed);
  const auto count = static_cast<size_t>(seconds * rate);
  audio s(6, std::vector<double>(count, 0.0));
  const double note = 0.25 * rate;
  std::uniform_real_distribution<double> pitch(110, 880), level(-30, -12), pan(0, 1);
  for (size_t start = 0; start < count; start += static_cast<size_t>(note)) {
    const double hz = pitch(rng), a = db_to_linear(level(rng)), p = pan(rng);
    const bool drum = rng() % 3 == 0;
    std::normal_distribution<double> hit(0, 0.2);
    for (size_t i = start; i < std::min(count, start + static_cast<size_t>(2 * note)); ++i) {
      const double t = static_cast<double>(i - start) / rate;
      const double env = a * (1 - std::exp(-t * 200)) * std::exp(-t * 3);
      double v = 0;
      for (int h = 1; h <= 4; ++h) v += std::sin(2 * std::numbers::pi * hz * h * t) / h;
      v *= env;
      const double d = drum ? hit(rng) * std::exp(-t * 30) : 0;
      s[0][i] += v * (1 - p) + d;
      s[1][i] += v * p + d;
      s[2][i] += v * 0.7;
      s[4][i] += 0.3 * v * (1 - p) + 0.2 * d;
      s[5][i] += 0.3 * v * p - 0.2 * d;
      s[3][i] += 0.3 * env * std::sin(2 * std::numbers::pi * 55 * t);
    }
  }
  for (auto &ch : s)
    for (double &v : ch) v = std::clamp(v, -1.0, 1.0);
  return s;
}

} // namespace meter_test
