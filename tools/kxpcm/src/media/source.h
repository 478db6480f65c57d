// Where the samples come from: a sound file that libsndfile reads, raw PCM
// (a file or standard input), or a generated tone. A source delivers
// interleaved 32-bit samples, full scale at the top bit (the layout that
// libsndfile's integer reads give), or, when it is floating(), doubles with
// full scale at +-1.0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "files/safe_file.h"
#include "media/channels.h"

namespace kxpcm_tool {

class audio_source {
public:
  virtual ~audio_source() = default;
  // Reads up to `frames` sample periods into `out` (frames x channels()
  // values); returns how many, 0 at the end. Throws tool_error on a read
  // error. Integer sources are read as int32_t, floating() ones as double.
  virtual size_t read(int32_t *out, size_t frames) = 0;
  virtual size_t read(double *out, size_t frames);
  bool floating() const { return floating_; }
  // The samples as the file stores them, for handing on unconverted:
  // their width in bytes (2 or 3 for 16- and 24-bit integer PCM; 0 when
  // the source has no such bytes) and byte order, and a read of up to
  // `frames` whole sample periods of them into `out`, returning how many
  // (0 at the end). A source is read one way or the other throughout.
  unsigned raw_width() const { return raw_width_; }
  bool raw_big_endian() const { return raw_big_endian_; }
  virtual size_t read_raw(uint8_t *out, size_t frames);
  // Sample periods the file's header declares (its size fields, FLAC's
  // STREAMINFO), -1 where it declares none: no such field, or a
  // placeholder that a writer to a pipe leaves (see sound_header.h).
  int64_t declared_frames() const { return promised_; }

  const std::string &name() const { return name_; }
  uint32_t rate() const { return rate_; }
  unsigned channels() const { return channels_; }
  int64_t frames() const { return frames_; }        // -1 when unknown (a pipe)
  int bits() const { return bits_; }                // width of the source's samples, 0 if not known or floating
  const std::string &note() const { return note_; } // something the user should know, or empty
  void set_note(std::string note) { note_ = std::move(note); }
  // The file read, when it is a regular file (for refusing to write over it).
  const file_identity &identity() const { return identity_; }
  void set_identity(file_identity id) { identity_ = std::move(id); }
  // Where each channel is meant to sound: the file's channel map (from a
  // WAVE_FORMAT_EXTENSIBLE mask, an AIFF or CAF channel layout), else the
  // usual layout for the channel count.
  const channel_layout &layout() const { return layout_; }
  // The BWF bext chunk's time reference: sample periods since midnight at
  // rate(); none when the input has no bext chunk.
  std::optional<uint64_t> time_reference() const { return time_reference_; }

protected:
  std::string name_;
  uint32_t rate_ = 0;
  unsigned channels_ = 0;
  int64_t frames_ = -1;
  int bits_ = 0;
  std::string note_;
  file_identity identity_;
  channel_layout layout_;
  bool floating_ = false;
  unsigned raw_width_ = 0;
  bool raw_big_endian_ = false;
  int64_t promised_ = -1;
  std::optional<uint64_t> time_reference_;
};

// RATE:CHANNELS:BITS[:be], BITS 8, 16, 24 or 32 (signed).
struct raw_spec {
  uint32_t rate = 0;
  unsigned channels = 0;
  unsigned bits = 0;
  bool big_endian = false;
};
raw_spec parse_raw_spec(const std::string &text); // throws a usage error

// The status of an input file, links followed; throws tool_error "PATH:
// cannot open: CAUSE" when there is none or the file is a folder.
struct stat stat_input(const std::string &path);

// "-": standard input, for both. A sound file from a pipe is read as
// libsndfile reads pipes (WAV, AIFF, CAF, W64, FLAC, ...); raw PCM from a
// pipe or a character device (/dev/zero) is read until its end, however
// long: --duration or --tone bounds an endless one.
std::unique_ptr<audio_source> open_sound_file(const std::string &path);
std::unique_ptr<audio_source> open_raw(const std::string &path, const raw_spec &spec);

// "NAME: the input ended after 3.680 s; its header declares 20.000 s
// (176640 of 960000 sample periods were read)" when `read` sample periods
// fall short of what the header declares (or, for a file, of libsndfile's
// count); empty otherwise.
std::string short_input_text(const audio_source &src, uint64_t read);

// Largest tone, in seconds.
inline constexpr double max_tone_seconds = 1e6;
// A sine of its own frequency on each channel (250 Hz times the channel
// number, from 250 Hz up), at half of full scale.
std::unique_ptr<audio_source> make_tone(double seconds, uint32_t rate, unsigned channels);
double tone_frequency(unsigned channel); // Hz; channel from 0

} // namespace kxpcm_tool
