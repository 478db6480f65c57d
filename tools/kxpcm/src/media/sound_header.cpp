#include "media/sound_header.h"

#include <algorithm>
#include <cstring>

namespace kxpcm_tool {
namespace {

using state = sound_layout::state;

// Chunks walked at most before the samples.
constexpr int kMaxChunks = 4096;

uint32_t le32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
uint32_t be32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
         static_cast<uint32_t>(p[3]);
}
uint64_t le64(const uint8_t *p) { return static_cast<uint64_t>(le32(p)) | static_cast<uint64_t>(le32(p + 4)) << 32; }
uint64_t be64(const uint8_t *p) { return static_cast<uint64_t>(be32(p)) << 32 | be32(p + 4); }

bool is(const uint8_t *p, const char *tag) { return std::memcmp(p, tag, 4) == 0; }

// A 64-bit size that is no size: negative, or past any file.
bool unknown_64(uint64_t v) { return v >= (uint64_t{1} << 62); }

sound_layout more(sound_layout l, uint64_t need) {
  l.status = state::more;
  l.need = need;
  return l;
}
sound_layout malformed(sound_layout l, const std::string &why) {
  l.status = state::malformed;
  l.why = why;
  return l;
}
sound_layout found(sound_layout l, uint64_t offset) {
  l.status = state::found;
  l.data_offset = offset;
  return l;
}

// WAV, BWF, RIFX, RF64 and BW64: 8-byte chunk headers, 32-bit sizes (RF64's
// data size in its ds64 chunk), chunks padded to an even length.
sound_layout read_riff(std::span<const uint8_t> b, sound_layout l) {
  const bool big = is(b.data(), "RIFX");
  const bool rf64 = is(b.data(), "RF64") || is(b.data(), "BW64");
  l.kind = rf64 ? sound_kind::rf64 : sound_kind::wav;
  std::optional<uint64_t> ds64_data;
  uint64_t at = 12;
  for (int chunks = 0; chunks < kMaxChunks; ++chunks) {
    if (b.size() < at + 8) return more(l, at + 8);
    const uint8_t *c = b.data() + at;
    const uint32_t size = big ? be32(c + 4) : le32(c + 4);
    if (is(c, "ds64") && rf64) {
      if (b.size() < at + 8 + 24) return more(l, at + 8 + 24);
      ds64_data = le64(c + 16);
    } else if (is(c, "data")) {
      if (rf64 && size == 0xFFFFFFFFu) {
        if (ds64_data && !unknown_64(*ds64_data)) l.data_bytes = *ds64_data;
      } else {
        l.data_bytes = size;
        l.thirty_two_bit = true;
      }
      return found(l, at + 8);
    }
    if (size == 0xFFFFFFFFu) return malformed(l, "a chunk before the samples has no size");
    at += 8 + uint64_t{size} + (size & 1u);
  }
  return malformed(l, "too many chunks before the samples");
}

// W64: 16-byte GUIDs, 64-bit sizes that count the 24-byte chunk header,
// chunks aligned to 8 bytes.
sound_layout read_w64(std::span<const uint8_t> b, sound_layout l) {
  static constexpr uint8_t kData[16] = {'d',  'a',  't',  'a',  0xF3, 0xAC, 0xD3, 0x11,
                                        0x8C, 0xD1, 0x00, 0xC0, 0x4F, 0x8E, 0xDB, 0x8A};
  l.kind = sound_kind::w64;
  uint64_t at = 40;
  for (int chunks = 0; chunks < kMaxChunks; ++chunks) {
    if (b.size() < at + 24) return more(l, at + 24);
    const uint8_t *c = b.data() + at;
    const uint64_t size = le64(c + 16);
    if (std::memcmp(c, kData, 16) == 0) {
      if (size >= 24 && !unknown_64(size)) l.data_bytes = size - 24;
      return found(l, at + 24);
    }
    if (size < 24 || unknown_64(size)) return malformed(l, "a chunk before the samples has no size");
    at += (size + 7) & ~uint64_t{7};
  }
  return malformed(l, "too many chunks before the samples");
}

// AIFF and AIFC: 8-byte chunk headers, 32-bit big-endian sizes, chunks
// padded to an even length; SSND leads its samples with an offset and a
// block size.
sound_layout read_aiff(std::span<const uint8_t> b, sound_layout l) {
  l.kind = sound_kind::aiff;
  uint64_t at = 12;
  for (int chunks = 0; chunks < kMaxChunks; ++chunks) {
    if (b.size() < at + 8) return more(l, at + 8);
    const uint8_t *c = b.data() + at;
    const uint32_t size = be32(c + 4);
    if (is(c, "SSND")) {
      if (b.size() < at + 16) return more(l, at + 16);
      const uint32_t offset = be32(c + 8);
      l.thirty_two_bit = true;
      l.data_bytes = size >= 8 + uint64_t{offset} && size != 0xFFFFFFFFu ? size - 8 - offset : 0;
      return found(l, at + 16 + offset);
    }
    if (is(c, "CHAN")) {
      l.chan_offset = at + 8;
      l.chan_bytes = size;
    }
    if (size == 0xFFFFFFFFu) return malformed(l, "a chunk before the samples has no size");
    at += 8 + uint64_t{size} + (size & 1u);
  }
  return malformed(l, "too many chunks before the samples");
}

// CAF: 12-byte chunk headers, signed 64-bit big-endian sizes; the data
// chunk leads its samples with a 4-byte edit count, and a size of -1 runs
// to the end of the file.
sound_layout read_caf(std::span<const uint8_t> b, sound_layout l) {
  l.kind = sound_kind::caf;
  uint64_t at = 8;
  for (int chunks = 0; chunks < kMaxChunks; ++chunks) {
    if (b.size() < at + 12) return more(l, at + 12);
    const uint8_t *c = b.data() + at;
    const uint64_t size = be64(c + 4);
    if (is(c, "data")) {
      if (size == ~uint64_t{0}) l.unknown_caf_size_at = static_cast<int64_t>(at + 4);
      if (size >= 4 && !unknown_64(size)) l.data_bytes = size - 4;
      return found(l, at + 16);
    }
    if (unknown_64(size)) return malformed(l, "a chunk before the samples has no size");
    at += 12 + size;
  }
  return malformed(l, "too many chunks before the samples");
}

// FLAC: the STREAMINFO block, first after "fLaC", with the total samples in
// its last 36 bits but the MD5 signature's.
sound_layout read_flac(std::span<const uint8_t> b, sound_layout l) {
  l.kind = sound_kind::flac;
  if (b.size() < 8 + 34) return more(l, 8 + 34);
  if ((b[4] & 0x7Fu) != 0) return malformed(l, "FLAC's first metadata block is not STREAMINFO");
  const uint8_t *s = b.data() + 8;
  const uint64_t total = static_cast<uint64_t>(s[13] & 0x0Fu) << 32 | be32(s + 14);
  if (total != 0) l.flac_frames = total;
  return found(l, 0);
}

} // namespace

sound_layout read_sound_header(std::span<const uint8_t> first) {
  static constexpr uint8_t kRiffGuid[16] = {'r',  'i',  'f',  'f',  0x2E, 0x91, 0xCF, 0x11,
                                            0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00};
  sound_layout l;
  if (first.size() < 12) return more(l, 12);
  const uint8_t *p = first.data();
  if ((is(p, "RIFF") || is(p, "RIFX") || is(p, "RF64") || is(p, "BW64")) && is(p + 8, "WAVE"))
    return read_riff(first, l);
  if (is(p, "FORM") && (is(p + 8, "AIFF") || is(p + 8, "AIFC"))) return read_aiff(first, l);
  if (is(p, "caff")) return read_caf(first, l);
  if (is(p, "fLaC")) return read_flac(first, l);
  if (std::memcmp(p, kRiffGuid, 12) == 0) {
    if (first.size() < 40) return more(l, 40);
    if (std::memcmp(p, kRiffGuid, 16) == 0 && is(p + 24, "wave")) return read_w64(first, l);
  }
  l.status = state::other;
  return l;
}

std::optional<uint64_t> declared_sample_bytes(const sound_layout &l, uint32_t block_align) {
  if (l.status != state::found || !l.data_bytes || *l.data_bytes == 0) return std::nullopt;
  const uint64_t v = *l.data_bytes;
  if (l.thirty_two_bit) {
    if (v == 0xFFFFFFFFu) return std::nullopt;
    // sox's sizes for a length it does not know: the most whole sample
    // periods below 0x7FFFF000 (WAV) and 0x7F000000 (AIFF).
    if (block_align != 0)
      for (const uint64_t most : {uint64_t{0x7FFFF000}, uint64_t{0x7F000000}})
        if (v == most - most % block_align) return std::nullopt;
  }
  return v;
}

const char *sound_kind_name(sound_kind k) {
  switch (k) {
  case sound_kind::wav: return "WAV";
  case sound_kind::rf64: return "RF64";
  case sound_kind::w64: return "W64";
  case sound_kind::aiff: return "AIFF";
  case sound_kind::caf: return "CAF";
  case sound_kind::flac: return "FLAC";
  case sound_kind::other: break;
  }
  return "sound file";
}

} // namespace kxpcm_tool
