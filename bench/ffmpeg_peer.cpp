#include "ffmpeg_peer.h"

#include <cstring>
#include <vector>

#include "kx_enc_pcm.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
}

namespace kxbench {
namespace {

class peer final : public ffmpeg_peer {
public:
  ~peer() override {
    for (AVFrame *f : frames_) av_frame_free(&f);
    av_packet_free(&packet_);
    avcodec_free_context(&ctx_);
  }

  bool open(const char *codec, unsigned channels, unsigned bits) {
    name_ = codec;
    const AVCodec *c = avcodec_find_encoder_by_name(codec);
    if (c == nullptr) return false;
    ctx_ = avcodec_alloc_context3(c);
    packet_ = av_packet_alloc();
    if (ctx_ == nullptr || packet_ == nullptr) return false;
    ctx_->sample_rate = 48000;
    av_channel_layout_default(&ctx_->ch_layout, static_cast<int>(channels));
    ctx_->sample_fmt = bits == 16 ? AV_SAMPLE_FMT_S16 : AV_SAMPLE_FMT_S32;
    ctx_->bits_per_raw_sample = static_cast<int>(bits);
    ctx_->strict_std_compliance = FF_COMPLIANCE_EXPERIMENTAL; // s302m
    return avcodec_open2(ctx_, c, nullptr) == 0;
  }

  // The whole input as frames of the encoder's frame size (or the format's
  // where it takes any), the last one shorter.
  bool fill(const uint8_t *input, size_t periods, unsigned channels, unsigned bits, unsigned frame_periods) {
    const size_t per = ctx_->frame_size > 0 ? static_cast<size_t>(ctx_->frame_size) : frame_periods;
    const unsigned w = bits == 16 ? 2 : 3;
    for (size_t first = 0; first < periods; first += per) {
      const size_t n = periods - first < per ? periods - first : per;
      if (n < per && ctx_->frame_size > 0 && !(ctx_->codec->capabilities & AV_CODEC_CAP_VARIABLE_FRAME_SIZE))
        break; // a fixed-size encoder takes whole frames only
      AVFrame *f = av_frame_alloc();
      if (f == nullptr) return false;
      frames_.push_back(f);
      f->nb_samples = static_cast<int>(n);
      f->format = ctx_->sample_fmt;
      f->sample_rate = 48000;
      if (av_channel_layout_copy(&f->ch_layout, &ctx_->ch_layout) < 0 || av_frame_get_buffer(f, 0) < 0) return false;
      const uint8_t *in = input + first * channels * w;
      if (bits == 16) {
        std::memcpy(f->data[0], in, n * channels * 2);
      } else {
        auto *out = reinterpret_cast<int32_t *>(f->data[0]);
        for (size_t i = 0; i < n * channels; ++i)
          out[i] =
              static_cast<int32_t>(static_cast<uint32_t>(in[3 * i]) << 8 | static_cast<uint32_t>(in[3 * i + 1]) << 16 |
                                   static_cast<uint32_t>(in[3 * i + 2]) << 24);
      }
      f->pts = static_cast<int64_t>(first);
    }
    return !frames_.empty();
  }

  size_t encode() override {
    size_t bytes = 0;
    for (AVFrame *f : frames_) {
      if (avcodec_send_frame(ctx_, f) < 0) return 0;
      while (avcodec_receive_packet(ctx_, packet_) == 0) {
        bytes += static_cast<size_t>(packet_->size);
        av_packet_unref(packet_);
      }
    }
    return bytes;
  }

  std::string name() const override { return name_; }

private:
  std::string name_;
  AVCodecContext *ctx_ = nullptr;
  AVPacket *packet_ = nullptr;
  std::vector<AVFrame *> frames_;
};

// FFmpeg's encoder of the same bytes: HDMV at 20 bits is 3-byte big-endian
// samples as at 24, and so is Standard LPCM (pcm_s24be). FFmpeg's DVD LPCM
// has no 20-bit packing, and it has no SMPTE 331M or 382M encoder.
const char *codec_for(int32_t pcm_type, unsigned bits) {
  switch (pcm_type) {
  case PCM_TYPE_AES3_302M: return "s302m";
  case PCM_TYPE_HDMV: return "pcm_bluray";
  case PCM_TYPE_DVD: return bits == 20 ? nullptr : "pcm_dvd";
  case PCM_TYPE_STD_LPCM: return bits == 16 ? "pcm_s16be" : "pcm_s24be";
  default: return nullptr;
  }
}

} // namespace

std::unique_ptr<ffmpeg_peer> make_ffmpeg_peer(int32_t pcm_type, unsigned channels, unsigned bits, const uint8_t *input,
                                              size_t periods, unsigned frame_periods) {
  const char *codec = codec_for(pcm_type, bits);
  if (codec == nullptr) return nullptr;
  av_log_set_level(AV_LOG_QUIET);
  auto p = std::make_unique<peer>();
  // HDMV at 20 bits: the 24-bit encoder writes the same bytes.
  const unsigned ff_bits = pcm_type == PCM_TYPE_HDMV && bits == 20 ? 24 : bits;
  if (!p->open(codec, channels, ff_bits) || !p->fill(input, periods, channels, bits, frame_periods)) return nullptr;
  return p;
}

} // namespace kxbench
