// libebur128's measurement of a stream's programmes, behind
// --loudness-reference: the reference the meter is held to, for comparing
// the two in the field. Each programme's loudness comes from libebur128
// states of up to two of its channels, summed every 100 ms, and its true
// peak from one state per channel; the gating of the 400 ms and 3 s
// windows is the tool's (0.01 LU bins), as the meter's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "qc/loudness.h"

namespace kxpcm_tool {

class reference_loudness {
public:
  // `plans`: the programmes; `channels`: the samples' periods as fed.
  // Throws a tool error where libebur128 cannot measure the stream.
  reference_loudness(uint32_t rate, unsigned channels, const std::vector<programme_plan> &plans);
  ~reference_loudness();
  reference_loudness(const reference_loudness &) = delete;
  reference_loudness &operator=(const reference_loudness &) = delete;

  void feed(const int32_t *samples, size_t periods);
  // After the last samples: the loudness figures and curves of programme
  // `k`, into `f` (its sample peak is the caller's).
  void finish();
  void figures(size_t k, programme_figures &f) const;

private:
  struct impl;
  std::unique_ptr<impl> impl_;
};

// libebur128's channel type of a BS.1770 weight: 0 unused, 1.41 a
// surround, else a front channel.
int ebur128_type_of_weight(double weight);

} // namespace kxpcm_tool
