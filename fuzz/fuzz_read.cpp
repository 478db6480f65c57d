// Drives the stream reader with fuzzer bytes, taken as read_input.h says: a
// few bytes choose the format, the options and the pieces the stream is fed
// in (a container's packets, in the container mode); the rest is the
// stream. Besides the sanitizers' findings it checks what the reader promises: no
// frame longer than the format's bound, samples that fit the frame, offsets
// inside the stream and in order, one violation record per kind and frame.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "format/aes3.h"
#include "format/formats.h"
#include "format/frame_tables.h"
#include "format/headers.h"
#include "read/reader.h"
#include "read_input.h"

namespace {

namespace rd = kxenc::read;

// The longest frame any format writes or a size field can make the reader
// take: a SMPTE 331M frame of the most sample periods of any cadence
// (4004), a 4-byte element header and 32 bytes a sample period; SMPTE 382M
// frames are bounded by the options (at most 20 channels here).
constexpr uint64_t kMaxFrame =
    kxenc::kSmpte331mElementHeaderBytes + uint64_t{kxenc::max_frame_samples()} * kxenc::kSmpte331mPeriodBytes;

void check(bool ok) {
  if (!ok) std::abort();
}

class checking_sink final : public rd::sink {
public:
  uint64_t total = 0; // bytes of the stream
  uint64_t next_offset = 0, frames = 0;
  int64_t last_frame = -2;
  uint32_t kinds_seen = 0; // kinds reported for last_frame
  uint32_t sample_bytes = 0, channels = 0;

  void stream(const rd::stream_info &i) override {
    check(i.channels >= 1 && i.channels <= 0xFFFF);
    check(i.bits == 16 || i.bits == 20 || i.bits == 24);
    check(i.sample_rate == 48000 || i.sample_rate == 96000 || (i.pcm_type == PCM_TYPE_HDMV && i.sample_rate == 192000));
    // HDMV's layout: its channels, an odd count padded by one.
    check(i.layout == nullptr || (i.layout->channels == i.channels && i.stream_channels == i.layout->stream_channels));
    check(i.layout != nullptr || i.stream_channels == i.channels);
    sample_bytes = i.sample_bytes;
    channels = i.channels;
  }
  void frame(const rd::frame_record &r, std::span<const uint8_t> s) override {
    check(r.index == frames++);
    check(r.offset >= next_offset && r.offset + r.bytes <= total);
    check(r.bytes <= kMaxFrame || r.header_bytes == 0);
    check(s.size() == uint64_t{r.periods} * channels * sample_bytes);
    next_offset = r.offset + r.bytes;
    volatile uint8_t sum = 0;
    for (uint8_t b : s) sum = static_cast<uint8_t>(sum + b); // every sample byte is readable
  }
  void note(const rd::violation &v) override {
    check(v.offset <= total && v.count >= 1 && !v.reason.empty());
    check(v.reason.find('\n') == std::string::npos);
  }
  void violation(const rd::violation &v) override {
    check(v.offset <= total && v.count >= 1 && !v.reason.empty());
    check(v.reason.find('\n') == std::string::npos);
    check(rd::check_name(v.kind)[0] != '\0');
    if (v.kind == rd::check::parameters) ++joins;
    if (v.frame != last_frame) {
      last_frame = v.frame;
      kinds_seen = 0;
    }
    const uint32_t bit = 1u << static_cast<unsigned>(v.kind);
    // Folded: once per kind and frame (each contradicted option is its own,
    // and so is each place the container could not be read, or each
    // joined stream's header).
    if (v.frame >= 0 && v.kind != rd::check::options && v.kind != rd::check::container &&
        v.kind != rd::check::parameters)
      check((kinds_seen & bit) == 0);
    kinds_seen |= bit;
  }
  void channel_status(const rd::channel_status &cs, int64_t) override {
    check(cs.origin.size() <= 4 && cs.destination.size() <= 4);
    check(cs.channel >= 0 && static_cast<uint32_t>(cs.channel) < channels);
  }
  void grouping(const rd::grouping_result &g) override {
    check(++groupings <= joins + 1); // once a stream
    check(g.used == rd::dvd_grouping::periods || g.used == rd::dvd_grouping::fours);
    check(g.ratio >= 0);
  }
  uint32_t groupings = 0, joins = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::optional<kxfuzz::read_input> in = kxfuzz::read_input_of(data, size);
  if (!in) return 0;
  const bool refused = !rd::options_error(in->options).empty();
  checking_sink sink;
  sink.total = in->size;
  rd::reader r(in->options, sink);
  kxfuzz::feed(r, *in, [&](size_t end) { check(r.result().bytes == end); });
  const rd::summary &s = r.result();
  check(s.frames == sink.frames);
  check(!refused || (s.frames == 0 && s.stopped));
  check(s.stopped || s.unread_bytes == 0);
  for (const rd::channel_status_record &c : s.status_channels) check(c.crc_errors <= c.blocks);
  return 0;
}
