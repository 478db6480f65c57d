// What a stream's first bytes show it to be, for the reading commands: a
// container (MPEG-TS by its sync bytes every 188 bytes, M2TS every 192
// after a 4-byte arrival time stamp, a program stream by its pack header),
// or a bare stream of a format that says what it is: DVD, Standard and
// HDMV LPCM by their 8-byte stream header, SMPTE 302M by frame headers
// that follow one another, each at the end of the one before and agreeing
// on the channels and the width, SMPTE 331M by element headers that do so.
// SMPTE 382M and headerless frames carry nothing to be told by.
//
// The content decides; a file's extension is a hint that the content
// overrides (the reader says so in a note), and is taken only where the
// content says nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "container/container.h"

namespace kxpcm_tool {

struct sniffed {
  std::optional<container_kind> container; // ts, m2ts or ps
  std::vector<int32_t> formats;            // a bare stream's formats that fit (more than one: ambiguous)
  std::string evidence;                    // "192-byte packets", "its stream header", ...
};

// The bytes a sniff looks at, at most: three of the longest 331M elements.
inline constexpr size_t sniff_bytes = size_t{512} << 10;

// `first`: the input's first bytes; `whole`: they are all of it.
sniffed sniff_content(std::span<const uint8_t> first, bool whole);

// "MPEG-TS (188-byte packets)", "SMPTE 302M (its frame headers)"
std::string sniffed_text(const sniffed &s);

} // namespace kxpcm_tool
