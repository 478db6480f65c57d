#include "read/sniff.h"

#include <algorithm>

#include "kx_enc_pcm.h"
#include "read/reader.h"
#include "support/names.h"

namespace kxpcm_tool {
namespace {

// Frames (or packets) that must follow one another before a guess is
// taken; fewer where they are the whole input.
constexpr int kFollowing = 3;
// Sample periods of a frame at most: 2002 at 23.976 fps, at 96000 Hz.
constexpr uint32_t kMostPeriods = 4004;

// Sync bytes every `size` bytes from `first`: as many packets as the bytes
// hold, up to eight, at least kFollowing (or all of a whole input's).
bool synced(std::span<const uint8_t> b, bool whole, size_t first, size_t size) {
  if (b.size() <= first) return false;
  const size_t packets = std::min<size_t>(8, (b.size() - first) / size + ((b.size() - first) % size != 0));
  if (packets < static_cast<size_t>(kFollowing) && !(whole && packets >= 1)) return false;
  for (size_t k = 0; k < packets; ++k)
    if (b[first + k * size] != 0x47) return false;
  return true;
}

// SMPTE 302M frame headers, each where the one before ends: the payload
// whole groups of the channel pairs at the width, the alignment bits 0,
// the channels and the width the same in each.
bool smpte302m_frames(std::span<const uint8_t> b, bool whole) {
  static constexpr uint32_t kGroupBytes[3] = {5, 6, 7}; // a channel pair's sample period at 16, 20, 24 bits
  size_t at = 0;
  int frames = 0, channels = -1, width = -1;
  while (frames < kFollowing && at + 4 <= b.size()) {
    const uint32_t payload = uint32_t{b[at]} << 8 | b[at + 1];
    const int c = b[at + 2] >> 6, w = b[at + 3] >> 4 & 3;
    if ((b[at + 3] & 15u) != 0 || w == 3 || payload == 0) return false;
    const uint32_t group = kGroupBytes[w] * static_cast<uint32_t>(c + 1);
    if (payload % group != 0 || payload / group > kMostPeriods) return false;
    if (frames > 0 && (c != channels || w != width)) return false;
    channels = c;
    width = w;
    at += 4 + payload;
    ++frames;
  }
  return frames >= kFollowing || (whole && frames >= 1 && at == b.size());
}

// SMPTE 331M element headers, each where the one before ends: the marker
// bit set, the reserved bits 0, eight 4-byte channel words a sample period.
bool smpte331m_elements(std::span<const uint8_t> b, bool whole) {
  size_t at = 0;
  int elements = 0;
  while (elements < kFollowing && at + 4 <= b.size()) {
    const uint32_t periods = uint32_t{b[at + 1]} | uint32_t{b[at + 2]} << 8;
    if ((b[at] & 0xF8u) != 0x80 || periods == 0 || periods > kMostPeriods) return false;
    at += 4 + size_t{32} * periods;
    ++elements;
  }
  return elements >= kFollowing || (whole && elements >= 1 && at == b.size());
}

} // namespace

sniffed sniff_content(std::span<const uint8_t> first, bool whole) {
  sniffed s;
  if (synced(first, whole, 4, 192)) {
    s.container = container_kind::m2ts;
    s.evidence = "192-byte packets";
  } else if (synced(first, whole, 0, 188)) {
    s.container = container_kind::ts;
    s.evidence = "188-byte packets";
  } else if (first.size() >= 4 && first[0] == 0 && first[1] == 0 && first[2] == 1 && first[3] == 0xBA) {
    s.container = container_kind::ps;
    s.evidence = "a pack header";
  }
  if (s.container) return s;
  if (const int32_t named = kxenc::read::format_of_header(first); named != 0) {
    s.formats.push_back(named);
    s.evidence = "its stream header";
    return s;
  }
  if (smpte302m_frames(first, whole)) s.formats.push_back(PCM_TYPE_AES3_302M);
  if (smpte331m_elements(first, whole)) s.formats.push_back(PCM_TYPE_AES3_331M);
  if (!s.formats.empty())
    s.evidence =
        s.formats.size() == 1 && s.formats[0] == PCM_TYPE_AES3_331M ? "its element headers" : "its frame headers";
  return s;
}

std::string sniffed_text(const sniffed &s) {
  if (s.container) return std::string(container_title(*s.container)) + " (" + s.evidence + ")";
  if (s.formats.size() == 1) return format_title(s.formats[0]) + " (" + s.evidence + ")";
  return "nothing the content tells";
}

} // namespace kxpcm_tool
