// The reading commands' input: the stream, bare or in a container (read
// through libavformat), what it is (its content, else its name), and the
// lanes that read each chosen audio stream through the stream reader.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "container/container.h"
#include "files/safe_file.h"
#include "read/commands.h"
#include "read/reader.h"
#include "read/sniff.h"
#include "report/reading.h"

namespace kxpcm_tool {

namespace rd = kxenc::read;

// The input: a bare stream, or a container whose audio streams are read
// together; a file, or standard input, a FIFO or a device read forward.
// What it is comes from its first bytes (content_sniff.h); the extension
// and --container are taken where the content says nothing.
class stream_input {
public:
  explicit stream_input(const read_args &a);
  ~stream_input();
  stream_input(const stream_input &) = delete;
  stream_input &operator=(const stream_input &) = delete;

  // A bare stream's first bytes (up to sniff_bytes), read ahead and handed
  // out again by pull.
  const std::vector<uint8_t> &head() const { return head_; }
  const sniffed &sniff() const { return sniff_; }
  // What the content showed where the name or --container said otherwise.
  const std::string &note() const { return note_; }

  // A bare stream's next bytes; 0 at the end.
  size_t pull(std::vector<uint8_t> &buf);

  const std::string &name() const { return name_; }
  container_kind kind() const { return kind_; }
  container_input *box() const { return box_.get(); }
  const file_identity &identity() const { return id_; }
  uint64_t size() const { return box_ ? box_->size() : size_; }
  uint64_t position() const { return box_ ? box_->position() : position_; }
  bool regular() const { return regular_; }

private:
  void open(const read_args &a);

  // The first bytes, to tell what the input holds.
  void peek();

  // The container: the content's, else --container's, else the
  // extension's; a note where the content overrides a name or an option.
  container_kind choose_container(const read_args &a);

  // For a container that cannot be read as `asked`: the one the content
  // shows, to give instead.
  std::string container_hint(container_kind asked) const;

  size_t read_some(uint8_t *p, size_t n);

  std::string name_;
  container_kind kind_ = container_kind::none;
  std::unique_ptr<container_input> box_;
  int fd_ = -1;
  bool close_ = false;
  bool regular_ = false;
  bool ended_ = false; // the peek read the whole input
  uint64_t size_ = 0, position_ = 0;
  file_identity id_;
  std::vector<uint8_t> head_;
  sniffed sniff_;
  std::string note_;
};

// One audio stream being read. Its reader is made when its first packet
// arrives (DVD LPCM's parameters are in its packets).
struct lane {
  int slot = -1; // into the container's streams, -1 for a bare stream
  rd::options o;
  std::unique_ptr<rd::reader> r;
  rd::sink *s = nullptr;
  std::vector<std::pair<uint64_t, std::string>> early_damage; // before its first packet
  std::vector<std::pair<uint64_t, std::string>> changes;      // DVD LPCM parameter changes, at stream offsets
  bool known = false;
  bool dead = false;  // not read: its parameters are reserved codes
  rd::summary sum;    // of the whole stream, once read
  rd::summary before; // of the runs before the parameters last changed
  bool have_before = false;
};

// The sink of a lane (asked once its options are known), and what is done
// after each piece read (which may throw to stop).
using lane_sink = std::function<rd::sink &(lane &)>;
using lane_step = std::function<void(lane &)>;

// "stream #1 (PID 0x101)"
std::string stream_title(const container_audio &s, container_kind k);

// The container's audio streams that are read: the one --stream names, or
// all.
std::vector<int> chosen_streams(const read_args &a, const stream_input &in);

// "stream #1 (PID 0x101, s302m), stream #2 (...)"
std::string streams_text(const stream_input &in);

// The format of a bare stream: --format, else what its content shows
// (its 8-byte stream header, its 302M or 331M headers), else its
// extension. `note`: the content and the name disagree.
int32_t bare_format(const read_args &a, const stream_input &in, std::string &note);

// The reader's options from the command line and, in a container, from
// the container's stream (slot into its streams, -1 for a bare stream).
// Throws a usage error for options that cannot go together.
rd::options reader_options(const read_args &a, stream_input &in, int slot, std::string *note = nullptr);

// A container whose stream states what its bare frames do not (DVD LPCM).
bool dvd_box(const stream_input &in, const rd::options &o);

// The summary of a stream read in runs (a reader for each run of constant
// parameters): `run` added to `into`. The parameters stay the first run's.
void merge_summary(rd::summary &into, const rd::summary &run);

// A stream that cannot be read at all (no packet; a DVD LPCM audio frame
// header with a reserved code): reported so, without a reader.
void unread_lane(lane &l, rd::sink &s, rd::check kind, const std::string &reason, bool stopped);

void no_packets(lane &l, rd::sink &s);

// What a DVD LPCM audio frame header names that the format reserves, or
// empty.
std::string reserved_dvd_codes(const container_audio &st);

// Reads the input's chosen streams to their ends into the sinks that
// `make_sink(lane&)` gives (called once options are known), with a
// progress bar on a terminal. `after_piece` may throw to stop.
void read_lanes(stream_input &in, const read_args &a, std::vector<lane> &lanes, const lane_sink &make_sink,
                bool progress, const lane_step &after_piece);

// The one stream that inspect and decode read: --stream, or the
// container's only audio stream.
void refuse_several(const read_args &a, const stream_input &in, const char *command);

// The lanes of the streams chosen, one for a bare stream.
std::vector<lane> lanes_of(const read_args &a, const stream_input &in);

stream_place place_of(const stream_input &in, const lane &l);

} // namespace kxpcm_tool
