// DVD LPCM's two groupings of 20- and 24-bit samples (reader.h,
// dvd_grouping): where each sample's bytes lie in a frame's payload under
// either, the payload read by either into samples, one regrouped into the
// other, and the measure that tells from the content which one a stream
// was written by.
//
// Both cut the stream's samples, in order (sample period by sample period,
// channel 0 first), into groups; a group carries the 16-bit upper words of
// its samples, most significant byte first, then their low parts: at 24
// bits the low byte of each, at 20 bits the upper nibble of each low byte,
// two to a byte, the earlier sample's high. The groupings differ in the
// size of the groups:
//   periods  two whole sample periods (2 x channels samples), as this
//            library's encoder writes them;
//   fours    four samples, counted on through the sample periods (with one
//            channel, two), as FFmpeg's pcm_dvd encoder and decoder and VLC
//            group them; a payload of an odd number of pairs of sample
//            periods of an odd channel count ends with a group of two.
// With 1 or 2 channels, and at 16 bits (whole big-endian samples), the two
// are one. A frame's payload (80 or 160 sample periods) holds whole groups
// of either.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "read/reader.h"

namespace kxenc::read {

// Whether the groupings differ for a stream of these parameters.
constexpr bool groupings_differ(uint32_t channels, uint32_t bits) { return bits != 16 && channels >= 3; }

// Bytes of a pair of sample periods at 20 or 24 bits: 5 or 6 a channel.
constexpr std::size_t dvd_pair_bytes(uint32_t channels, uint32_t bits) {
  return std::size_t{channels} * (bits == 20 ? 5u : 6u);
}

// The first n bytes of a DVD LPCM payload at 20 or 24 bits, grouped as `g`
// (periods or fours; automatic reads as periods), into little-endian
// samples of 3 bytes (a 20-bit sample in the top 20 bits). The payload is
// taken in whole pairs of sample periods, the bytes past the last one
// left; returns the sample periods written, 2 x channels x 3 bytes a
// pair. `out` holds them; it does not overlap `in`.
std::size_t unpack_dvd(uint8_t *out, const uint8_t *in, std::size_t n, uint32_t channels, uint32_t bits,
                       dvd_grouping g);

// The first n bytes of a DVD LPCM payload (a frame's, of 20- or 24-bit
// samples), grouped as `from`, into `out` grouped as `to`: the bytes of the
// whole pairs of sample periods regrouped, those past them copied as they
// stand. At 16 bits, or with 1 or 2 channels, a copy. `out` holds n bytes
// and does not overlap `in`. The encoder's frames regrouped to fours are
// read by FFmpeg's and VLC's decoders sample for sample.
void regroup_dvd(uint8_t *out, const uint8_t *in, std::size_t n, uint32_t channels, uint32_t bits, dvd_grouping from,
                 dvd_grouping to);

namespace detail {

// The smoothness measure (grouping_result): frames read both ways, and the
// steps between consecutive samples of each channel summed for each.
class grouping_meter {
public:
  void start(uint32_t channels, uint32_t bits);
  // A frame's payload: returns whether both groupings read it alike (then
  // it is not measured, and continues the samples the next one follows).
  bool measure(const uint8_t *p, std::size_t n);
  uint64_t periods() const { return periods_; }
  // The mean step read by `g` (periods or fours).
  double step(dvd_grouping g) const;
  // The result of the frames measured: the grouping the content shows, or
  // none (`undecided`, read as periods; `no_evidence` where nothing was
  // measured).
  grouping_result decide() const;
  // The figures for a grouping chosen otherwise.
  grouping_result figures(dvd_grouping used, grouping_basis basis) const;

private:
  double steps(const std::vector<uint8_t> &samples, std::size_t periods, std::vector<int32_t> &last) const;
  uint32_t channels_ = 0, bits_ = 24;
  std::vector<uint8_t> read_[2]; // periods, fours
  std::vector<int32_t> last_[2];
  bool have_last_ = false;
  double sum_[2] = {0, 0};
  uint64_t steps_ = 0, periods_ = 0;
};

} // namespace detail

} // namespace kxenc::read
