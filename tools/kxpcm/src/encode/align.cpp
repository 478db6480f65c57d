/*
 * Reads the source ahead to find its data bursts, derives one delay per channel from where they
 * fall in the video frame, then returns a wrapper that plays the source through those delays.
 * align_data drives both steps: probe_data keeps every sample it consumes, and aligned_source
 * replays them before reading on, so nothing read ahead is lost. The source must therefore arrive
 * unread, with at least one channel.
 */
#include "encode/align.h"

#include <algorithm>

#include "format/frame_tables.h"
#include "qc/smpte337.h"
#include "support/error.h"

namespace kxpcm_tool {
namespace {

// How far ahead the data is looked for.
constexpr double kProbeSeconds = 3;

// Rounds down to a width the scanner is given: 18 gives 16, 22 gives 20, and 0 counts as 24.
unsigned word_bits_of(int bits) { return bits >= 24 || bits == 0 ? 24 : bits >= 20 ? 20 : 16; }

// The source's held samples, then the rest of it, each channel through
// its delay line; then the largest delay of silence on the channels that
// have none, while the delayed ones finish.
class aligned_source final : public audio_source {
public:
  aligned_source(std::unique_ptr<audio_source> src, std::vector<int32_t> held, std::vector<uint64_t> delays)
      : src_(std::move(src)), held_(std::move(held)), delays_(std::move(delays)) {
    name_ = src_->name();
    rate_ = src_->rate();
    channels_ = src_->channels();
    bits_ = src_->bits();
    layout_ = src_->layout();
    note_ = src_->note();
    time_reference_ = src_->time_reference();
    set_identity(src_->identity());
    tail_ = *std::max_element(delays_.begin(), delays_.end());
    // A negative length stays -1 rather than having the tail added to it; a known one grows by the
    // largest delay.
    frames_ = src_->frames() >= 0 ? src_->frames() + static_cast<int64_t>(tail_) : -1;
    promised_ = src_->declared_frames() >= 0 ? src_->declared_frames() + static_cast<int64_t>(tail_) : -1;
    // A channel with zero delay gets an empty line, which read() skips. The others start full of
    // zeros, so a delayed channel opens with silence.
    for (const uint64_t d : delays_) lines_.emplace_back(static_cast<size_t>(d), 0);
    at_.assign(channels_, 0);
  }

  size_t read(int32_t *out, size_t frames) override {
    const size_t n = channels_;
    size_t got = 0;
    while (got < frames && held_at_ < held_.size() / n) {
      std::copy_n(held_.begin() + static_cast<std::ptrdiff_t>(held_at_ * n), n, out + got * n);
      ++held_at_, ++got;
    }
    if (got < frames && !ended_) {
      const size_t k = src_->read(out + got * n, frames - got);
      ended_ = k == 0;
      got += k;
      note_ = src_->note();
    }
    // Silence is produced only in a call that got nothing else, so the call before it may return
    // short. Only a return of 0, once tail_ has run out, means the end.
    if (got == 0 && ended_) {
      got = static_cast<size_t>(std::min<uint64_t>(frames, tail_));
      std::fill_n(out, got * n, 0);
      tail_ -= got;
    }
    for (size_t c = 0; c < n; ++c) {
      std::vector<int32_t> &line = lines_[c];
      if (line.empty()) continue;
      size_t &at = at_[c];
      for (size_t p = 0; p < got; ++p) {
        // The line is a ring as long as the delay: the swap stores the new sample and takes out
        // the one put there that many periods ago. With a delay of 3, input 1 2 3 4 comes out as 0
        // 0 0 1. The position carries over between calls, so block sizes don't matter.
        std::swap(out[p * n + c], line[at]);
        at = at + 1 == line.size() ? 0 : at + 1;
      }
    }
    return got;
  }

private:
  std::unique_ptr<audio_source> src_;
  std::vector<int32_t> held_;
  size_t held_at_ = 0;
  std::vector<uint64_t> delays_;
  std::vector<std::vector<int32_t>> lines_;
  std::vector<size_t> at_;
  uint64_t tail_ = 0;
  bool ended_ = false;
};

// The source read ahead, its frames marked, for the data's place.
struct probe {
  std::vector<int32_t> held;
  std::vector<data_stream> streams;
  uint32_t frame = 0; // the first frame's sample periods
};

probe probe_data(audio_source &src, int32_t frame_rate_code, uint32_t rate, uint64_t lead) {
  const kxenc::slot_samples *cadence = kxenc::aes3_cadence(frame_rate_code, rate);
  if (cadence == nullptr) fail_argument("--align-data: the video frame rate is not known; give --fps");
  probe p;
  p.frame = (*cadence)[0];
  const unsigned n = src.channels();
  smpte337_scanner scanner(n, word_bits_of(src.bits()));
  // The next frame start in the source's periods: the stream's frames
  // from 0, in their cadence.
  uint64_t next = 0, slot = 0;
  // Moves next to the first frame start at or after `at`. With frames of 1920 periods and a lead
  // of 1000, next becomes 1920, so the source's first frame start is its period 920.
  const auto skip_to = [&](uint64_t at) {
    while (next < at) next += (*cadence)[slot++ % kxenc::kCadenceSlots];
  };
  skip_to(lead);
  const uint64_t limit = static_cast<uint64_t>(kProbeSeconds * rate);
  std::vector<int32_t> block(size_t{p.frame} * n);
  for (uint64_t done = 0; done < limit;) {
    const uint64_t to_frame = next - lead - done;
    if (to_frame == 0) {
      scanner.frame_start(done);
      // Asking for next + 1 forces a step to the following frame; otherwise the same start would
      // be marked forever.
      skip_to(next + 1);
      continue;
    }
    // A read stops at the next frame start, so that start is marked before the samples following
    // it are scanned.
    const size_t want = static_cast<size_t>(std::min<uint64_t>({to_frame, limit - done, p.frame}));
    const size_t got = src.read(block.data(), want);
    if (got == 0) break;
    scanner.scan(block.data(), got, done);
    p.held.insert(p.held.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(got * n));
    done += got;
  }
  scanner.finish();
  p.streams = scanner.streams();
  return p;
}

} // namespace

std::unique_ptr<audio_source> align_data(std::unique_ptr<audio_source> src, uint64_t offset, int32_t frame_rate_code,
                                         uint32_t rate, uint64_t lead, std::vector<data_shift> &shifts) {
  if (src->floating())
    fail_argument("--align-data: " + src->name() + " has floating-point samples, which carry no SMPTE 337M data");
  probe p = probe_data(*src, frame_rate_code, rate, lead);
  if (offset >= p.frame)
    fail_argument("bad --align-data " + std::to_string(offset) + ": give sample periods from 0 to " +
                  std::to_string(p.frame - 1) + ", within the video frame");
  std::vector<uint64_t> delays(src->channels(), 0);
  for (const data_stream &d : p.streams) {
    // A constant delay moves all bursts equally, so it can align them only if they already share
    // one offset, with no more than one in a frame.
    if (!d.frames_known || d.min_offset != d.max_offset || d.max_per_frame != 1)
      fail_argument("--align-data: SMPTE 337M data in " + d.channels_text() + " starts " +
                    std::to_string(d.min_offset) + " to " + std::to_string(d.max_offset) +
                    " sample periods into its frames (" + std::to_string(d.min_per_frame) + " to " +
                    std::to_string(d.max_per_frame) + " bursts a frame): no one delay aligns it; nothing is written");
    const uint64_t from = d.min_offset % p.frame;
    // A burst already past the offset waits for the next frame: with a frame of 1920, offset 100
    // and from 1800, the delay is 220, landing at 2020, which is 100 into the next frame.
    const uint64_t delay = offset >= from ? offset - from : p.frame - (from - offset);
    delays[d.channel] = delay;
    // Both channels of a pair carry parts of the same burst, so they must move together.
    if (d.pair && d.channel + 1 < delays.size()) delays[d.channel + 1] = delay;
    shifts.push_back({d.channels_text(), smpte338_type_name(d.main_type()), from, delay});
  }
  return std::make_unique<aligned_source>(std::move(src), std::move(p.held), std::move(delays));
}

} // namespace kxpcm_tool
