// AES3 status authored by the tool in the frames the library wrote: the V
// bit of SMPTE 302M subframes, and the channel status block (AES3-2, IEC
// 60958-4 professional use) built from what the stream carries and laid
// into the C bits of SMPTE 302M groups or of SMPTE 331M channel
// words. Everything works in place on one frame as the library produced it
// (header included), touching no bit but the ones it names, and allocates
// nothing per frame.
//
// Channel status bits are numbered as AES3 numbers them: bit 0 of a byte is
// the first one sent, its least significant bit. A code of several bits is
// written here, as in the standard's tables, in the order its bits are
// sent: emphasis "100" is byte 0 bit 2 set, bits 3 and 4 clear.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kxpcm_tool::aes3 {

inline constexpr size_t kStatusBytes = 24;
inline constexpr uint32_t kBlockFrames = 192; // AES3 frames (sample periods) of a channel status block
using status_block = std::array<uint8_t, kStatusBytes>;

// ---------------------------------------------------------------------------
// The fields
// ---------------------------------------------------------------------------

// Byte 0 bits 2..4.
enum class emphasis : uint8_t { not_indicated, none, ms_50_15, ccitt_j17, reserved };
// Byte 1 bits 0..3.
enum class channel_mode : uint8_t {
  not_indicated,     // 0000
  two_channel,       // 0001
  single_channel,    // 0010
  primary_secondary, // 0011
  stereophonic,      // 0100: subframe 1 is the left channel
  multichannel,      // 1111: the channel number in byte 3
  reserved,
};
// Byte 2 bits 6..7.
enum class alignment_level : uint8_t {
  not_indicated, // 00
  smpte_rp155,   // 01: 20 dB below full scale
  ebu_r68,       // 10: 18.06 dB below full scale
  reserved,      // 11
};

// What a block says, in the standard's terms. The block is always of
// professional use (byte 0 bit 0 set).
struct status_fields {
  bool non_audio = false;                                     // byte 0 bit 1: not linear PCM (SMPTE 337M data)
  emphasis emph = emphasis::none;                             // byte 0 bits 2..4
  bool locked = true;                                         // byte 0 bit 5 clear: source sampling frequency locked
  uint32_t sample_rate = 48000;                               // byte 0 bits 6..7 or byte 4 bits 3..6 (see below)
  channel_mode mode = channel_mode::two_channel;              // byte 1 bits 0..3
  unsigned channel_number = 0;                                // byte 3, multichannel mode: 1..128 (0: not stated)
  unsigned container_bits = 24;                               // the subframe's audio word: 16, 20 or 24 bits carried
  unsigned word_length = 0;                                   // byte 2: bits of the sample word in use, 0 not indicated
  alignment_level alignment = alignment_level::not_indicated; // byte 2 bits 6..7
  std::string origin, destination;                            // bytes 6..9, 10..13: up to 4 ASCII characters each
  // Bytes 14..17 count sample periods from the stream's first (the local
  // sample address of each block's first period); false leaves them 0 and
  // flags them unreliable.
  bool local_address = false;
  // Bytes 18..21: the time-of-day sample address of the stream's first
  // sample period, in sample periods since midnight at sample_rate; none
  // leaves them 0 and flags them unreliable.
  std::optional<uint64_t> time_of_day;
};

// Why the fields cannot be stated as they are (a word length the container
// cannot hold, a channel number outside 1..128, a text of non-ASCII or more
// than 4 characters), or empty.
std::string status_fields_error(const status_fields &f);

// The 24 bytes of the block that begins at sample period `position` of the
// stream (the addresses of bytes 14..21 are those of that period), CRCC
// in byte 23. Fields that status_fields_error refuses are stated as not
// indicated. Field by field:
//   byte 0   bit 0 professional use (1); bit 1 non-audio; bits 2..4
//            emphasis: 000 not indicated, 100 none, 110 50/15 us, 111
//            CCITT J.17; bit 5 set when unlocked; bits 6..7 sampling
//            frequency: 00 not indicated, 01 48 kHz, 10 44.1 kHz, 11 32
//            kHz (00 at other rates, which byte 4 states)
//   byte 1   bits 0..3 channel mode; bits 4..7 user bits: 0000 not indicated
//   byte 2   bits 0..2 auxiliary sample bits: 000 the word is at most 20
//            bits (the auxiliary bits not defined), 001 at most 24 bits
//            (the auxiliary bits carry audio); bits 3..5 word length:
//            000 not indicated, and at most 24 / at most 20 bits: 001 23/19,
//            010 22/18, 011 21/17, 100 20/16, 101 24/20; bits 6..7
//            alignment level
//   byte 3   multichannel mode: bit 7 clear (no defined multichannel mode),
//            bits 0..6 the channel number less one, bit 0 least significant
//   byte 4   bits 0..1 00 not a reference signal (AES11); bits 3..6
//            sampling frequency: 0000 not indicated, 1000 24 kHz, 0100 96
//            kHz, 1100 192 kHz, 1001 22.05 kHz, 0101 88.2 kHz, 1101 176.4
//            kHz; bit 7 0, no 1/1.001 scaling
//   bytes 6..13   origin and destination, 7-bit ASCII, zero-filled
//   bytes 14..17  local sample address, least significant byte first
//   bytes 18..21  time-of-day sample address, least significant byte first
//   byte 22  bits 4..7: bytes 0..5, 6..13, 14..17, 18..21 unreliable, set
//            for the groups the fields leave empty
//   byte 23  CRCC (CRC-8, x^8 + x^4 + x^3 + x^2 + 1, preset to ones)
// The word length is stated as the smallest one the field can code that
// holds the bits in use: a word of fewer than 16 bits as 16 (at most 20),
// up to 20 bits with the 20-bit maximum, above 20 with the 24-bit maximum
// when the container carries 24 bits.
status_block build_status(const status_fields &f, uint64_t position = 0);

// Bytes 14..21 and the CRCC of a block that build_status made, for the block
// that begins at sample period `position`: the writers' step at each block,
// without building the rest again.
void restamp_status(status_block &b, const status_fields &f, uint64_t position);

// The CRCC of a block's bytes 0..22 (what byte 23 must hold).
uint8_t status_crc(const uint8_t *block);

// ---------------------------------------------------------------------------
// The stream's blocks
// ---------------------------------------------------------------------------

// What the stream carries, for one block per channel.
struct stream_facts {
  uint32_t rate = 48000;
  unsigned channels = 2;
  unsigned stream_bits = 24; // the format's width: 16, 20 or 24
  // Bits in use of the PCM samples (the source's width); 0: stream_bits.
  unsigned source_bits = 0;
  // Per channel pair (channels 2k and 2k + 1): SMPTE 337M data, and its data
  // word length (16, 20 or 24; 0: the stream's width). Missing pairs are PCM.
  std::vector<bool> data_pairs;
  std::vector<unsigned> data_bits;
  bool stereo = false; // a two-channel stream whose channels are left and right
  alignment_level alignment = alignment_level::not_indicated;
  bool local_address = false;
  std::optional<uint64_t> time_of_day;
};

// One status_fields per channel: professional use, non-audio on the data
// pairs, the rate, the word length in use (the data word length on a data
// pair), and the channel mode: stereophonic for a stereo pair, two-channel
// for a data pair and for a lone pair that is not stereo, multichannel with
// the channel's number (1..) in byte 3 when the stream has more than two
// channels.
std::vector<status_fields> plan_stream_status(const stream_facts &s);

// ---------------------------------------------------------------------------
// SMPTE 302M
// ---------------------------------------------------------------------------

// The layout of a 302M frame as its 4-byte header states it.
struct smpte302m_frame {
  unsigned pairs = 1;     // channel pairs: channel count code + 1
  unsigned bits = 16;     // 16, 20 or 24 (width code 0, 1, 2)
  size_t payload = 0;     // bytes after the header
  size_t group_bytes = 5; // 5, 6 or 7: one pair's two subframes
  size_t periods = 0;     // sample periods of the frame
};
// The frame's layout, or none when `size` bytes cannot be a whole frame:
// fewer than 4 + the payload the header states, width code 3, or a payload
// of no whole number of sample periods.
std::optional<smpte302m_frame> parse_302m_frame(const uint8_t *frame, size_t size);

// Sets V to `v` (0 or 1) in every subframe of a 302M frame of `size` bytes
// (its header first): 1 is what the library writes, 0 marks the samples
// valid as AES3 means it (and as FFmpeg's s302m encoder writes). No other
// bit changes. False, with nothing changed, when the frame does not parse.
bool set_302m_validity(uint8_t *frame, size_t size, unsigned v);

// Where 302M blocks begin. The library sets F in the first subframe of
// groups 0, 192, 384, ... of each frame, counting the groups of every pair
// (with 4 channels: pair 1 alone, at sample periods 0, 96, 192, ...).
enum class framing302 {
  library, // F as the library set it; each pair's block begins at sample periods 0, 192, ... of the frame
  per_pair // F rewritten: first subframe of every pair at sample periods 0, 192, ... of each frame
};

// Writes one channel status block per channel into the C bits of 302M
// frames, frame by frame, and the V bits with them. Each frame begins its
// blocks afresh at its first sample period, as the library's F does, and
// every 192 periods after; the last block of a frame that is no whole
// number of blocks long is cut short there. The addresses of bytes 14..21
// count the sample periods of the frames written through the writer.
class smpte302m_status_writer {
public:
  // `channels`: one status_fields per channel of the stream (2, 4, 6 or 8);
  // `v`: 0 or 1 for every subframe, or none to keep the V bits.
  smpte302m_status_writer(std::vector<status_fields> channels, std::optional<unsigned> v = 0u,
                          framing302 framing = framing302::library);
  // Rewrites the frame's C bits (V and F as asked) in place; false, with
  // nothing changed, when it does not parse or carries another channel
  // count than the writer's.
  bool write(uint8_t *frame, size_t size);
  uint64_t periods_written() const { return position_; }

private:
  std::vector<status_fields> fields_;
  std::vector<status_block> blocks_; // the current block of each channel
  std::optional<unsigned> v_;
  framing302 framing_;
  uint64_t position_ = 0;
};

// The C bits of the block of channel `channel` that begins at sample period
// `first` of a 302M frame, gathered into `out` for up to 192 periods (bits
// beyond the frame's end stay 0); returns the periods gathered. With V and
// F: the counts of subframes of the channel with V 1, and of F bits set in
// its subframes, over the same periods. For verify and the tests.
struct gathered_302m {
  uint32_t periods = 0;
  uint32_t v_ones = 0;
  uint32_t f_ones = 0;
};
gathered_302m gather_302m_status(const uint8_t *frame, size_t size, unsigned channel, size_t first, status_block &out);

// ---------------------------------------------------------------------------
// SMPTE 331M
// ---------------------------------------------------------------------------

struct smpte331m_frame {
  unsigned slots = 0; // active slots: the highest valid flag + 1
  size_t periods = 0; // the element header's sample count
};
// The frame's layout, or none when it holds fewer than 4 + 32 x the sample
// count bytes or flags no slot valid.
std::optional<smpte331m_frame> parse_331m_frame(const uint8_t *frame, size_t size);

// Replaces the channel status block that the library's 331M frames carry
// (one constant block in every active slot) with one block per slot,
// frame by frame: the C bit of each active slot's channel word and, to keep
// the parity even, its P bit. Blocks begin at sample periods 0, 192, ...
// of every frame, with the block-start flag the library set.
class smpte331m_status_writer {
public:
  // One status_fields per active slot (1 to 8).
  explicit smpte331m_status_writer(std::vector<status_fields> slots);
  // False, with nothing changed, when the frame does not parse or flags
  // other slots than the writer's.
  bool write(uint8_t *frame, size_t size);
  uint64_t periods_written() const { return position_; }

private:
  std::vector<status_fields> fields_;
  std::vector<status_block> blocks_;
  uint64_t position_ = 0;
};

// The C bits of slot `slot` from sample period `first` of a 331M frame, as
// gather_302m_status.
uint32_t gather_331m_status(const uint8_t *frame, size_t size, unsigned slot, size_t first, status_block &out);

// ---------------------------------------------------------------------------
// Reading a block back, and checking it against the content
// ---------------------------------------------------------------------------

// A block decoded, every field named. The fields that the stream reader's
// decode_channel_status (src/read/channel_status.cpp) also gives carry the
// same meaning and the same texts; this one decodes byte 2's codes, byte 3
// and byte 4 as well, which the reader leaves as they stand.
struct status_report {
  status_block bytes{};
  bool professional = false; // byte 0 bit 0 (false: consumer use, the rest not decoded)
  bool non_audio = false;    // byte 0 bit 1
  emphasis emph = emphasis::not_indicated;
  const char *emphasis_text = ""; // "not indicated", "none", "50/15 us", "CCITT J.17", "reserved"
  bool locked = false;            // byte 0 bit 5 clear
  uint32_t byte0_rate = 0;        // byte 0 bits 6..7: 48000, 44100, 32000, 0 not indicated
  uint32_t byte4_rate = 0;        // byte 4 bits 3..6; 0 not indicated, reserved or user defined
  unsigned byte4_rate_code = 0;   // as sent, bit 3 first (high)
  bool rate_scaled = false;       // byte 4 bit 7: x 1/1.001
  uint32_t sample_rate = 0;       // what the block states: byte 4's rate, else byte 0's
  channel_mode mode = channel_mode::not_indicated;
  const char *mode_text = "";    // as the reader names it
  unsigned user_bits = 0;        // byte 1 bits 4..7 as sent, bit 4 first (high)
  unsigned aux_code = 0;         // byte 2 bits 0..2 as sent
  unsigned max_word_length = 20; // 20 or 24 (0 for a reserved auxiliary code)
  unsigned word_length_code = 0; // byte 2 bits 3..5 as sent
  unsigned word_length = 0;      // bits; 0 not indicated or reserved
  alignment_level alignment = alignment_level::not_indicated;
  bool defined_multichannel = false; // byte 3 bit 7
  unsigned multichannel_mode = 0;    // byte 3 bits 4..6 as sent, when defined_multichannel
  unsigned channel_number = 0;       // byte 3: 1.. (in multichannel mode)
  unsigned reference_code = 0;       // byte 4 bits 0..1 as sent, bit 0 first (high)
  std::string origin, destination;   // printable ASCII, others as '.', trailing zeros dropped
  uint32_t local_address = 0;        // bytes 14..17
  uint32_t time_of_day = 0;          // bytes 18..21
  uint8_t reliability = 0;           // byte 22 bits 4..7 (bit 4 first: bytes 0..5 unreliable), as the reader
  uint8_t crc = 0, crc_computed = 0; // byte 23, and of bytes 0..22
  bool crc_ok = false;
};
status_report decode_status(const uint8_t *block);

// The decoded fields as named lines ("word length", "20 bits (at most 24)"),
// in byte order, for a report.
std::vector<std::pair<std::string, std::string>> status_lines(const status_report &r);

// What the content of the channel shows, for the contradiction check.
struct channel_content {
  uint32_t rate = 48000;
  unsigned stream_bits = 24; // the format's width
  bool data = false;         // SMPTE 337M data found in the channel
  unsigned used_bits = 0;    // bits in use of its samples (bits_in_use), 0 for silence
};
// The bits in use of top-aligned 32-bit samples whose values were ORed
// together: 32 less the trailing zeros, 0 when all are zero.
unsigned bits_in_use(uint32_t ored);

// Where the block contradicts the content, one sentence each, or nothing:
// a CRCC that does not match; non-audio over PCM, or linear PCM over
// SMPTE 337M data; a word length that the samples exceed or the format's
// width cannot hold; a sampling frequency other than the stream's.
std::vector<std::string> status_contradictions(const status_report &r, const channel_content &c);

} // namespace kxpcm_tool::aes3
