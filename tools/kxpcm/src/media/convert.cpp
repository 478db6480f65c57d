#include "media/convert.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include <soxr.h>

#include "kx_enc_pcm.h"
#include "support/error.h"
#include "support/names.h"

namespace kxpcm_tool {
namespace {

// A value of Bits bits into its container: 2 bytes at 16 bits, the 3-byte
// container at 24 bits, the top 20 bits of 3 bytes at 20 bits.
template <int Bits, bool BigEndian> inline void put_value(int32_t v, uint8_t *out) {
  const auto u = static_cast<uint32_t>(v);
  if constexpr (Bits == 16) {
    out[BigEndian ? 0 : 1] = static_cast<uint8_t>(u >> 8);
    out[BigEndian ? 1 : 0] = static_cast<uint8_t>(u);
  } else {
    const uint32_t c = Bits == 20 ? u << 4 : u;
    out[BigEndian ? 0 : 2] = static_cast<uint8_t>(c >> 16);
    out[1] = static_cast<uint8_t>(c >> 8);
    out[BigEndian ? 2 : 0] = static_cast<uint8_t>(c);
  }
}

// A 32-bit sample to Bits bits: to the nearest value, ties to even,
// clipped at the top (rounding up from the largest values would pass it).
template <int Bits> inline int32_t round_int(int32_t v) {
  constexpr int shift = 32 - Bits;
  constexpr int64_t half = int64_t{1} << (shift - 1);
  constexpr int64_t top = (int64_t{1} << (Bits - 1)) - 1;
  const int64_t x = v;
  int64_t q = x >> shift; // floor
  const int64_t rest = x - q * (int64_t{1} << shift);
  if (rest > half || (rest == half && (q & 1) != 0)) ++q;
  return static_cast<int32_t>(q > top ? top : q);
}

// A value in units of the stream's LSB, already rounded, into range.
template <int Bits> inline int32_t clip_rounded(double q) {
  constexpr double top = static_cast<double>((int64_t{1} << (Bits - 1)) - 1);
  constexpr double bottom = -static_cast<double>(int64_t{1} << (Bits - 1));
  if (q > top) return static_cast<int32_t>(top);
  if (q < bottom) return static_cast<int32_t>(bottom);
  return static_cast<int32_t>(q); // in range, and whole: exact
}

bool is_identity(const std::vector<int> &source, unsigned in_channels) {
  if (source.size() != in_channels) return false;
  for (size_t k = 0; k < source.size(); ++k)
    if (source[k] != static_cast<int>(k)) return false;
  return true;
}

template <int Bits, bool BigEndian>
void pack_ints(const int32_t *in, size_t frames, unsigned in_channels, const std::vector<int> &source, uint8_t *out) {
  constexpr size_t w = Bits == 16 ? 2 : 3;
  if (is_identity(source, in_channels)) {
    const size_t n = frames * in_channels;
    for (size_t i = 0; i < n; ++i, out += w) put_value<Bits, BigEndian>(round_int<Bits>(in[i]), out);
    return;
  }
  for (size_t f = 0; f < frames; ++f) {
    const int32_t *s = in + f * in_channels;
    for (const int c : source) {
      if (c < 0)
        std::memset(out, 0, w);
      else
        put_value<Bits, BigEndian>(round_int<Bits>(s[c]), out);
      out += w;
    }
  }
}

} // namespace

sample_packer::sample_packer(int32_t bits_code, bool big_endian, std::vector<int> source, bool dither)
    : bits_code_(bits_code), big_endian_(big_endian), source_(std::move(source)), dither_(dither),
      width_(bits_code == PCM_BITS_16 ? 2 : 3) {}

double sample_packer::tpdf() {
  // Two uniform values in [0, 1) from xorshift64*; their difference is
  // triangular on (-1, 1).
  const auto next = [this] {
    rng_ ^= rng_ >> 12;
    rng_ ^= rng_ << 25;
    rng_ ^= rng_ >> 27;
    return static_cast<double>((rng_ * 0x2545F4914F6CDD1Dull) >> 11) * 0x1.0p-53;
  };
  const double a = next();
  return a - next();
}

void sample_packer::pack(const int32_t *in, size_t frames, unsigned in_channels, uint8_t *out) {
  if (dither_) {
    // Dither works on the exact values: an int32 is exact in a double.
    scratch_.resize(frames * in_channels);
    for (size_t i = 0; i < scratch_.size(); ++i) scratch_[i] = static_cast<double>(in[i]) * 0x1.0p-31;
    pack(scratch_.data(), frames, in_channels, out);
    return;
  }
  const int bits = bits_of(bits_code_);
  if (bits == 16)
    return big_endian_ ? pack_ints<16, true>(in, frames, in_channels, source_, out)
                       : pack_ints<16, false>(in, frames, in_channels, source_, out);
  if (bits == 20)
    return big_endian_ ? pack_ints<20, true>(in, frames, in_channels, source_, out)
                       : pack_ints<20, false>(in, frames, in_channels, source_, out);
  return big_endian_ ? pack_ints<24, true>(in, frames, in_channels, source_, out)
                     : pack_ints<24, false>(in, frames, in_channels, source_, out);
}

void sample_packer::pack(const double *in, size_t frames, unsigned in_channels, uint8_t *out) {
  const int bits = bits_of(bits_code_);
  // Full scale in LSBs of the stream: a power of two, so the scaling is exact.
  const double scale = std::ldexp(1.0, bits - 1);
  for (size_t f = 0; f < frames; ++f) {
    const double *s = in + f * in_channels;
    for (const int c : source_) {
      int32_t q = 0;
      if (c >= 0 && std::isnan(s[c])) ++not_numbers_;
      if (c >= 0 && !std::isnan(s[c])) {
        const double v = s[c];
        if (v > 1.0 || v < -1.0) ++clipped_;
        double x = v * scale;
        if (dither_) x += tpdf();
        const double r = std::nearbyint(x); // ties to even, in the default rounding mode
        q = bits == 16 ? clip_rounded<16>(r) : bits == 20 ? clip_rounded<20>(r) : clip_rounded<24>(r);
      }
      if (bits == 16)
        big_endian_ ? put_value<16, true>(q, out) : put_value<16, false>(q, out);
      else if (bits == 20)
        big_endian_ ? put_value<20, true>(q, out) : put_value<20, false>(q, out);
      else
        big_endian_ ? put_value<24, true>(q, out) : put_value<24, false>(q, out);
      out += width_;
    }
  }
}

struct resampler::state {
  soxr_t soxr = nullptr;
};

resampler::resampler(double in_rate, double out_rate, unsigned channels)
    : s_(std::make_unique<state>()), channels_(channels), ratio_(out_rate / in_rate),
      // At most 65536 periods and 4 MiB a block.
      block_(std::max<size_t>(1, std::min<size_t>(65536, (size_t{4} << 20) / (sizeof(double) * channels)))),
      out_(block_ * channels) {
  soxr_error_t err = nullptr;
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT64_I, SOXR_FLOAT64_I);
  const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
  s_->soxr = soxr_create(in_rate, out_rate, channels, &err, &io, &quality, nullptr);
  if (s_->soxr == nullptr || err != nullptr) {
    const std::string cause = soxr_strerror(err);
    if (says_out_of_memory(cause)) fail(exit_failure, "out of memory while setting up the resampler (libsoxr)");
    fail(exit_failure, "the resampler (libsoxr) cannot be set up: " + cause);
  }
}

resampler::~resampler() {
  if (s_->soxr != nullptr) soxr_delete(s_->soxr);
}

void resampler::run(const double *in, size_t frames, const sink &out) {
  // Input a call: what fills about one block of output (at least one
  // period, so that the input always moves on).
  const double fill = std::floor(static_cast<double>(block_) / ratio_);
  const size_t step = fill < 1.0                                 ? 1
                      : fill >= static_cast<double>(block_) * 16 ? block_ * 16
                                                                 : static_cast<size_t>(fill);
  size_t used = 0;
  for (;;) {
    const size_t offered = in != nullptr ? std::min(step, frames - used) : 0;
    size_t idone = 0;
    size_t odone = 0;
    const double *at = in != nullptr ? in + used * channels_ : nullptr;
    const soxr_error_t err = soxr_process(s_->soxr, at, offered, &idone, out_.data(), block_, &odone);
    if (err != nullptr && says_out_of_memory(soxr_strerror(err)))
      fail(exit_failure, "out of memory while resampling (libsoxr)");
    if (err != nullptr) fail(exit_failure, std::string("resampling failed (libsoxr): ") + soxr_strerror(err));
    used += idone;
    if (odone > 0) out(out_.data(), odone);
    // Done when the input is taken and the output did not fill the block.
    if ((in == nullptr || used == frames) && odone < block_) break;
  }
}

void resampler::process(const double *in, size_t frames, const sink &out) {
  if (frames > 0) run(in, frames, out);
}

void resampler::finish(const sink &out) { run(nullptr, 0, out); }

const char *resampler_version() { return soxr_version(); }

} // namespace kxpcm_tool
