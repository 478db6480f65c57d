// A fake host for the tests: resource lookup with recorded names and
// messages, an accounting allocator that can fail on demand, and an output
// stream that records every write and every side information record in
// order and can fail on demand.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "kx_enc_pcm.h"

namespace kxtest {

struct message {
  std::string level;  // "err", "wrn" or "inf"
  std::string format; // the format text as passed
  std::vector<int> args;
  bool operator==(const message &) const = default;
};

// The host behind resource_lookup. One is current at a time (the lookup
// callback has no user pointer): the newest live one. Allocations and
// messages go to the current host; a block is given back to whichever live
// host handed it out.
class fake_host {
public:
  fake_host();
  ~fake_host();
  fake_host(const fake_host &) = delete;
  fake_host &operator=(const fake_host &) = delete;

  resource_lookup lookup() const;

  // What the lookup answers; a name set to false answers null.
  bool has_malloc = true, has_free = true, has_err = true, has_wrn = true, has_inf = true;

  // Allocation accounting; the k-th allocation (1-based, counted from
  // construction) fails when fail_alloc_at is k, and every later one too
  // with fail_allocs_onwards.
  int fail_alloc_at = 0;
  bool fail_allocs_onwards = false;
  int alloc_calls = 0;
  std::map<void *, uint32_t> live;   // block -> size
  std::vector<uint32_t> alloc_sizes; // every request, failed ones included
  int bad_frees = 0;                 // frees of blocks this host never handed out

  std::vector<std::string> lookups;
  std::vector<message> messages;

  std::vector<message> errors() const;      // messages of level "err"
  std::vector<std::string> formats() const; // format texts of all messages, in order

  static fake_host *current();
};

// One recorded call on the output stream.
struct stream_event {
  enum kind_t { write, side_info } kind;
  uint32_t id = 0;               // side information id
  uint32_t size = 0;             // byte count or record size
  const void *address = nullptr; // record address as passed
  std::vector<uint8_t> data;     // bytes written, or a copy of the record
  uint32_t asked = 0;            // write: the byte count asked for
};

// How a failing write answers: one byte short (0 for a 1-byte write),
// nothing, one byte more than asked, or UINT32_MAX. Only the first really
// takes bytes (all but the last); the others take none.
enum class write_fault { short_by_one, zero, one_more, all_ones };

class fake_stream {
public:
  fake_stream();
  fake_stream(const fake_stream &) = delete;
  fake_stream &operator=(const fake_stream &) = delete;

  bufstream_tt *bs() { return &bs_; }

  // Fault injection: the k-th write_bytes call (1-based) fails as
  // write_fault_kind says, and every later one too with
  // fail_writes_onwards; refuse_stream_format makes side_info answer 1 for
  // STREAM_FORMAT_INFO.
  int short_write_at = 0;
  write_fault write_fault_kind = write_fault::short_by_one;
  bool fail_writes_onwards = false;
  bool refuse_stream_format = false;

  int write_calls = 0;
  std::vector<stream_event> events;
  std::vector<uint8_t> bytes; // everything taken, in order

  std::vector<frame_info_tt> frame_infos() const;
  // Bytes of each write, as separate chunks.
  std::vector<std::vector<uint8_t>> writes() const;
  int count(uint32_t side_id) const;

private:
  static uint32_t write_bytes(bufstream_tt *bs, const uint8_t *bytes, uint32_t count);
  static uint32_t side_info(bufstream_tt *bs, uint32_t offset, uint32_t id, void *info, uint32_t size);
  bufstream_tt bs_;
};

// Settings at the base defaults with the given format, channels and width.
pcm_a_settings make_settings(int32_t pcm_type, uint16_t channels, int32_t bits_code);

// A finished stream: everything the output stream saw.
struct encoded {
  std::vector<uint8_t> bytes;
  std::vector<frame_info_tt> frames; // FRAME_INFO records in order (stream header included)
  std::vector<std::vector<uint8_t>> writes;
  int32_t result = 0; // OR of every call's result
};

// Creates an encoder on the current host, feeds `input` in chunks of
// `chunk` bytes (0: one call) and finishes it. Fails the calling test when
// the encoder cannot be created or initialised. `prepare`, when given, sees
// the encoder between New and Init.
encoded encode(const pcm_a_settings &settings, uint32_t options, int32_t frame_rate_code, uint32_t sample_rate,
               const std::vector<uint8_t> &input, size_t chunk = 0, void (*prepare)(pcm_encoder_tt *) = nullptr);

// Deterministic pseudo-random bytes.
std::vector<uint8_t> random_bytes(size_t n, uint32_t seed);

// Bytes i * 7 + 1: a pattern whose byte order shows in the output.
std::vector<uint8_t> ramp(size_t n);

// Bytes [from, from + n) of b.
std::vector<uint8_t> slice(const std::vector<uint8_t> &b, size_t from, size_t n);

// Host input containers: 2 bytes a sample at 16 bits, 3 at 20 and 24 bits.
unsigned sample_width(int32_t bits_code);
unsigned sample_bits(int32_t bits_code); // 16, 20 or 24

// The same input with the bytes of every whole sample reversed.
std::vector<uint8_t> reversed_samples(std::vector<uint8_t> input, unsigned width);

// Sample values of interleaved host input in the given byte order, and the
// inverse.
std::vector<uint32_t> input_samples(const std::vector<uint8_t> &input, int32_t bits_code, bool big_endian);
std::vector<uint8_t> input_bytes(const std::vector<uint32_t> &samples, int32_t bits_code, bool big_endian);

// Byte counts of FRAME_INFO records, in order.
std::vector<uint32_t> frame_sizes(const std::vector<frame_info_tt> &frames);

// One encoder on its own host and recording stream, created and
// initialised (failures fail the calling test), freed at the end.
struct session {
  fake_host host;
  fake_stream stream;
  pcm_encoder_tt *enc = nullptr;

  explicit session(const pcm_a_settings &s, uint32_t rate = 48000, uint32_t options = 0, int32_t frame_rate_code = 3);
  ~session();
  session(const session &) = delete;
  session &operator=(const session &) = delete;

  int32_t put(const std::vector<uint8_t> &b);
  int32_t put_at(const std::vector<uint8_t> &b, uint64_t timestamp, int32_t timebase = 27000000);
  std::vector<int64_t> timestamps() const; // of the FRAME_INFO records
  std::vector<uint32_t> counts() const;    // byte counts of the FRAME_INFO records
};

} // namespace kxtest
