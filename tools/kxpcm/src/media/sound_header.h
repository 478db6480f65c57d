// The chunk list of a sound file's header, read by the tool itself for the
// types that are written to pipes (WAV and BWF, RF64 and BW64, W64,
// AIFF and AIFC, CAF) and FLAC's STREAMINFO: where the samples begin and
// what the header declares of their length.
//
// libsndfile reads the header for everything else (the sample format, the
// channel map, the bext chunk), but its count of the samples is the
// header's, and a writer that cannot go back (sox or FFmpeg writing to a
// pipe) leaves a placeholder there: 0xFFFFFFFF, 0 or sox's 0x7FFFF000 in a
// WAV data chunk, 0 or sox's 0x7F000000 in AIFF's SSND, 0 in RF64's ds64,
// -1 or a size smaller than the chunk header in W64, -1 or 0 in CAF. Such a
// size declares nothing: the samples are read to the input's end. Any
// other size is a declaration, and an input that ends before it is said
// with both lengths.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace kxpcm_tool {

enum class sound_kind { other, wav, rf64, w64, aiff, caf, flac };

// What the header says, as far as the bytes given reach.
struct sound_layout {
  enum class state {
    more,     // the bytes end before the samples begin: give `need` bytes
    found,    // the samples begin at data_offset (FLAC: STREAMINFO read)
    other,    // not one of the chunked types
    malformed // the chunk list cannot be followed (`why`)
  };
  state status = state::more;
  sound_kind kind = sound_kind::other;
  uint64_t need = 0;        // state::more: the bytes needed to go on
  uint64_t data_offset = 0; // the first byte of the samples
  // The samples' size as the header states it, in bytes; unknown where
  // the field itself says so (-1 in 64 bits, a W64 size below its header).
  std::optional<uint64_t> data_bytes;
  bool thirty_two_bit = false;         // a 32-bit size field (WAV, AIFF)
  std::optional<uint64_t> flac_frames; // FLAC: STREAMINFO's total samples, unless 0 (unknown)
  // AIFF: the CHAN chunk's body, when it comes before SSND.
  uint64_t chan_offset = 0;
  uint32_t chan_bytes = 0;
  // CAF: where a data chunk size of -1 stands (8 bytes), which libsndfile
  // refuses; -1 when there is none.
  int64_t unknown_caf_size_at = -1;
  std::string why;
};

// Reads the chunk list in `first`, the input's first bytes.
sound_layout read_sound_header(std::span<const uint8_t> first);

// The bytes of samples the header declares, or nothing where its size is
// unknown or a writer's placeholder (see above). `block_align`: bytes of a
// sample period (0 when not known).
std::optional<uint64_t> declared_sample_bytes(const sound_layout &l, uint32_t block_align);

// "WAV", "RF64", "W64", "AIFF", "CAF", "FLAC", "sound file"
const char *sound_kind_name(sound_kind k);

// Headers longer than this are not held for a pipe (the samples' offset
// beyond it is refused with a message).
inline constexpr size_t max_streamed_header = size_t{16} << 20;

} // namespace kxpcm_tool
