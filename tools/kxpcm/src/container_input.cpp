// Reading a container: the audio stream's packets, through libavformat.
#include "container.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavformat/avio.h>
#include <libavutil/mathematics.h>
}

#include <algorithm>

#include "container_av.h"
#include "error.h"
#include "kx_enc_pcm.h"

namespace kxpcm_tool {
namespace {
// One 27 MHz tick as a time base, the unit start_ticks() rescales to: a start_time of 900 at a
// time base of 1/90000 becomes 270000.
constexpr AVRational kTicks = {1, 27000000};
} // namespace

// ------------------------------------------------------------------ input

struct container_input::impl {
  std::string path;
  AVFormatContext *fmt = nullptr;
  AVPacket *pkt = nullptr;
  // Stays -1 until the constructor has chosen a stream; afterwards read() drops the packets of
  // every other one.
  int index = -1;
  int32_t pcm_type = 0;
  // For DVD these stay 0 until read() meets a packet header, and channels == 0 is the mark that
  // none was parsed yet. For the other formats bits stays 0.
  unsigned channels = 0, bits = 0;
  uint32_t rate = 0;
  std::string codec;
  std::vector<uint8_t> first; // the first packet, read ahead for its header
  bool have_first = false;
  uint64_t size = 0;

  // Also runs when the constructor throws midway, since impl_ is complete by then; either pointer
  // may still be null.
  ~impl() {
    av_packet_free(&pkt);
    if (fmt != nullptr) avformat_close_input(&fmt);
  }

  // The stream's next packet into `out`; false at the end.
  bool read(std::vector<uint8_t> &out) {
    for (;;) {
      // Releases the previous packet, so a payload has to be copied into `out` before the next
      // round.
      av_packet_unref(pkt);
      const int rc = av_read_frame(fmt, pkt);
      if (rc == AVERROR_EOF) return false;
      if (rc < 0) fail(exit_failure, path + ": cannot read the container: " + av::cause(rc));
      if (pkt->stream_index != index) continue;
      if (pcm_type != PCM_TYPE_DVD) {
        out.assign(pkt->data, pkt->data + pkt->size);
        return true;
      }
      // The audio frame header: its fields are the stream's; the samples
      // follow.
      if (pkt->size < 3) {
        // A packet too short for its header gives an empty payload but still true, so callers must
        // not take empty for the end.
        out.clear();
        return true;
      }
      // Parsed once, from the first packet long enough; later headers are stripped without being
      // compared. A field byte of 0x91 gives q = 2, so 24 bits, rate index 1, so 96000 Hz, and 1 +
      // 1 = 2 channels. With q = 3, bits is 0.
      if (channels == 0) {
        static constexpr uint32_t kRates[4] = {48000, 96000, 44100, 32000};
        const uint8_t fields = pkt->data[1];
        const unsigned q = fields >> 6;
        bits = q < 3 ? 16 + 4 * q : 0;
        rate = kRates[fields >> 4 & 3u];
        channels = (fields & 7u) + 1;
      }
      out.assign(pkt->data + 3, pkt->data + pkt->size);
      return true;
    }
  }
};

container_input::container_input(const std::string &path, container_kind k) : impl_(std::make_unique<impl>()) {
  av::quiet_logs();
  impl &m = *impl_;
  m.path = path;
  const AVInputFormat *in = av_find_input_format(av::demuxer_of(k));
  int rc = avformat_open_input(&m.fmt, path.c_str(), in, nullptr);
  if (rc < 0) fail(exit_failure, path + ": cannot open as " + container_title(k) + ": " + av::cause(rc));
  rc = avformat_find_stream_info(m.fmt, nullptr);
  if (rc < 0) fail(exit_failure, path + ": cannot read the container: " + av::cause(rc));
  std::string found;
  // The first audio stream with a supported codec wins; the names of audio codecs passed over
  // serve only the error message below.
  for (unsigned i = 0; i < m.fmt->nb_streams; ++i) {
    const AVCodecParameters *p = m.fmt->streams[i]->codecpar;
    if (p->codec_type != AVMEDIA_TYPE_AUDIO) continue;
    const char *name = avcodec_get_name(p->codec_id);
    if (av::pcm_type_of_codec(p->codec_id) == 0) {
      found += std::string(found.empty() ? "" : ", ") + name;
      continue;
    }
    m.index = static_cast<int>(i);
    m.pcm_type = av::pcm_type_of_codec(p->codec_id);
    m.codec = name;
    break;
  }
  if (m.index < 0)
    fail(exit_failure, path + ": no SMPTE 302M, HDMV LPCM or DVD LPCM audio stream in the container" +
                           (found.empty() ? std::string() : " (it has " + found + ")"));
  const AVCodecParameters *p = m.fmt->streams[m.index]->codecpar;
  // DVD takes its parameters from the packet header instead. Negative values are clamped to 0
  // before the unsigned casts, which would turn them into huge numbers.
  if (m.pcm_type != PCM_TYPE_DVD) {
    m.channels = static_cast<unsigned>(std::max(p->ch_layout.nb_channels, 0));
    m.rate = static_cast<uint32_t>(std::max(p->sample_rate, 0));
  }
  m.pkt = av_packet_alloc();
  if (m.pkt == nullptr) fail(exit_failure, path + ": out of memory");
  const int64_t sz = m.fmt->pb != nullptr ? avio_size(m.fmt->pb) : -1;
  m.size = sz > 0 ? static_cast<uint64_t>(sz) : 0;
  // Rewind to the first packet: find_stream_info has read ahead.
  av_seek_frame(m.fmt, -1, 0, AVSEEK_FLAG_BYTE | AVSEEK_FLAG_BACKWARD);
  // Reading ahead fills in the DVD fields before any accessor is called. A stream without packets
  // leaves have_first false, and next() then goes straight to read().
  m.have_first = m.read(m.first);
}

container_input::~container_input() = default;

int32_t container_input::pcm_type() const { return impl_->pcm_type; }
unsigned container_input::channels() const { return impl_->channels; }
uint32_t container_input::rate() const { return impl_->rate; }
unsigned container_input::bits() const { return impl_->bits; }
std::string container_input::codec_name() const { return impl_->codec; }

// The stream's start in 27 MHz ticks, or -1 when the container gives none.
int64_t container_input::start_ticks() const {
  const AVStream *st = impl_->fmt->streams[impl_->index];
  if (st->start_time == AV_NOPTS_VALUE) return -1;
  return av_rescale_q(st->start_time, st->time_base, kTicks);
}

// Hands out the packet read ahead by the constructor first, by swapping buffers, so that it is
// neither lost nor copied again.
bool container_input::next(std::vector<uint8_t> &payload) {
  impl &m = *impl_;
  if (m.have_first) {
    m.have_first = false;
    payload.swap(m.first);
    return true;
  }
  return m.read(payload);
}

uint64_t container_input::size() const { return impl_->size; }

// The demuxer's byte offset in the file, to set against size(); 0 when there is no I/O context or
// the offset is unknown.
uint64_t container_input::position() const {
  const int64_t at = impl_->fmt->pb != nullptr ? avio_tell(impl_->fmt->pb) : 0;
  return at > 0 ? static_cast<uint64_t>(at) : 0;
}

} // namespace kxpcm_tool
