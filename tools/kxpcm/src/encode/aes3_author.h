// encode's AES3 status: the V bit of SMPTE 302M subframes and the channel
// status blocks of SMPTE 302M and 331M, written by the tool into each frame
// the library produced (aes3_status.h), from what the stream carries: the
// rate, the word length in use, the channel pairs that carry SMPTE 337M
// data, the channel mode, the alignment level and the start time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "encode/aes3_status.h"
#include "encode/output_stream.h"
#include "qc/smpte337.h"

namespace kxpcm_tool {

// What the options ask of the AES3 status.
struct aes3_options {
  std::optional<unsigned> validity; // --validity 0|1 (302M); none: 0
  bool library_status = false;      // --channel-status library: the library's blocks (C bits) as they are
  std::vector<unsigned> data_pairs; // --data-pair N: pairs from 1 that carry SMPTE 337M data
  aes3::alignment_level alignment = aes3::alignment_level::not_indicated; // --alignment-level
};

// --alignment-level: none, rp155 (20 dB below full scale) or r68 (18.06
// dB below); throws a usage error.
aes3::alignment_level parse_alignment_level(const std::string &text);

// --channel-status: authored or library; throws a usage error.
bool parse_library_status(const std::string &text);

// What the stream carries, apart from its data pairs (known once the input's
// first samples are scanned).
struct aes3_stream {
  int32_t pcm_type = 0;
  uint32_t rate = 48000;
  unsigned channels = 2;
  unsigned stream_bits = 24;
  unsigned source_bits = 0;     // bits in use of the PCM samples; 0: the stream's width
  std::vector<int> source;      // per stream channel: the input channel, -1 for silence
  bool stereo = false;          // two channels, left and right
  std::optional<uint64_t> time; // the start, in sample periods since midnight (--time-offset)
};

// The frames' editor for 302M and 331M, or none for the other formats.
// Throws a usage error for options that do not apply to the format.
class aes3_author : public frame_editor {
public:
  static std::unique_ptr<aes3_author> make(const aes3_options &o, const aes3_stream &s);
  // Whether the frames change at all (V 1 with the library's blocks: not).
  bool edits() const { return !options_.library_status || validity() != 1; }
  unsigned validity() const { return options_.validity.value_or(0); }

  // The data the input was found to carry before the first frame: its
  // pairs are flagged non-audio, with the data's word length.
  void begin(const std::vector<data_stream> &found);
  bool edit(uint8_t *frame, size_t size) override;
  // A warning for data found only after the first blocks went out, or
  // empty.
  std::string late_data(const std::vector<data_stream> &found) const;
  // For the summary: "V 0 (valid) in every subframe; channel status
  // authored: ...".
  std::string summary() const;

private:
  aes3_author(const aes3_options &o, const aes3_stream &s) : options_(o), stream_(s) {}
  // Per stream channel: its data word length where it carries SMPTE 337M
  // data (found, or its pair named by --data-pair: the stream's width),
  // else 0.
  std::vector<unsigned> data_channels(const std::vector<data_stream> &found) const;

  aes3_options options_;
  aes3_stream stream_;
  std::vector<aes3::status_fields> fields_;
  std::optional<aes3::smpte302m_status_writer> w302_;
  std::optional<aes3::smpte331m_status_writer> w331_;
  bool begun_ = false;
};

// Sample periods since midnight of a start time in 27 MHz ticks, at `rate`.
uint64_t time_of_day_periods(int64_t ticks, uint32_t rate);

} // namespace kxpcm_tool
