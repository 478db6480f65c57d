// A sound file that arrives through a pipe, a FIFO or a character device,
// read forward only and handed to libsndfile as virtual files.
//
// The header is read ahead first (read_header): for the chunked types
// (sound_header.h) up to the first byte of the samples, all of it kept, so
// that libsndfile can read it, and read it again, as it does. While
// libsndfile reads the header (header_io), a seek is only recorded; a read
// that would have to go past bytes not yet taken from the input is, for
// the chunked types, libsndfile looking for chunks after the samples, and
// gets the end of the file: the samples it will read next are never
// dropped. (FLAC and the other types are read in order; a seek ahead there
// drops what lies between, as reading would.)
//
// The samples are then read through a view of their own (samples_io): the
// bytes from the samples' offset on, as many as the header declares, or,
// where its size is a placeholder, to the input's end, however long. The
// header's bytes are let go once the samples pass them: memory stays at
// the header and a read's worth.
//
// Read errors are kept and thrown by throw_if_failed(): a read error is
// never the end of the input.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <sndfile.h>

#include "media/sound_header.h"

namespace kxpcm_tool {

class stream_file {
public:
  // `owned`: the descriptor is closed with the object.
  stream_file(int fd, bool owned, std::string name);
  ~stream_file();
  stream_file(const stream_file &) = delete;
  stream_file &operator=(const stream_file &) = delete;

  // Reads the header ahead; throws tool_error on a read error or a header
  // longer than max_streamed_header.
  const sound_layout &read_header();
  const sound_layout &layout() const { return layout_; }
  // The bytes read so far, while they are kept (the header's).
  const std::vector<uint8_t> &head() const { return head_; }

  // The input as libsndfile's file, while it reads the header.
  static SF_VIRTUAL_IO header_io();
  // The samples as a file of their own: `length` bytes from the layout's
  // data offset, or to the end of the input. Called once, after the
  // header is read.
  void start_samples(std::optional<uint64_t> length);
  static SF_VIRTUAL_IO samples_io();

  // Throws the read error that happened, if any ("NAME: cannot read: ...").
  void throw_if_failed() const;
  const std::string &name() const { return name_; }

private:
  sf_count_t header_read(uint8_t *out, sf_count_t count);
  sf_count_t samples_read(uint8_t *out, sf_count_t count);
  // Takes up to `count` bytes from the input at consumed_, into `out` and,
  // while the header is kept, into head_; 0 at the end or on an error.
  size_t take(uint8_t *out, size_t count);
  // Reads and drops the input up to `to`; false at the end or an error.
  bool drop_to(uint64_t to);
  // Copies what head_ holds at `at` (the CAF size patch applied).
  size_t from_head(uint64_t at, uint8_t *out, size_t count) const;
  bool raw_samples() const;
  void release_head();
  // Reads ahead until head_ holds `end` bytes; false where the input ends
  // first. Throws on a read error or past max_streamed_header.
  bool fill_to(uint64_t end);
  // The header that begins at `at` of head_, read ahead as far as needed.
  sound_layout header_at(uint64_t at);
  // Takes the samples' bytes, holding back trailer_ bytes until the end
  // shows whether they are the header once more.
  size_t take_samples(uint8_t *out, size_t count);

  int fd_;
  bool owned_;
  std::string name_;
  sound_layout layout_;
  std::vector<uint8_t> head_;               // the input's first bytes, from offset 0
  bool keeping_ = true;                     // head_ still holds every byte taken
  size_t keep_limit_ = max_streamed_header; // what head_ holds at most
  uint64_t consumed_ = 0;                   // bytes taken from the input
  uint64_t pos_ = 0;                        // libsndfile's position in the header's file
  bool ended_ = false;
  int error_ = 0;
  // The samples' view.
  uint64_t base_ = 0;              // its first byte in the input
  std::optional<uint64_t> length_; // its length, where declared
  uint64_t samples_pos_ = 0;       // libsndfile's position in it
  // libsndfile's writer's header written again (see read_header): its
  // length, the bytes held back at the end, and those held.
  uint64_t trailer_ = 0;
  std::vector<uint8_t> held_;
  bool trailer_checked_ = false;
};

} // namespace kxpcm_tool
