// Reading a container: the packets of its audio streams, through
// libavformat. A file that can seek is opened by libavformat itself; a
// pipe, a FIFO or standard input through an AVIO of our own that reads
// forward only, and the probe and the stream info then need no seek (the
// packets that avformat_find_stream_info reads are kept and handed out by
// av_read_frame).
//
// A read error in the middle (a damaged packet, lost sync, a zeroed
// region) is handed out as damage at its position, and reading goes on at
// the next packet that libavformat can read, as its demuxers allow.
#include "container/container.h"
#include "format/frame_tables.h"
#include "format/headers.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavformat/avio.h>
#include <libavutil/mathematics.h>
#include <libavutil/mem.h>
}

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "container/av.h"
#include "kx_enc_pcm.h"
#include "media/input_fd.h"
#include "support/error.h"

namespace kxpcm_tool {
namespace {

constexpr AVRational kTicks = {1, static_cast<int>(kxenc::kTicksPerSecondInt)};

// Read errors in a row, with no byte read between them, after which the
// container is taken to end.
constexpr int kStuckErrors = 64;

// The AVIO of a pipe or FIFO: reads forward only, the bytes already read
// (to tell the container by) first. A read error is kept for the caller:
// libavformat takes any failed read for the end of its input.
struct pipe_io {
  int fd = -1;
  bool close = false;
  std::vector<uint8_t> replay;
  size_t replayed = 0;
  int error = 0;
  static int read(void *opaque, uint8_t *buf, int size) {
    auto *io = static_cast<pipe_io *>(opaque);
    if (io->replayed < io->replay.size()) {
      const size_t n = std::min(io->replay.size() - io->replayed, static_cast<size_t>(size));
      std::memcpy(buf, io->replay.data() + io->replayed, n);
      io->replayed += n;
      if (io->replayed == io->replay.size()) std::vector<uint8_t>().swap(io->replay);
      return static_cast<int>(n);
    }
    const long n = read_input(io->fd, buf, static_cast<size_t>(size));
    if (n < 0) {
      io->error = errno;
      return AVERROR(errno);
    }
    return n == 0 ? AVERROR_EOF : static_cast<int>(n);
  }
};

// DVD LPCM's audio frame header: byte 1 has the quantisation (bits 7..6),
// the rate (5..4) and the channel count less one (2..0).
struct dvd_fields {
  unsigned channels = 0, bits = 0;
  uint32_t rate = 0;
  uint8_t code = 0;
};
dvd_fields dvd_fields_of(uint8_t b) {
  static constexpr uint32_t kRates[4] = {48000, 96000, 44100, 32000};
  dvd_fields f;
  const unsigned q = b >> 6;
  f.bits = q < 3 ? kxenc::bits_of_width_code(q) : 0;
  f.rate = kRates[b >> 4 & 3u];
  f.channels = (b & 7u) + 1;
  f.code = b;
  return f;
}
std::string dvd_text(const dvd_fields &f) {
  return std::to_string(f.channels) + " channels, " + std::to_string(f.rate) + " Hz, " +
         (f.bits != 0 ? std::to_string(f.bits) + " bits" : std::string("quantisation code 3"));
}

} // namespace

struct container_input::impl {
  std::string path;
  AVFormatContext *fmt = nullptr;
  AVIOContext *io = nullptr;
  pipe_io pipe;
  AVPacket *pkt = nullptr;
  std::vector<container_audio> streams;
  std::vector<int> slot_of;          // container stream index -> into streams, -1 for others
  std::vector<uint8_t> dvd_header;   // the first audio frame header's byte 1 of each DVD stream
  std::vector<bool> dvd_header_seen; //
  uint64_t size = 0;
  int errors = 0;
  int64_t error_at = -1;
  bool damaged = false; // read errors since the last packet
  bool ended = false;

  ~impl() {
    av_packet_free(&pkt);
    if (fmt != nullptr) avformat_close_input(&fmt);
    if (io != nullptr) {
      av_freep(&io->buffer);
      avio_context_free(&io);
    }
    if (pipe.close) ::close(pipe.fd);
  }

  int64_t tell() const { return fmt != nullptr && fmt->pb != nullptr ? avio_tell(fmt->pb) : -1; }

  // A read of the input that failed: the pipe's own error, or the error of
  // libavformat's reading of a file.
  // Forward only, from the bytes already read on.
  void read_forward(container_source &src) {
    pipe.fd = src.fd;
    pipe.close = src.owned;
    pipe.replay = std::move(src.replay);
    constexpr int kBuffer = 1 << 16;
    auto *buffer = static_cast<unsigned char *>(av_malloc(kBuffer));
    fmt = avformat_alloc_context();
    if (buffer != nullptr) io = avio_alloc_context(buffer, kBuffer, 0, &pipe, &pipe_io::read, nullptr, nullptr);
    if (io == nullptr || fmt == nullptr) {
      if (io == nullptr) av_free(buffer);
      fail(exit_failure, "out of memory while opening " + path);
    }
    io->seekable = 0;
    fmt->pb = io;
    fmt->flags |= AVFMT_FLAG_CUSTOM_IO;
  }

  // The audio streams of the formats the reader reads, into `streams`;
  // the codecs of the others, to name them.
  std::string find_streams() {
    std::string found;
    slot_of.assign(fmt->nb_streams, -1);
    for (unsigned i = 0; i < fmt->nb_streams; ++i) {
      const AVStream *st_i = fmt->streams[i];
      const AVCodecParameters *p = st_i->codecpar;
      if (p->codec_type != AVMEDIA_TYPE_AUDIO) continue;
      const char *name = avcodec_get_name(p->codec_id);
      const int32_t type = av::pcm_type_of_codec(p->codec_id);
      if (type == 0) {
        found += std::string(found.empty() ? "" : ", ") + name;
        continue;
      }
      container_audio a;
      a.index = static_cast<int>(i);
      a.id = st_i->id;
      a.pcm_type = type;
      a.codec = name;
      if (type != PCM_TYPE_DVD) {
        a.channels = static_cast<unsigned>(std::max(p->ch_layout.nb_channels, 0));
        a.rate = static_cast<uint32_t>(std::max(p->sample_rate, 0));
      }
      if (st_i->start_time != AV_NOPTS_VALUE) a.start_ticks = av_rescale_q(st_i->start_time, st_i->time_base, kTicks);
      slot_of[i] = static_cast<int>(streams.size());
      streams.push_back(a);
    }
    return found;
  }

  void throw_if_failed() const {
    if (pipe.error != 0) fail(exit_failure, path + ": cannot read: " + std::strerror(pipe.error));
    const int err = fmt != nullptr && fmt->pb != nullptr ? fmt->pb->error : 0;
    if (err < 0 && err != AVERROR_EOF && io == nullptr) fail(exit_failure, path + ": cannot read: " + av::cause(err));
  }

  bool read(container_packet &out) {
    out = container_packet{};
    if (ended) return false;
    for (;;) {
      av_packet_unref(pkt);
      const int rc = av_read_frame(fmt, pkt);
      // A read error, not the end, wherever libavformat took it for one.
      if (rc < 0) throw_if_failed();
      if (rc == AVERROR_EOF || (rc < 0 && fmt->pb != nullptr && avio_feof(fmt->pb))) return false;
      if (rc < 0) {
        const int64_t at = tell();
        errors = at == error_at ? errors + 1 : 1;
        error_at = at;
        const std::string why = av::cause(rc);
        if (errors >= kStuckErrors) {
          ended = true;
          out.damage = why + ", and reading cannot go past it";
        } else if (damaged) {
          continue; // the same damaged region: reported once, at its start
        } else {
          out.damage = why;
        }
        damaged = true;
        out.position = at > 0 ? static_cast<uint64_t>(at) : 0;
        return true;
      }
      errors = 0;
      damaged = false;
      const int index = pkt->stream_index;
      if (index < 0 || static_cast<size_t>(index) >= slot_of.size() || slot_of[static_cast<size_t>(index)] < 0)
        continue;
      const auto slot = static_cast<size_t>(slot_of[static_cast<size_t>(index)]);
      out.stream = static_cast<int>(slot);
      out.position = pkt->pos >= 0 ? static_cast<uint64_t>(pkt->pos) : 0;
      container_audio &a = streams[slot];
      if (a.pcm_type != PCM_TYPE_DVD) {
        out.bytes.assign(pkt->data, pkt->data + pkt->size);
        return true;
      }
      // The audio frame header: its fields are the stream's; the samples
      // follow.
      if (pkt->size < 3) return true;
      const uint8_t code = pkt->data[1];
      if (!dvd_header_seen[slot]) {
        dvd_header_seen[slot] = true;
        dvd_header[slot] = code;
        const dvd_fields f = dvd_fields_of(code);
        a.channels = f.channels;
        a.bits = f.bits;
        a.rate = f.rate;
      } else if (code != dvd_header[slot]) {
        out.change = dvd_text(dvd_fields_of(dvd_header[slot])) + " to " + dvd_text(dvd_fields_of(code));
        dvd_header[slot] = code;
        const dvd_fields f = dvd_fields_of(code);
        a.channels = f.channels;
        a.bits = f.bits;
        a.rate = f.rate;
      }
      out.bytes.assign(pkt->data + 3, pkt->data + pkt->size);
      return true;
    }
  }
};

container_input::container_input(container_source src, container_kind k) : impl_(std::make_unique<impl>()) {
  av::quiet_logs();
  impl &m = *impl_;
  m.path = src.name;
  const std::string path = src.path;
  const AVInputFormat *in = av_find_input_format(av::demuxer_of(k));
  if (path.empty()) m.read_forward(src);
  // What libavformat finds in a file that is not the container asked for.
  const std::string hint = src.hint;
  const auto found_instead = [&] {
    return !hint.empty() ? hint : m.io == nullptr ? av::container_found(path, k) : std::string();
  };
  int rc = avformat_open_input(&m.fmt, m.io != nullptr ? "" : path.c_str(), in, nullptr);
  m.throw_if_failed();
  if (rc == AVERROR(ENOMEM)) fail(exit_failure, "out of memory while opening " + m.path);
  if (rc < 0)
    fail(exit_failure, m.path + ": cannot open as " + container_title(k) + ": " + av::cause(rc) + found_instead());
  // The stream info reads no further than it needs: our audio streams
  // state their parameters in their first packets, and MPEG-TS and M2TS
  // name their streams in the PMT at the start, so their probe is held to
  // 1 MB or 1 s, whichever comes first (libavformat's defaults, 5 MB and
  // 5 s, cost a fixed time per file, the packets read decoded twice). A
  // program stream names its streams only as their packs come: it keeps
  // libavformat's probe, so that an audio stream that starts late is still
  // among those read.
  if (k != container_kind::ps) {
    m.fmt->probesize = std::min<int64_t>(m.fmt->probesize, int64_t{1} << 20);
    m.fmt->max_analyze_duration = AV_TIME_BASE;
  }
  rc = avformat_find_stream_info(m.fmt, nullptr);
  m.throw_if_failed();
  if (rc == AVERROR(ENOMEM)) fail(exit_failure, "out of memory while reading " + m.path);
  if (rc < 0) fail(exit_failure, m.path + ": cannot read the container: " + av::cause(rc) + found_instead());
  const std::string found = m.find_streams();
  if (m.streams.empty())
    fail(exit_failure, m.path + ": no SMPTE 302M, HDMV LPCM or DVD LPCM audio stream in the container" +
                           (found.empty() ? std::string() : " (it has " + found + ")") + found_instead());
  m.dvd_header.assign(m.streams.size(), 0);
  m.dvd_header_seen.assign(m.streams.size(), false);
  m.pkt = av_packet_alloc();
  if (m.pkt == nullptr) fail(exit_failure, "out of memory while opening " + m.path);
  const int64_t sz = m.io == nullptr && m.fmt->pb != nullptr ? avio_size(m.fmt->pb) : -1;
  m.size = sz > 0 ? static_cast<uint64_t>(sz) : 0;
}

container_input::~container_input() = default;

const std::vector<container_audio> &container_input::streams() const { return impl_->streams; }

bool container_input::next(container_packet &packet) { return impl_->read(packet); }

uint64_t container_input::size() const { return impl_->size; }

uint64_t container_input::position() const {
  const int64_t at = impl_->tell();
  return at > 0 ? static_cast<uint64_t>(at) : 0;
}

} // namespace kxpcm_tool
