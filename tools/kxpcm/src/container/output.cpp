#include "container/container.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/version.h>
#include <libavformat/avformat.h>
#include <libavformat/avio.h>
#include <libavutil/avutil.h>
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/mathematics.h>
}

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iterator>
#include <mutex>

#include "container/av.h"
#include "files/safe_file.h"
#include "format/frame_tables.h"
#include "format/geometry.h"
#include "kx_enc_pcm.h"
#include "support/error.h"
#include "support/names.h"

namespace kxpcm_tool {
namespace {

constexpr AVRational kTicks = {1, static_cast<int>(kxenc::kTicksPerSecondInt)};

// libavformat's messages are kept, not printed: the last error goes into
// the tool's own message.
std::string g_last_av_error;

extern "C" void av_log_keep(void *, int level, const char *format, va_list ap) {
  if (level > AV_LOG_ERROR) return;
  char line[512];
  std::vsnprintf(line, sizeof line, format, ap);
  std::string s = line;
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '.')) s.pop_back();
  if (!s.empty()) g_last_av_error = s;
}

void quiet_libav() {
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_callback(av_log_keep); });
}

std::string av_cause(int err) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(err, buf, sizeof buf);
  std::string s = buf;
  if (!g_last_av_error.empty()) s += " (libavformat: " + g_last_av_error + ")";
  g_last_av_error.clear();
  return s;
}

// What FFmpeg does not read back as written, found by writing each case
// and decoding it with FFmpeg (tools/kxpcm/tests/test_containers.cpp).
struct limit {
  int32_t pcm_type;
  bool (*applies)(uint32_t rate, unsigned channels, int bits);
  const char *text;
};

const limit kLimits[] = {
    {PCM_TYPE_AES3_302M, [](uint32_t rate, unsigned, int) { return rate != 48000; },
     "SMPTE 302M in MPEG-TS is 48000 Hz only: FFmpeg's s302m decoder reads every 302M stream as 48000 Hz"},
    {PCM_TYPE_DVD, [](uint32_t, unsigned channels, int bits) { return bits != 16 && channels >= 3; },
     "DVD LPCM at 20 or 24 bits with 3 or more channels: FFmpeg's pcm_dvd decoder groups the samples of such a "
     "stream otherwise than the library writes them"},
};

} // namespace

namespace {

// The containers, one row each: the name --container takes, the title in
// messages, the format wrapped in it and libavcodec's codec of that
// format, the output extensions that choose it, and libavformat's muxer
// and demuxer.
struct container_row {
  container_kind kind;
  const char *name, *title;
  int32_t pcm_type;                       // 0: no format (the elementary stream)
  AVCodecID codec;                        // AV_CODEC_ID_NONE with no format
  std::array<const char *, 3> extensions; // unused ones null
  const char *muxer, *demuxer;
};

constexpr container_row kContainers[] = {
    {container_kind::ts, "ts", "MPEG-TS", PCM_TYPE_AES3_302M, AV_CODEC_ID_S302M, {".ts"}, "mpegts", "mpegts"},
    {container_kind::m2ts,
     "m2ts",
     "M2TS",
     PCM_TYPE_HDMV,
     AV_CODEC_ID_PCM_BLURAY,
     {".m2ts", ".mts"},
     "mpegts",
     "mpegts"},
    {container_kind::ps,
     "ps",
     "MPEG program stream",
     PCM_TYPE_DVD,
     AV_CODEC_ID_PCM_DVD,
     {".vob", ".mpg", ".mpeg"},
     "vob",
     "mpeg"},
    {container_kind::none, "none", "elementary stream", 0, AV_CODEC_ID_NONE, {}, nullptr, nullptr},
};

const container_row &row_of(container_kind k) {
  for (const container_row &r : kContainers)
    if (r.kind == k) return r;
  return kContainers[std::size(kContainers) - 1];
}

// The codec of a format that goes in a container; AV_CODEC_ID_NONE for
// the others.
AVCodecID codec_of(int32_t pcm_type) { return row_of(container_for(pcm_type)).codec; }

// The format of a codec in the table; 0 for any other codec.
int32_t pcm_type_of(AVCodecID id) {
  for (const container_row &r : kContainers)
    if (r.pcm_type != 0 && r.codec == id) return r.pcm_type;
  return 0;
}

} // namespace

const char *container_name(container_kind k) { return row_of(k).name; }
const char *container_title(container_kind k) { return row_of(k).title; }

std::string container_names_text() {
  std::string s;
  for (const container_row &r : kContainers) {
    if (!s.empty()) s += r.kind == container_kind::none ? " or " : ", ";
    s += r.name;
  }
  return s;
}

std::string container_extensions_text() {
  std::string s;
  for (const container_row &r : kContainers)
    for (const char *e : r.extensions) {
      if (e == nullptr) continue;
      if (!s.empty()) s += ' ';
      s += e;
    }
  return s;
}

container_kind parse_container(const std::string &text) {
  const std::string t = lower(text);
  for (const container_row &r : kContainers)
    if (t == r.name) return r.kind;
  fail_argument("unknown container '" + text + "' (" + container_names_text() + ")");
}

std::optional<container_kind> container_of_extension(const std::string &path) {
  const std::string ext = lower(extension_of(path));
  for (const container_row &r : kContainers)
    for (const char *e : r.extensions)
      if (e != nullptr && ext == e) return r.kind;
  return std::nullopt;
}

container_kind container_for(int32_t pcm_type) {
  for (const container_row &r : kContainers)
    if (r.pcm_type == pcm_type && r.pcm_type != 0) return r.kind;
  return container_kind::none;
}

std::optional<int32_t> container_format(container_kind k) {
  const int32_t t = row_of(k).pcm_type;
  if (t == 0) return std::nullopt;
  return t;
}

std::string container_refusal(container_kind k, int32_t pcm_type, uint32_t rate, unsigned channels, int32_t bits_code) {
  if (k == container_kind::none) return {};
  const container_kind home = container_for(pcm_type);
  if (home == container_kind::none)
    return format_title(pcm_type) + " is written as an elementary stream only: its containers need a video track "
                                    "(MXF) or FFmpeg does not write it in them. Containers are written for SMPTE "
                                    "302M (MPEG-TS, .ts), HDMV LPCM (M2TS, .m2ts) and DVD LPCM (MPEG program "
                                    "stream, .vob or .mpg)";
  if (k != home)
    return format_title(pcm_type) + " goes in " + container_title(home) + " (--container " + container_name(home) +
           "), not in " + container_title(k);
  // The tests lift the limits to show that FFmpeg still needs them.
  const char *lifted = std::getenv("KXPCM_LIFT_CONTAINER_LIMITS");
  if (lifted != nullptr && std::strcmp(lifted, "1") == 0) return {};
  for (const limit &l : kLimits)
    if (l.pcm_type == pcm_type && l.applies(rate, channels, bits_of(bits_code))) return l.text;
  return {};
}

std::string container_limits_text() {
  std::string s;
  for (const limit &l : kLimits) s += std::string("  - ") + l.text + "\n";
  return s;
}

std::string max_time_text() { return "presentation times are 33 bits of 90 kHz, up to 95443.717 s (26:30:43.717)"; }

std::string libavformat_version() {
  const unsigned v = avformat_version();
  return "libavformat " + std::to_string(v >> 16) + "." + std::to_string(v >> 8 & 0xFF) + "." +
         std::to_string(v & 0xFF);
}

// ----------------------------------------------------------------- output

namespace {

constexpr int64_t kTicksPerSecond = kxenc::kTicksPerSecondInt;
constexpr int kTsPacket = 188;
constexpr int kTsPayload = 184;
constexpr int kPackBytes = 2048;
// The audio buffer libavformat's program stream muxer fills, in bytes.
constexpr double dvd_audio_buffer = 4096;

// Packets a second a TS needs besides the audio's: PAT and PMT every 0.1
// s, SDT every 0.5 s, and packets that carry only a PCR.
constexpr double kTsOtherPackets = 80;

// The least rate that carries the audio: each frame a PES (its header up
// to 14 bytes, a PCR's adaptation field 8 more) in whole TS packets; or,
// in a program stream, 2048-byte packs of about 2010 bytes of samples.
double least_rate(container_kind k, double frame_bytes, double frames_per_second) {
  if (k == container_kind::ps) return std::ceil(frame_bytes * frames_per_second / 2010.0) * kPackBytes * 8;
  const double packets = std::ceil((frame_bytes + 14 + 8) / kTsPayload);
  return (packets * frames_per_second + kTsOtherPackets) * kTsPacket * 8;
}

// How long one PES takes to arrive at `rate` bits a second, in seconds.
double pes_seconds(container_kind k, double frame_bytes, int64_t rate) {
  const double bytes = k == container_kind::ps ? kPackBytes : std::ceil((frame_bytes + 22) / kTsPayload) * kTsPacket;
  return bytes * 8 / static_cast<double>(rate);
}

std::string seconds_text(double s) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3f", s);
  return buf;
}

std::string rate_text(int64_t rate) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.3f Mbit/s", static_cast<double>(rate) / 1e6);
  return buf;
}

} // namespace

container_timing plan_container_timing(container_kind k, double frame_bytes, double frames_per_second,
                                       std::optional<double> mux_delay, std::optional<int64_t> mux_rate) {
  container_timing t;
  if (k == container_kind::none) return t;
  const double least = least_rate(k, frame_bytes, frames_per_second);
  if (mux_rate) {
    if (*mux_rate < static_cast<int64_t>(std::ceil(least)))
      fail_argument("bad --mux-rate " + std::to_string(*mux_rate) + ": " + container_title(k) + " needs at least " +
                    std::to_string(static_cast<int64_t>(std::ceil(least))) + " bits per second for this stream (" +
                    rate_text(static_cast<int64_t>(std::ceil(least))) + "); leave it out for a rate with headroom");
    if (k == container_kind::ps && *mux_rate > (int64_t{1} << 22) * 400 - 400)
      fail_argument("bad --mux-rate " + std::to_string(*mux_rate) + ": a program stream's pack header holds up to " +
                    std::to_string((int64_t{1} << 22) * 400 - 400) + " bits per second");
    if (*mux_rate > INT32_MAX)
      fail_argument("bad --mux-rate " + std::to_string(*mux_rate) + ": give at most " + std::to_string(INT32_MAX) +
                    " bits per second");
    t.mux_rate = k == container_kind::ps ? (*mux_rate + 399) / 400 * 400 : *mux_rate;
  } else if (k == container_kind::m2ts) {
    // A fifth more than the least, to whole 10 kbit/s.
    t.mux_rate = static_cast<int64_t>(std::ceil(least * 1.2 / 10000.0)) * 10000;
  } else if (k == container_kind::ps) {
    t.mux_rate = std::max<int64_t>(dvd_mux_rate, static_cast<int64_t>(std::ceil(least * 1.2 / 400.0)) * 400);
  }
  const double delay = mux_delay.value_or(default_mux_delay);
  if (!std::isfinite(delay) || delay <= 0 || delay > max_mux_delay)
    fail_argument("bad --mux-delay: give seconds above 0 and at most " + seconds_text(max_mux_delay) +
                  " (the system target decoder's bound)");
  // Without a rate, a PES ends where the next one's PCR is: one frame on.
  const double frame_seconds = frames_per_second > 0 ? 1.0 / frames_per_second : 0.0;
  // In a program stream, the first packs fill the audio buffer ahead of
  // the lead.
  const double fill = k == container_kind::ps ? dvd_audio_buffer / (frame_bytes * frames_per_second) : 0.0;
  const double need =
      (t.mux_rate > 0 ? pes_seconds(k, frame_bytes, t.mux_rate) + frame_seconds : 2 * frame_seconds) + fill + 0.001;
  if (delay < need)
    fail_argument("bad --mux-delay " + seconds_text(delay) + ": each PES of this stream needs a lead of at least " +
                  seconds_text(std::ceil(need * 1000) / 1000) + " s to arrive before its presentation time");
  // A whole number of 90 kHz ticks, so that the start moved to it is an
  // exact presentation time.
  t.lead = static_cast<int64_t>(std::llround(delay * 90000.0)) * 300;
  return t;
}

std::string container_timing_text(container_kind k, const container_timing &t) {
  if (k == container_kind::none) return {};
  std::string s = "lead " + seconds_text(static_cast<double>(t.lead) / kTicksPerSecond) + " s (--mux-delay), ";
  if (t.mux_rate == 0) return s + "variable rate (--mux-rate for a constant one)";
  return s + rate_text(t.mux_rate) + (k == container_kind::ps ? " mux rate" : " constant rate") + " (--mux-rate " +
         std::to_string(t.mux_rate) + ")";
}

namespace {

// Sets the DVD LPCM private header of each pack libavformat writes (it
// writes the same frame count and pointer in all): the number of audio
// frames that begin in the packet, and the pointer to the first of them,
// counted from the pointer's last byte (3 bytes of audio frame header come
// before the samples). `starts` are the byte positions, in the samples,
// where frames begin; packs pass through whole.
class dvd_pack_fixer {
public:
  void frame(uint64_t bytes) {
    starts_.push_back(end_);
    end_ += bytes;
  }

  // Adds `bytes` and returns the packs now complete, set.
  template <class Write> bool take(const uint8_t *bytes, size_t count, Write &&write) {
    buf_.insert(buf_.end(), bytes, bytes + count);
    size_t at = 0;
    while (buf_.size() - at >= kPackBytes) {
      fix(buf_.data() + at);
      if (!write(buf_.data() + at, kPackBytes)) return false;
      at += kPackBytes;
    }
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<long>(at));
    return true;
  }

  template <class Write> bool flush(Write &&write) {
    const bool ok = buf_.empty() || write(buf_.data(), buf_.size());
    buf_.clear();
    return ok;
  }

private:
  void fix(uint8_t *p) {
    if (!(p[0] == 0 && p[1] == 0 && p[2] == 1 && p[3] == 0xBA)) return;
    size_t at = 14 + (p[13] & 7u);
    while (at + 6 <= kPackBytes && p[at] == 0 && p[at + 1] == 0 && p[at + 2] == 1) {
      const unsigned id = p[at + 3];
      const size_t end = at + 6 + (static_cast<size_t>(p[at + 4]) << 8 | p[at + 5]);
      if (end > kPackBytes) return;
      if (id == 0xBD && at + 9 <= end) {
        const size_t sub = at + 9 + p[at + 8]; // after the PES header
        if (sub + 7 <= end && (p[sub] & 0xF8u) == 0xA0) {
          const uint64_t first = samples_, n = end - (sub + 7);
          samples_ += n;
          while (!starts_.empty() && starts_.front() < first) starts_.pop_front();
          unsigned frames = 0;
          uint64_t pointer = 0;
          for (uint64_t s : starts_) {
            if (s >= first + n) break;
            if (frames == 0) pointer = s - first + 4;
            ++frames;
          }
          p[sub + 1] = static_cast<uint8_t>(std::min(frames, 255u));
          p[sub + 2] = static_cast<uint8_t>(pointer >> 8);
          p[sub + 3] = static_cast<uint8_t>(pointer & 0xFF);
        }
      }
      at = end;
    }
  }

  std::deque<uint64_t> starts_;
  uint64_t end_ = 0, samples_ = 0;
  std::vector<uint8_t> buf_;
};

} // namespace

struct container_output::impl {
  container_kind kind;
  container_stream s;
  safe_file &out;
  AVFormatContext *fmt = nullptr;
  AVStream *st = nullptr;
  AVPacket *pkt = nullptr;
  uint8_t dvd_header[kxenc::geometry_of(kxenc::find_format(PCM_TYPE_DVD)).packet_header_bytes] = {};
  dvd_pack_fixer packs;
  int64_t shift = 0; // what the muxer adds to every time, in the stream's time base

  static int write_cb(void *opaque, uint8_t *buf, int size) {
    impl *self = static_cast<impl *>(opaque);
    if (size <= 0) return 0;
    const auto write = [self](const uint8_t *b, size_t n) { return self->out.write(b, n); };
    const bool ok =
        self->kind == container_kind::ps ? self->packs.take(buf, static_cast<size_t>(size), write) : write(buf, size);
    if (!ok) return AVERROR(EIO);
    return size;
  }

  impl(container_kind k, const container_stream &cs, safe_file &o) : kind(k), s(cs), out(o) {}

  ~impl() {
    if (fmt != nullptr) {
      if (fmt->pb != nullptr) {
        av_freep(&fmt->pb->buffer);
        avio_context_free(&fmt->pb);
      }
      avformat_free_context(fmt);
    }
    av_packet_free(&pkt);
  }

  [[noreturn]] void failed(const std::string &what, int err) {
    out.throw_if_failed();
    if (err == AVERROR(ENOMEM)) fail(exit_failure, "out of memory while writing " + out.path() + " (" + what + ")");
    fail(exit_failure, out.path() + ": " + what + ": " + av_cause(err));
  }
};

container_output::container_output(container_kind k, const container_stream &s, safe_file &out)
    : impl_(std::make_unique<impl>(k, s, out)) {
  quiet_libav();
  impl &m = *impl_;
  const AVOutputFormat *of = av_guess_format(row_of(k).muxer, nullptr, nullptr);
  if (of == nullptr) fail(exit_failure, std::string("libavformat has no ") + container_title(k) + " muxer");
  int rc = avformat_alloc_output_context2(&m.fmt, of, nullptr, nullptr);
  if (rc < 0 || m.fmt == nullptr) m.failed("cannot set up the muxer", rc);
  constexpr int io_bytes = 1 << 16;
  auto *io_buf = static_cast<uint8_t *>(av_malloc(io_bytes));
  if (io_buf == nullptr) m.failed("cannot set up the muxer", AVERROR(ENOMEM));
  m.fmt->pb = avio_alloc_context(io_buf, io_bytes, 1, &m, nullptr, impl::write_cb, nullptr);
  if (m.fmt->pb == nullptr) {
    av_free(io_buf);
    m.failed("cannot set up the muxer", AVERROR(ENOMEM));
  }
  m.fmt->flags |= AVFMT_FLAG_BITEXACT; // no encoder version in the output
  m.st = avformat_new_stream(m.fmt, nullptr);
  m.pkt = av_packet_alloc();
  if (m.st == nullptr || m.pkt == nullptr) m.failed("cannot set up the muxer", AVERROR(ENOMEM));
  AVCodecParameters *p = m.st->codecpar;
  p->codec_type = AVMEDIA_TYPE_AUDIO;
  p->codec_id = codec_of(s.pcm_type);
  p->sample_rate = static_cast<int>(s.rate);
  av_channel_layout_default(&p->ch_layout, static_cast<int>(s.channels));
  p->bits_per_coded_sample = bits_of(s.bits_code);
  p->bits_per_raw_sample = p->bits_per_coded_sample;
  p->frame_size = 0;
  m.st->time_base = kTicks;

  // The lead in microseconds, libavformat's unit for it; it takes it back
  // to 90 kHz to the nearest tick, which is the lead's own.
  const int64_t lead_us = (s.timing.lead / 300 * 100 + 4) / 9;
  AVDictionary *opts = nullptr;
  if (k == container_kind::ps) {
    // The first SCR before the first presentation time by the lead less
    // the 4 kB of the audio buffer that the muxer fills at its mux rate
    // first (those packs lead by more), the SCR then at the pack header's
    // rate.
    const double bytes_per_second = s.rate * s.channels * bits_of(s.bits_code) / 8.0;
    const int64_t fill_us = static_cast<int64_t>(std::ceil(dvd_audio_buffer / bytes_per_second * 1e6));
    av_dict_set_int(&opts, "preload", std::max<int64_t>(0, lead_us - fill_us), 0);
    if (s.timing.mux_rate > 0) av_dict_set_int(&opts, "muxrate", s.timing.mux_rate, 0);
  } else {
    // Every frame its own PES packet with its own presentation time, and
    // the PCR the lead (max_delay) behind it: the muxer starts the PCR at
    // the first time it is given plus the lead, and adds twice the lead to
    // every time (frame() gives it the times less that). At a constant
    // rate it holds each PES back until the PCR is within the lead of it.
    // Its own times may be negative then; they are the output's less
    // twice the lead, which the output's are not.
    m.fmt->max_delay = static_cast<int>(lead_us);
    m.fmt->avoid_negative_ts = AVFMT_AVOID_NEG_TS_DISABLED;
    av_dict_set(&opts, "pes_payload_size", "0", 0);
    av_dict_set(&opts, "mpegts_copyts", "0", 0);
    av_dict_set(&opts, "mpegts_m2ts_mode", k == container_kind::m2ts ? "1" : "0", 0);
    if (s.timing.mux_rate > 0) av_dict_set_int(&opts, "muxrate", s.timing.mux_rate, 0);
  }
  rc = avformat_write_header(m.fmt, &opts);
  // An option the muxer did not take would silently change the timing.
  const AVDictionaryEntry *left = av_dict_get(opts, "", nullptr, AV_DICT_IGNORE_SUFFIX);
  const std::string unknown = left != nullptr ? left->key : "";
  av_dict_free(&opts);
  if (rc < 0) m.failed("the muxer refused the stream", rc);
  if (!unknown.empty())
    fail(exit_failure, std::string("libavformat's ") + container_title(k) + " muxer has no option " + unknown);
  if (k != container_kind::ps) m.shift = av_rescale_q(2 * s.timing.lead, kTicks, m.st->time_base);

  if (s.pcm_type == PCM_TYPE_DVD) {
    // The audio frame header of a DVD LPCM packet, ahead of its samples:
    // emphasis, mute and frame number; quantisation, sampling frequency
    // and channels; dynamic range control (0x80: none). FFmpeg's muxer
    // takes it off and writes its own from the stream's parameters, with
    // emphasis and mute off (as the tool's settings always have them).
    m.dvd_header[0] = static_cast<uint8_t>((s.emphasis & 1) << 7 | (s.mute & 1) << 6);
    m.dvd_header[1] =
        static_cast<uint8_t>((s.bits_code & 3) << 6 | kxenc::rate_index(s.rate) << 4 | ((s.channels - 1) & 7u));
    m.dvd_header[2] = 0x80;
  }
}

container_output::~container_output() = default;

bool container_output::reports_positions() const { return impl_->kind != container_kind::ps; }

int64_t container_output::frame(const uint8_t *bytes, size_t count, int64_t ticks) {
  impl &m = *impl_;
  // The packet: DVD LPCM's audio frame header, then the frame.
  const size_t head = m.s.pcm_type == PCM_TYPE_DVD ? sizeof m.dvd_header : 0;
  if (count > static_cast<size_t>(INT32_MAX) - head) m.failed("a frame is too large for a packet", AVERROR(EINVAL));
  // One packet buffer for the stream, made anew only for a frame larger
  // than any before: av_write_frame leaves the packet to its caller, so
  // the buffer is filled again for the next frame.
  const size_t size = head + count;
  int rc = 0;
  AVBufferRef *kept = m.pkt->buf;
  if (kept != nullptr && av_buffer_is_writable(kept) != 0 &&
      static_cast<size_t>(kept->size) >= size + AV_INPUT_BUFFER_PADDING_SIZE) {
    // The packet's fields as av_new_packet leaves them, on the kept buffer.
    m.pkt->buf = nullptr;
    av_packet_unref(m.pkt);
    m.pkt->buf = kept;
    m.pkt->data = kept->data;
    m.pkt->size = static_cast<int>(size);
    std::memset(kept->data + size, 0, AV_INPUT_BUFFER_PADDING_SIZE);
  } else {
    av_packet_unref(m.pkt);
    rc = av_new_packet(m.pkt, static_cast<int>(size));
    if (rc < 0) m.failed("cannot make a packet", rc);
  }
  if (head > 0) std::memcpy(m.pkt->data, m.dvd_header, head);
  if (count > 0) std::memcpy(m.pkt->data + head, bytes, count);
  // 27 MHz to the stream's time base, in integers, to the nearest tick.
  const int64_t pts = av_rescale_q_rnd(ticks, kTicks, m.st->time_base, AV_ROUND_NEAR_INF);
  if (ticks < 0 || ticks >= max_container_ticks)
    fail(exit_failure, m.out.path() + ": a frame at " +
                           std::to_string(static_cast<double>(ticks) / kxenc::kTicksPerSecond) +
                           " s is past the end of " + container_title(m.kind) + " time: " + max_time_text());
  m.pkt->pts = m.pkt->dts = pts - m.shift;
  m.pkt->stream_index = m.st->index;
  m.pkt->flags |= AV_PKT_FLAG_KEY;
  const int64_t position = reports_positions() ? avio_tell(m.fmt->pb) : -1;
  if (m.kind == container_kind::ps) m.packs.frame(count);
  rc = av_write_frame(m.fmt, m.pkt);
  if (rc < 0) m.failed("the muxer refused a frame", rc);
  return position;
}

void container_output::finish() {
  impl &m = *impl_;
  int rc = av_write_trailer(m.fmt);
  if (rc < 0) m.failed("cannot finish the container", rc);
  avio_flush(m.fmt->pb);
  if (m.fmt->pb->error < 0) m.failed("cannot write", m.fmt->pb->error);
  if (!m.packs.flush([&m](const uint8_t *b, size_t n) { return m.out.write(b, n); }))
    m.failed("cannot write", AVERROR(EIO));
  m.out.throw_if_failed();
}

// The helpers that the reading side (container_input.cpp) shares.
namespace av {
void quiet_logs() { quiet_libav(); }
std::string cause(int err) { return av_cause(err); }
const char *demuxer_of(container_kind k) { return row_of(k).demuxer; }
int32_t pcm_type_of_codec(int codec_id) { return pcm_type_of(static_cast<AVCodecID>(codec_id)); }
// "; the file is MPEG-TS: give --container ts" when libavformat, left to
// probe the file itself, finds another container than the one asked for.
std::string container_found(const std::string &path, container_kind asked) {
  AVFormatContext *probe = nullptr;
  if (avformat_open_input(&probe, path.c_str(), nullptr, nullptr) < 0) return {};
  const std::string demuxer = probe->iformat != nullptr && probe->iformat->name != nullptr ? probe->iformat->name : "";
  const std::string title =
      probe->iformat != nullptr && probe->iformat->long_name != nullptr ? probe->iformat->long_name : demuxer;
  avformat_close_input(&probe);
  if (demuxer.empty() || demuxer == row_of(asked).demuxer) return {};
  for (const container_row &r : kContainers)
    if (r.demuxer != nullptr && demuxer == r.demuxer)
      return r.kind == container_kind::ts || r.kind == container_kind::m2ts
                 ? std::string("; the file is MPEG-TS: give --container ts (m2ts for 192-byte packets)")
                 : std::string("; the file is ") + r.title + ": give --container " + r.name;
  return "; libavformat finds " + title + " in it";
}
} // namespace av

} // namespace kxpcm_tool
