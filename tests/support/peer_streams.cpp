/*
 * Makes test input and hands it to FFmpeg. The sample generators write little-endian samples
 * through one shared packing helper, the program stream writer wraps LPCM frames in MPEG-2 packs
 * and PES packets, and the runner passes files to an ffmpeg process and reads its output back. The
 * functions work on byte vectors and share no state; only the runner touches the disk, in a
 * directory it creates and removes on each call.
 */
#include "peer_streams.h"

#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

#include <gtest/gtest.h>

namespace kxtest {

namespace fs = std::filesystem;

std::optional<bytes> run_ffmpeg(const std::vector<std::pair<std::string, bytes>> &files, const std::string &args,
                                const std::string &output) {
  // The process id keeps parallel test processes apart, and the atomic counter keeps calls within
  // one process apart.
  static std::atomic<unsigned> runs{0};
  const fs::path dir =
      fs::path(testing::TempDir()) / ("kx_peer_" + std::to_string(getpid()) + "_" + std::to_string(runs.fetch_add(1)));
  fs::create_directories(dir);
  // Each temporary stream is closed at the end of its statement, so the files are written out
  // before ffmpeg starts.
  for (const auto &[name, b] : files)
    std::ofstream(dir / name, std::ios::binary)
        .write(reinterpret_cast<const char *>(b.data()), static_cast<std::streamsize>(b.size()));
  const std::string cmd = "cd '" + dir.string() + "' && ffmpeg -nostdin -v error -y " + args;
  std::optional<bytes> result;
  // A failed command or an output file that cannot be opened leaves the result empty; an output
  // file of zero bytes gives an empty vector instead.
  if (std::system(cmd.c_str()) == 0) {
    std::ifstream f(dir / output, std::ios::binary);
    if (f) result = bytes(std::istreambuf_iterator<char>(f), {});
  }
  fs::remove_all(dir);
  return result;
}

namespace {

void put16(bytes &b, unsigned v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

// An MPEG-2 pack header with its system clock reference, and a mux rate
// that no frame outruns.
void pack_header(bytes &b, uint64_t scr) {
  b.insert(b.end(), {0x00, 0x00, 0x01, 0xBA});
  // The 33-bit clock base is split around marker bits: bits 32-30, 29-15 and 14-0. A base of 36000
  // gives 44 00 0C 65 04, and the 01 after it ends a zero extension with its marker.
  b.push_back(static_cast<uint8_t>(0x44 | (scr >> 27 & 0x38) | (scr >> 28 & 0x03)));
  b.push_back(static_cast<uint8_t>(scr >> 20));
  b.push_back(static_cast<uint8_t>((scr >> 12 & 0xF8) | 0x04 | (scr >> 13 & 0x03)));
  b.push_back(static_cast<uint8_t>(scr >> 5));
  b.push_back(static_cast<uint8_t>((scr << 3 & 0xF8) | 0x04));
  b.push_back(0x01);
  const unsigned mux = 25200; // 50-byte units a second: 10.08 Mbit/s
  // The 22-bit rate is followed by two marker bits: 25200 becomes 01 89 C3.
  b.push_back(static_cast<uint8_t>(mux >> 14));
  b.push_back(static_cast<uint8_t>(mux >> 6));
  b.push_back(static_cast<uint8_t>((mux << 2 & 0xFC) | 0x03));
  // Reserved bits set, with a stuffing length of zero.
  b.push_back(0xF8);
}

// Writes the 33-bit time stamp in five bytes, with a marker in the lowest bit of the first, third
// and fifth. A value of 45000 gives 21 00 03 5F 91.
void pts_field(bytes &b, uint64_t pts) {
  b.push_back(static_cast<uint8_t>(0x21 | (pts >> 29 & 0x0E)));
  b.push_back(static_cast<uint8_t>(pts >> 22));
  b.push_back(static_cast<uint8_t>((pts >> 14 & 0xFE) | 1));
  b.push_back(static_cast<uint8_t>(pts >> 7));
  b.push_back(static_cast<uint8_t>((pts << 1 & 0xFE) | 1));
}

} // namespace

bytes dvd_program_stream(const bytes &payload, std::size_t frame_bytes, unsigned channels, unsigned bits,
                         uint32_t rate) {
  // The audio frame header: quantisation (0 16, 1 20, 2 24 bits), rate (0
  // 48 kHz, 1 96 kHz), channels less one; no dynamic range control.
  const uint8_t quant = static_cast<uint8_t>(bits == 16 ? 0 : bits == 20 ? 1 : 2);
  const uint8_t params = static_cast<uint8_t>(quant << 6 | (rate == 48000 ? 0 : 1) << 4 | (channels - 1));
  // Ticks are those of the 90 kHz clock. A 320-byte frame of 16-bit stereo at 48 kHz lasts 320 /
  // 2.1333 = 150 ticks, which is 1/600 s.
  const double bytes_per_tick = channels * bits / 8.0 * rate / 90000.0;
  bytes b;
  uint64_t pts = 45000; // 0.5 s
  // frame_bytes must not be zero, or the loop would never advance.
  for (std::size_t at = 0; at < payload.size(); at += frame_bytes) {
    const std::size_t n = std::min(frame_bytes, payload.size() - at);
    // The pack's clock runs 9000 ticks, 0.1 s, ahead of the presentation time; the test keeps the
    // unsigned difference from wrapping.
    pack_header(b, pts > 9000 ? pts - 9000 : 0);
    // Three flag and length bytes, five of time stamp, seven of substream and audio header, then
    // the frame. The field has 16 bits, so a frame may hold at most 65520 bytes.
    const std::size_t pes_length = 3 + 5 + 7 + n;
    b.insert(b.end(), {0x00, 0x00, 0x01, 0xBD});
    put16(b, static_cast<unsigned>(pes_length));
    b.insert(b.end(), {0x80, 0x80, 0x05});
    pts_field(b, pts);
    // Substream 0xA0, one frame header, the first access unit at its start.
    b.insert(b.end(), {0xA0, 0x01, 0x00, 0x04, 0x00, params, 0x80});
    b.insert(b.end(), payload.begin() + static_cast<long>(at), payload.begin() + static_cast<long>(at + n));
    pts += static_cast<uint64_t>(std::llround(static_cast<double>(n) / bytes_per_tick));
  }
  b.insert(b.end(), {0x00, 0x00, 0x01, 0xB9});
  return b;
}

namespace {

// The shift moves a 20-bit sample to the top of its 3-byte container: -1 is written as F0 FF FF.
// Converting to unsigned first lets negative values wrap, and the sign bits above the container
// are not written.
void put_sample(bytes &b, int32_t v, unsigned bits) {
  const unsigned width = bits == 16 ? 2 : 3;
  const auto u = static_cast<uint32_t>(v) << (8 * width - bits);
  for (unsigned k = 0; k < width; ++k) b.push_back(static_cast<uint8_t>(u >> 8 * k));
}

} // namespace

bytes music(std::size_t periods, unsigned channels, unsigned bits, uint32_t rate, uint32_t seed) {
  std::mt19937 rng(seed);
  // Low voices loud, high ones soft, as music's spectrum falls.
  std::uniform_real_distribution<double> octave(0.0, 4.5), phase(0.0, 6.283185307179586), slow(0.2, 3.0);
  std::normal_distribution<double> hiss(0.0, 1.0);
  struct voice {
    double f, a, p, env_f, env_p;
  };
  std::vector<std::vector<voice>> voices(channels);
  // A quarter of full scale shared by three voices, about 2731 each at 16 bits, so the sines
  // together cannot clip.
  const double full = std::ldexp(1.0, static_cast<int>(bits) - 1), amp = 0.25 * full / 3.0;
  for (auto &v : voices)
    for (int k = 0; k < 3; ++k) {
      // Octaves above 60 Hz, up to about 1358 Hz; each octave lowers the amplitude by a factor of
      // the square root of 2.
      const double o = octave(rng);
      // Braced initialisers are evaluated left to right, so the draws from rng keep a fixed order
      // for a given seed.
      v.push_back({60.0 * std::exp2(o), amp * std::exp2(-o / 2), phase(rng), slow(rng), phase(rng)});
    }
  bytes b;
  b.reserve(periods * channels * 3);
  for (std::size_t s = 0; s < periods; ++s) {
    const double t = static_cast<double>(s) / rate;
    for (unsigned c = 0; c < channels; ++c) {
      double x = 0;
      // The envelope swings between 0.2 and 1.0, so a voice fades but does not vanish.
      for (const voice &v : voices[c])
        x += v.a * (0.6 + 0.4 * std::sin(6.283185307179586 * v.env_f * t + v.env_p)) *
             std::sin(6.283185307179586 * v.f * t + v.p);
      x += hiss(rng) * full * 1e-5;
      put_sample(b, static_cast<int32_t>(std::lround(x)), bits);
    }
  }
  return b;
}

bytes white_noise(std::size_t periods, unsigned channels, unsigned bits, uint32_t seed) {
  std::mt19937 rng(seed);
  bytes b;
  for (std::size_t k = 0; k < periods * channels; ++k) {
    // The top bits of the generator, shifted down to be centred on zero: at 16 bits, -32768 to
    // 32767.
    const auto v = static_cast<int32_t>(rng() >> (32 - bits)) - (int32_t{1} << (bits - 1));
    put_sample(b, v, bits);
  }
  return b;
}

bytes top_bytes(const bytes &samples, unsigned from_width, unsigned to_width) {
  bytes out;
  out.reserve(samples.size() / from_width * to_width);
  // The most significant bytes come last, so going from 4 bytes to 3 drops the first one. An
  // incomplete sample at the end is left out; to_width must not exceed from_width.
  for (std::size_t at = 0; at + from_width <= samples.size(); at += from_width)
    out.insert(out.end(), samples.begin() + static_cast<long>(at + from_width - to_width),
               samples.begin() + static_cast<long>(at + from_width));
  return out;
}

} // namespace kxtest
