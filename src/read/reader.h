// The stream reader: parses a stream of any of the six formats, checks every
// invariant it can see and gives the audio back as interleaved samples,
// little-endian, 2 bytes at 16 bits and 3 at 20 and 24 bits.
//
// It works incrementally: the caller pushes bytes as they come (feed, then
// finish), or lets read_stream pull them through a callback. It holds at
// most one frame (the longest the format admits, whatever a size field of
// the stream claims; two where a frame header may join streams), or, while
// DVD LPCM's sample grouping is being found, the frames of
// grouping_result::kGroupingPeriods sample periods, and reports what it
// finds to a sink as it goes:
//
//   stream()         as soon as the stream's parameters are known, and again
//                    after a joined stream's header that changes them (a
//                    second stream header, or a 302M or HDMV frame header)
//   frame()          every frame, with its samples
//   violation()      every violation, at its frame index and byte offset
//   channel_status() SMPTE 302M and 331M: each channel's channel status
//                    block, when first gathered and whenever it changes
//                    (addresses that advance aside), once for channels whose
//                    blocks are the same (summary::status_channels has
//                    every channel's)
//   grouping()       DVD LPCM at 20 and 24 bits with 3 or more channels:
//                    how the frames' samples are grouped, once decided
//
// Parameters that the stream carries are read from it; those it does not
// carry come from the options. An option that the stream contradicts is a
// violation, and the stream's value is used. Damaged or hostile input is
// reported as violations; nothing in it makes the reader fail otherwise.
//
// How the tool's commands use it:
//   verify   options_error, then read_stream with a sink that keeps the
//            first violations and counts the rest (or summary::by_check);
//            summary gives frames, sample periods, seconds and clean().
//   inspect  the same with a sink that prints stream() (parameters and
//            where each came from, source_name), one line per frame()
//            (offset, bytes, periods, cadence_slot, flag_names) and the
//            decoded channel_status() blocks of SMPTE 302M and 331M;
//            summary::status_channels has each channel's blocks, the bits
//            its samples use and what the blocks contradict, and
//            summary::grouping the DVD sample grouping and its figure.
//   decode   a sink whose frame() writes the samples out (libsndfile takes
//            them as raw little-endian PCM of sample_bytes bytes); an HDMV
//            stream's stream_info::layout, channel_mask and wave_order give
//            its channels' speakers. A `parameters` violation, and stream()
//            again, mark where joined streams change the parameters (the
//            place to split).
//   progress reader::result().bytes, or the pull callback's own count.
//
// This is the project's own reading library, internal to the project
// (README.md), not part of the encoder library: it uses the standard
// library freely and is never exported or installed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/cpu_level.h"

#include "format/layouts.h"
#include "read/formats.h"

namespace kxenc::read {

// ---------------------------------------------------------------------------
// Options
// ---------------------------------------------------------------------------

// DVD LPCM at 20 and 24 bits: how the samples of a frame are grouped. Each
// group carries the 16-bit upper words of its samples, then their low
// parts (the low byte at 24 bits, the low nibbles two to a byte at 20, the
// earlier sample high). With 1 or 2 channels the two groupings are one.
enum class dvd_grouping : uint8_t {
  automatic, // options only: found from the content
  periods,   // two whole sample periods to a group, as this library's encoder writes
  fours,     // four samples to a group, counted on through the sample periods, as FFmpeg and VLC write and read
};
const char *grouping_name(dvd_grouping g); // "automatic", "periods", "fours"

struct options {
  int32_t pcm_type = 0; // PCM_TYPE_* of the stream's format (see format_of_key)
  // What the stream does not carry, or 0 to take it from the stream. A
  // value the stream carries is checked against it.
  //   DVD, Standard LPCM, HDMV: all four in the stream header (HDMV also in
  //     every frame header); none needed unless `headerless`.
  //   SMPTE 302M: channels and width in every frame header; the rate is
  //     taken as 48000 and the frame rate found from the first frame's size
  //     unless given.
  //   SMPTE 331M: channels in every element header; the width is taken as
  //     24 bits, the rate as 48000 and the frame rate found from the first
  //     element header unless given.
  //   SMPTE 382M: nothing is carried; channels, bits, rate and frame rate
  //     are all needed. Its frames are as long as these options make them
  //     (the reader holds one, and its samples).
  uint32_t channels = 0;
  uint32_t bits = 0;           // 16, 20 or 24
  uint32_t sample_rate = 0;    // 48000 or 96000
  int32_t frame_rate_code = 0; // frameRateCode 1..9 (AES3 formats)
  // DVD, Standard and HDMV LPCM: the stream begins with its first frame,
  // without the 8-byte stream header (as packets taken out of a container).
  // DVD and Standard LPCM then need channels, bits and rate.
  bool headerless = false;
  // Judge by this library's own conventions too: V = 1 in every 302M
  // subframe (0 in 331M), F restarting at every frame, frames following
  // the video cadence, HDMV frames of 5 ms, DVD frames of 1/600 s. By
  // default they are notes, counted apart from the violations; with
  // `strict` they are violations.
  bool strict = false;
  // Where the stream read begins within a longer one (a container's
  // stream read again from a change of its parameters): the offset of its
  // first byte and the index of its first frame.
  uint64_t first_offset = 0;
  uint64_t first_frame = 0;
  // The level of the sample kernels (kernels.h): the CPU's best unless
  // forced lower; every level reads the same samples and faults.
  kernel_level kernels = kernel_level::best;
  // DVD LPCM at 20 and 24 bits with 3 or more channels: the grouping of
  // the samples, found from the content unless forced (grouping_result).
  dvd_grouping grouping = dvd_grouping::automatic;
};

// The PCM_TYPE_* of a format's short name ("dvd", "hdmv", "lpcm", "302m",
// "331m", "382m"), or 0 for none.
int32_t format_of_key(std::string_view key);

// The format that a stream's first bytes name in their 8-byte stream
// header ("LPCM" with its kind byte, "HDMV" with its format code), or 0
// where they name none (SMPTE 302M, 331M, 382M, headerless frames).
int32_t format_of_header(std::span<const uint8_t> first);

// Why the options cannot be read with, or an empty text when they can.
std::string options_error(const options &o);

// ---------------------------------------------------------------------------
// What the reader reports
// ---------------------------------------------------------------------------

// Where a stream parameter came from.
enum class source : uint8_t {
  unknown,  // not known (yet)
  stream,   // read from the stream
  option,   // given by the caller, the stream carries no such field
  inferred, // found from the sizes of the stream's frames
  assumed,  // the format's usual value, neither carried nor given
};
const char *source_name(source s); // "unknown", "stream", "option", "inferred", "assumed"

struct stream_info {
  int32_t pcm_type = 0;
  const char *key = "";  // short name, "dvd" .. "382m"
  const char *name = ""; // the format's name, "DVD LPCM Audio" ..
  uint32_t channels = 0;
  uint32_t bits = 0; // 16, 20 or 24
  uint32_t sample_rate = 0;
  int32_t frame_rate_code = 0; // AES3 formats; 0 where unknown or none
  source channels_from = source::unknown, bits_from = source::unknown, rate_from = source::unknown,
         fps_from = source::unknown;
  // Sample periods of a whole frame: LPCM formats, and AES3 cadence slot 0
  // where the frame rate is known; 0 otherwise.
  uint32_t frame_periods = 0;
  uint32_t sample_bytes = 0; // of each decoded sample: 2 at 16 bits, 3 at 20 and 24
  // DVD, Standard and HDMV LPCM stream header, when there is one.
  uint32_t header_bytes = 0; // 8, or 0
  std::array<uint8_t, 8> header{};
  uint8_t mute = 0, emphasis = 0, drc = 0; // DVD and Standard LPCM
  // HDMV: the channel assignment of the frame headers, null where they
  // name none (then the channels are the stream header's or the options').
  // The decoded channels are the layout's, in its order (layout->order),
  // an odd count's padding channel dropped; stream_channels counts it.
  const hdmv_layout *layout = nullptr;
  uint32_t stream_channels = 0; // channels of a sample period as the payload carries them
  uint32_t channel_mask = 0;    // WAVE channel mask of the layout's speakers; 0 without a layout
  // A WAVE file of channel_mask takes the channels in the order of their
  // mask bits: its k-th channel is decoded channel wave_order[k].
  std::array<uint8_t, kMaxLayoutChannels> wave_order{};
};

// Kinds of violation.
enum class check : uint8_t {
  options,          // an option the stream contradicts
  stream_header,    // a field of the LPCM or HDMV stream header; zeros where it was due
  format_limits,    // the stream's parameters break a limit of its format
  frame_header,     // a field of an HDMV or SMPTE 302M frame header or a 331M element header;
                    // zeros where one was due, or what a resync passed over (frame -1, with the span)
  payload_size,     // a frame's size: not whole sample periods, none at all, or not what the stream header makes it
  cadence,          // a frame's sample periods against the cadence of the frame rate
  truncated,        // the stream ends inside a header or a frame
  sequence_count,   // SMPTE 331M five-frame sequence count
  channel_valid,    // SMPTE 331M channel valid flags
  validity_bit,     // AES3 V bit: 302M writes 1, 331M writes 0
  user_status_bits, // SMPTE 302M U and C bits, SMPTE 331M U bit: AES3 information; this library writes 0
  framing_bit,      // SMPTE 302M F bit: first subframe of groups 0, 192, ... of a frame
  slot_number,      // SMPTE 331M slot number of a channel word
  block_start,      // SMPTE 331M block-start flag
  parity,           // SMPTE 331M parity of a channel word
  inactive_slot,    // what carries no channel is not zero: a SMPTE 331M inactive slot, HDMV's padding channel
  channel_status,   // AES3 channel status (302M, 331M): a field changes, an address jumps, or the block
                    // contradicts the samples (word length, rate)
  status_crc,       // AES3 channel status block CRCC (professional use)
  audio_bits,       // SMPTE 331M at 16 bits: audio bits below the sample set
  sample_grouping,  // DVD LPCM sample grouping: not to be decided from the content, or forced against it
  container,        // the container could not be read here; reading resumed at its next packet
  parameters,       // the stream's parameters change: a second stream header, a new DVD audio frame header
  unreadable,       // reading stops here: the stream cannot be followed further
};
inline constexpr std::size_t kCheckCount = static_cast<std::size_t>(check::unreadable) + 1;
const char *check_name(check c); // "options", "stream_header", ... for scripts

struct violation {
  check kind = check::unreadable;
  int64_t frame = -1;  // frame index, -1 for the stream header or the stream as a whole
  uint64_t offset = 0; // byte offset in the stream of the first offending byte
  uint32_t count = 1;  // occurrences of this kind in this frame, reported once
  std::string reason;  // one line, no line end
};

// Flags of a frame.
enum frame_flag : uint32_t {
  flag_truncated = 1u << 0,   // the stream ends inside it
  flag_short = 1u << 1,       // Standard LPCM's shorter last frame
  flag_off_cadence = 1u << 2, // its sample periods differ from the cadence or frame plan
  flag_silent = 1u << 3,      // every sample is zero
  flag_damaged = 1u << 4,     // it has violations
};
// Names of the flags set in `flags`, separated by commas ("" for none).
std::string flag_names(uint32_t flags);

struct frame_record {
  uint64_t index = 0;
  uint64_t offset = 0;             // of its first byte (its header, if it has one)
  uint32_t bytes = 0;              // as present in the stream, header included
  uint32_t header_bytes = 0;       // 4 for HDMV, SMPTE 302M and 331M; 0 otherwise
  std::array<uint8_t, 4> header{}; // the header bytes as read
  uint32_t periods = 0;            // sample periods decoded from it
  uint32_t expected_periods = 0;   // what the cadence or frame plan gives; 0 where unknown
  int32_t cadence_slot = -1;       // AES3 where the frame rate is known; -1 otherwise
  uint32_t flags = 0;              // frame_flag bits
  uint32_t violations = 0;         // violation records of this frame
  int32_t sequence_count = -1;     // SMPTE 331M
  int32_t channel_valid = -1;      // SMPTE 331M
  uint32_t block_starts = 0;       // SMPTE 302M F bits set, SMPTE 331M block-start flags set
};

// An AES3 channel status block, decoded field by field. Bit 0 of a byte is
// its first bit sent, the least significant one; a code of several bits is
// given as sent, its first bit the most significant (emphasis "100" is byte
// 0 bit 2 set, bits 3 and 4 clear), as the standard's tables read. The
// fields of professional use are those below `consumer`; a block of
// consumer use (byte 0 bit 0 clear) has its own, in `consumer`.
struct channel_status {
  std::array<uint8_t, 24> bytes{};
  // Where it was gathered: the channel whose C bits carried it (SMPTE 302M:
  // channel 2k is subframe 1 of pair k; 331M: the slot), and the sample
  // period of the stream its first bit came with.
  int32_t channel = -1;
  uint64_t first_period = 0;
  uint8_t crc_computed = 0;  // of bytes 0..22; byte 23 carries the block's own
  bool crc_ok = false;       // byte 23 == crc_computed (of professional use only: consumer use has no CRCC)
  bool professional = false; // byte 0 bit 0
  bool linear_pcm = false;   // byte 0 bit 1 clear (set: non-audio, such as SMPTE 337M data)
  // Professional use.
  uint8_t emphasis_code = 0;         // byte 0 bits 2..4
  const char *emphasis = "";         // "not indicated", "none", "50/15 us", "CCITT J.17", "reserved"
  bool locked = false;               // byte 0 bit 5 clear: source sampling frequency locked
  uint32_t sampling_frequency = 0;   // byte 0 bits 6..7: 48000, 44100, 32000; 0 not indicated
  uint8_t byte4_rate_code = 0;       // byte 4 bits 3..6
  uint32_t byte4_rate = 0;           // its rate: 24000, 96000, 192000, 22050, 88200, 176400; 0 for another code
  bool rate_scaled = false;          // byte 4 bit 7: the rate times 1/1.001
  uint32_t sample_rate = 0;          // the rate the block states: byte 4's, else byte 0's; 0 none
  uint8_t channel_mode_code = 0;     // byte 1 bits 0..3
  const char *channel_mode = "";     // "not indicated", "two-channel", "single channel", "primary/secondary",
                                     // "stereophonic", "multichannel", "reserved"
  uint8_t user_bits = 0;             // byte 1 bits 4..7, in transmission order (bit 4 first, high)
  uint8_t word_length = 0;           // byte 2 bits 0..5 as they stand
  uint8_t aux_code = 0;              // byte 2 bits 0..2: 000 words of at most 20 bits, 001 at most 24
  uint8_t max_word_length = 0;       // 20 or 24 by aux_code (010: 20); 0 for a reserved code
  uint8_t word_length_code = 0;      // byte 2 bits 3..5
  uint8_t word_bits = 0;             // the word length it states, in bits; 0 not indicated or reserved
  uint8_t alignment_code = 0;        // byte 2 bits 6..7
  const char *alignment = "";        // "not indicated", "SMPTE RP155 (-20 dBFS)", "EBU R68 (-18.06 dBFS)", "reserved"
  bool defined_multichannel = false; // byte 3 bit 7
  uint8_t multichannel_mode = 0;     // byte 3 bits 4..6 as sent, where defined_multichannel
  uint32_t channel_number = 0;       // byte 3: 1.. (bits 0..6, or 0..3 in a defined multichannel mode), plus one
  uint8_t reference_code = 0;        // byte 4 bits 0..1 as sent: 00 not a reference signal (AES11)
  std::string origin, destination;   // bytes 6..9, 10..13: printable ASCII, others as '.', trailing zeros dropped
  uint32_t local_address = 0;        // bytes 14..17, least significant byte first
  uint32_t time_of_day = 0;          // bytes 18..21
  uint8_t reliability = 0;           // byte 22 bits 4..7: bytes 0..5, 6..13, 14..17, 18..21 unreliable
  // Consumer use (IEC 60958-3), where byte 0 bit 0 is clear.
  struct consumer_fields {
    bool copyright = false;       // byte 0 bit 2 clear: copyright asserted
    uint8_t emphasis_code = 0;    // byte 0 bits 3..5 as sent: 000 none, 100 50/15 us
    uint8_t mode = 0;             // byte 0 bits 6..7
    uint8_t category = 0;         // byte 1
    uint8_t source_number = 0;    // byte 2 bits 0..3
    uint8_t channel_number = 0;   // byte 2 bits 4..7
    uint32_t sample_rate = 0;     // byte 3 bits 0..3; 0 not indicated or another code
    uint8_t clock_accuracy = 0;   // byte 3 bits 4..5 as sent
    uint8_t max_word_length = 0;  // byte 4 bit 0: 24, else 20
    uint8_t word_length_code = 0; // byte 4 bits 1..3 as sent; 000 not indicated
  } consumer;
};
channel_status decode_channel_status(const uint8_t *block24);

// What the C bits of one channel carried over the stream (SMPTE 302M and
// 331M), and what the reader finds it states against the content. Whether
// the non-audio flag is true of the content is for a scan of the samples
// to say (SMPTE 337M data); the reader only hands on the flag.
struct channel_status_record {
  uint32_t channel = 0;
  uint64_t blocks = 0;                       // whole blocks gathered
  uint64_t crc_errors = 0;                   // of them with a CRCC that bytes 0..22 do not give
  uint64_t changes = 0;                      // blocks that change a field of the one before (advancing addresses aside)
  std::optional<channel_status> first, last; // the first and the latest block with a good CRCC
  // Bits in use of the channel's samples over the blocks gathered: the
  // sample width less the trailing bits that are zero in every sample (0
  // where all are zero).
  uint32_t used_bits = 0;
  std::vector<std::string> contradictions; // one sentence each, at most one of each kind
};

// DVD LPCM: how the samples were grouped, and how sure the reader is.
enum class grouping_basis : uint8_t {
  alike,       // 16 bits, or 1 or 2 channels, or another format: the groupings are one
  content,     // found from the content
  option,      // forced by options::grouping
  undecided,   // the content cannot tell (noise-like): read as periods, with a sample_grouping note
  no_evidence, // every frame read decodes alike either way (silence): read as periods
};
const char *basis_name(grouping_basis b); // "alike", "content", "option", "undecided", "no evidence"

struct grouping_result {
  dvd_grouping used = dvd_grouping::periods;
  grouping_basis basis = grouping_basis::alike;
  // The smoothness measure: the mean step of the samples of each channel
  // (the absolute second difference, x[n] - 2 x[n-1] + x[n-2], in units of
  // a 24-bit sample's least significant bit), over the frames measured
  // (those that decode otherwise either way), read with the grouping used
  // and with the other. `ratio` is (other_step + 1) / (used_step + 1): far
  // above 1 where the content decided it (real audio is continuous; the
  // other grouping scatters upper words into low bytes), near 1 for
  // noise. 0 where nothing was measured.
  double used_step = 0, other_step = 0, ratio = 0;
  uint64_t periods_measured = 0;
  // Content is decided where the ratio reaches this; frames are measured
  // until kGroupingPeriods sample periods decode otherwise either way.
  static constexpr double kDecisive = 8.0;
  static constexpr uint64_t kGroupingPeriods = 1600;
};

struct summary {
  stream_info info;
  bool info_known = false; // the stream's parameters were established
  uint64_t bytes = 0;      // read so far
  uint64_t frames = 0;
  uint64_t sample_periods = 0;                  // decoded
  double seconds = 0;                           // sample_periods / sample_rate
  uint64_t violations = 0;                      // violation records
  std::array<uint64_t, kCheckCount> by_check{}; // records of each kind
  bool stopped = false;                         // reading stopped (an `unreadable` violation)
  uint64_t unread_bytes = 0;                    // after the stop
  bool rest_unknown = false; // stopped on an input of no known size (a pipe, a device): the rest is not counted
  std::optional<channel_status> status;               // SMPTE 302M and 331M: the first block gathered
  std::vector<channel_status_record> status_channels; // SMPTE 302M and 331M: by channel, where C bits were seen
  grouping_result grouping;                           // DVD LPCM
  // Notes: what breaks a convention of this library's encoder and not a
  // rule of the format (options::strict makes them violations).
  uint64_t notes = 0;
  std::array<uint64_t, kCheckCount> notes_by_check{};
  // SMPTE 302M subframes and 331M channel words with V 0 and with V 1.
  std::array<uint64_t, 2> validity{};
  bool clean() const { return violations == 0; }
};

// ---------------------------------------------------------------------------
// The reader
// ---------------------------------------------------------------------------

// What a caller implements; every call is optional. The spans and records
// are valid during the call only.
class sink {
public:
  virtual ~sink() = default;
  virtual void stream(const stream_info &) {}
  // `samples`: the frame's sample periods, interleaved, channel 0 first,
  // each sample little-endian in stream_info::sample_bytes bytes (a 20-bit
  // sample in the top 20 bits of 3 bytes as the format carries it).
  virtual void frame(const frame_record &, std::span<const uint8_t> /*samples*/) {}
  virtual void violation(const violation &) {}
  // What breaks a convention only (see options::strict).
  virtual void note(const read::violation &) {}
  virtual void channel_status(const channel_status &, int64_t /*frame*/) {}
  // Once, before the first frame read by it (summary::grouping).
  virtual void grouping(const grouping_result &) {}
};

class reader {
public:
  // With options that options_error refuses, the reader reports one
  // `options` violation and reads nothing.
  reader(const options &o, sink &s);
  ~reader();
  reader(const reader &) = delete;
  reader &operator=(const reader &) = delete;

  // The next n bytes of the stream, in any pieces.
  void feed(const uint8_t *data, std::size_t n);
  // The stream has ended: a partial frame left is reported.
  void finish();
  // The bytes fed so far end a container's packet, which holds whole
  // frames (SMPTE 302M, HDMV): a frame left unfinished is reported as
  // truncated, and the next bytes begin a frame.
  void packet_end();
  // The container could not be read from `position` (of the container's
  // bytes) on, for `reason`; reading resumes at its next packet.
  void container_damage(uint64_t position, const std::string &reason);
  // What the container shows of the stream (a DVD audio frame header that
  // changes the parameters): a violation of `kind` at the stream's offset
  // so far, the container's `position` in its reason.
  void report_container(check kind, uint64_t position, const std::string &reason);
  // So far (for progress), and after finish.
  const summary &result() const;

private:
  struct impl;
  std::unique_ptr<impl> impl_;
};

// Reads a whole stream pulled through `pull` (fills up to `capacity` bytes,
// returns how many, 0 at the end), in pieces of 64 KiB.
summary read_stream(const options &o, sink &s,
                    const std::function<std::size_t(uint8_t *buffer, std::size_t capacity)> &pull);

// A stream held in memory, everything collected: for tests and for short
// streams (the samples of the whole stream are kept).
struct collected {
  summary result;
  std::optional<stream_info> info;  // the last announced
  std::vector<stream_info> streams; // every announcement, joins included
  std::vector<frame_record> frames;
  std::vector<violation> violations;
  std::vector<violation> notes;
  std::vector<uint8_t> samples;
  std::vector<channel_status> statuses;
  std::optional<grouping_result> grouping;
};
collected read_all(const options &o, std::span<const uint8_t> bytes, std::size_t piece = 0);

} // namespace kxenc::read
