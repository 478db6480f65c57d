// Drives the whole library from fuzzer bytes: a settings record (format,
// channels, width, flags, offsets), the create arguments, the settings
// checks against a profile code, then the input cut at fuzzer-chosen
// points, with and without timestamps, and a fuzzer-chosen write failure,
// through kernels forced to any level (reference, scalar, SSSE3, AVX2, AVX-512) or
// the CPU's best.
// Checks that, while no write fails, every byte written is reported by
// exactly one FRAME_INFO.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "api/encoder.h"
#include "format/formats.h"
#include "fuzz_input.h"
#include "kx_enc_pcm.h"

namespace {

using kxfuzz::reader;

struct counting_stream {
  bufstream_tt bs;
  uint64_t written = 0, reported = 0;
  uint32_t fail_at = 0, writes = 0;
  bool failed = false; // a frame whose header went out before its payload failed is not reported
};

uint32_t write_bytes(bufstream_tt *bs, const uint8_t *bytes, uint32_t count) {
  auto *s = reinterpret_cast<counting_stream *>(bs);
  volatile uint8_t sink = 0;
  for (uint32_t i = 0; i < count; i += 997) sink = static_cast<uint8_t>(sink ^ bytes[i]);
  if (++s->writes == s->fail_at) {
    s->failed = true;
    return count / 2;
  }
  s->written += count;
  return count;
}

uint32_t side_info(bufstream_tt *bs, uint32_t, uint32_t id, void *info, uint32_t size) {
  auto *s = reinterpret_cast<counting_stream *>(bs);
  if (id == FRAME_INFO && size == sizeof(frame_info_tt)) {
    frame_info_tt fi;
    std::memcpy(&fi, info, sizeof fi);
    s->reported += fi.bytes;
  }
  return 0;
}

constexpr uint32_t kRates[] = {48000, 96000, 44100};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  reader r{data, size};
  pcm_a_settings s;
  std::memset(&s, 0, sizeof s);
  // A format by its code's place, or past the last, 7: a code that is none.
  const uint8_t type = r.take<uint8_t>() % (kxfuzz::kFormatsByCode.size() + 1);
  s.pcm_type = type < kxfuzz::kFormatsByCode.size() ? kxfuzz::kFormatsByCode[type] : 7;
  s.num_channels = static_cast<uint16_t>(r.take<uint8_t>() % 24);
  s.channel_mode = r.take<int8_t>();
  s.bits_code = r.take<uint8_t>() % 4;
  s.emphasis = r.take<int8_t>() % 3;
  s.mute_flag = r.take<int8_t>() % 3;
  s.drc_code = r.take<int32_t>();
  s.time_offset = r.take<int64_t>();
  s.time_scale = r.take<int32_t>();
  const uint32_t rate = kRates[r.take<uint8_t>() % 3];
  const int32_t frc = r.take<int8_t>() % 12;
  const uint32_t options = r.take<uint8_t>() & 3u;
  const int32_t profile = r.take<int32_t>() & 0x1FFFF;
  const auto level = static_cast<kxenc::kernel_level>(r.take<uint8_t>() % 6);

  pcmOutAudioChkSettings(nullptr, &s, profile, rate, r.take<uint8_t>() & 3u);
  pcmOutAudioCheckSettings(&s, profile, rate);
  pcm_a_settings preset;
  pcmOutAudioDefaults(&preset, profile);

  counting_stream out{};
  out.bs.write_bytes = write_bytes;
  out.bs.side_info = side_info;
  out.fail_at = r.take<uint8_t>();

  pcm_encoder_tt *enc = pcmOutAudioNew(nullptr, &s, options, frc, rate);
  if (enc == nullptr) return 0;
  kxenc::force_kernel_level(enc, level);
  if (pcmOutAudioInit(enc, &out.bs) != 0) {
    pcmOutAudioFree(enc);
    return 0;
  }
  // The rest: [cut length, timestamp flag] pairs, each followed by that many
  // input bytes (repeated to make frames without huge inputs).
  static uint8_t block[1 << 18];
  while (r.n > 0) {
    const uint32_t len = (r.take<uint16_t>() % 40000u) + 1u;
    const uint8_t flag = r.take<uint8_t>();
    for (uint32_t i = 0; i < len; ++i) block[i] = r.n ? data[size - r.n + i % r.n] : static_cast<uint8_t>(i);
    // A call fails where the host's write does (fail_at); what was written
    // and reported is checked below either way.
    if (flag & 1)
      (void)pcmOutAudioPutBytesEx(enc, block, len, r.take<uint64_t>(), r.take<int32_t>());
    else
      (void)pcmOutAudioPutBytes(enc, block, len);
  }
  (void)pcmOutAudioDone(enc, 0);
  pcmOutAudioFree(enc);
  if (!out.failed && out.written != out.reported) std::abort();
  return 0;
}
