#include "media/stream_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <unistd.h>

#include "media/input_fd.h"
#include "support/error.h"

namespace kxpcm_tool {
namespace {

// The length libsndfile is given for the header's file: none is known,
// and a large one cuts no chunk short.
constexpr sf_count_t kUnknownLength = SF_COUNT_MAX / 4;
// What a CAF data chunk size of -1 is shown to libsndfile as (it refuses
// -1): a size within kUnknownLength; the samples' own view ends where the
// input does.
constexpr uint64_t kCafSizeShown = uint64_t{1} << 40;
// The pieces the header is read ahead in.
constexpr size_t kPiece = size_t{64} << 10;
// What is kept of an input that libsndfile reads to its end through the
// header's view (FLAC, AU, ...).
constexpr size_t kKeptAhead = size_t{1} << 20;

stream_file *self(void *p) { return static_cast<stream_file *>(p); }

} // namespace

stream_file::stream_file(int fd, bool owned, std::string name) : fd_(fd), owned_(owned), name_(std::move(name)) {}

stream_file::~stream_file() {
  if (owned_) ::close(fd_);
}

bool stream_file::raw_samples() const {
  const sound_kind k = layout_.kind;
  return layout_.status == sound_layout::state::found && k != sound_kind::flac && k != sound_kind::other;
}

bool stream_file::fill_to(uint64_t end) {
  std::vector<uint8_t> piece;
  while (head_.size() < end && !ended_) {
    if (end > max_streamed_header)
      fail(exit_failure, name_ + ": the " + sound_kind_name(layout_.kind) + " header goes on past " +
                             std::to_string(max_streamed_header >> 20) +
                             " MiB before the samples begin, more than is held from a pipe; give the file by name");
    piece.resize(std::max<size_t>(static_cast<size_t>(end - head_.size()), kPiece));
    take(piece.data(), piece.size());
  }
  throw_if_failed();
  return head_.size() >= end;
}

sound_layout stream_file::header_at(uint64_t at) {
  for (;;) {
    const std::span<const uint8_t> from(head_.data() + at, head_.size() - at);
    sound_layout l = read_sound_header(from);
    if (l.status == sound_layout::state::more && fill_to(at + l.need)) continue;
    l.data_offset += at;
    if (l.chan_bytes != 0) l.chan_offset += at;
    if (l.unknown_caf_size_at >= 0) l.unknown_caf_size_at += static_cast<int64_t>(at);
    return l;
  }
}

const sound_layout &stream_file::read_header() {
  layout_ = header_at(0);
  // libsndfile's own writer, on a pipe, writes its header again when the
  // first samples come, and once more at the end with the sizes filled in
  // (sox writes W64 and CAF through it): a header of the same kind where
  // the samples begin is that, the samples follow the last such one, and
  // a copy of the first that ends the input is no audio.
  const uint64_t first = layout_.data_offset;
  while (raw_samples() && fill_to(layout_.data_offset + 12)) {
    const sound_layout again = header_at(layout_.data_offset);
    if (again.status != sound_layout::state::found || again.kind != layout_.kind) break;
    layout_ = again;
    trailer_ = first;
  }
  // FLAC and the others are read through the header's view to their end:
  // what is kept of their first bytes, for libsndfile to read again, is a
  // MiB at most.
  if (!raw_samples()) keep_limit_ = std::max(head_.size(), kKeptAhead);
  return layout_;
}

size_t stream_file::take(uint8_t *out, size_t count) {
  if (ended_ || count == 0) return 0;
  const long got = read_input(fd_, out, count);
  if (got <= 0) {
    if (got < 0) error_ = errno;
    ended_ = true;
    return 0;
  }
  const auto n = static_cast<size_t>(got);
  if (keeping_ && head_.size() + n <= keep_limit_)
    head_.insert(head_.end(), out, out + n);
  else
    keeping_ = false;
  consumed_ += n;
  return n;
}

bool stream_file::drop_to(uint64_t to) {
  uint8_t scrap[16384];
  while (consumed_ < to)
    if (take(scrap, static_cast<size_t>(std::min<uint64_t>(to - consumed_, sizeof scrap))) == 0) return false;
  return true;
}

size_t stream_file::from_head(uint64_t at, uint8_t *out, size_t count) const {
  if (at >= head_.size()) return 0;
  const size_t n = static_cast<size_t>(std::min<uint64_t>(count, head_.size() - at));
  std::memcpy(out, head_.data() + at, n);
  // libsndfile refuses CAF's "to the end of the file" (-1): it reads a
  // large size there instead.
  if (layout_.unknown_caf_size_at >= 0) {
    const auto patch_at = static_cast<uint64_t>(layout_.unknown_caf_size_at);
    for (size_t k = 0; k < 8; ++k)
      if (patch_at + k >= at && patch_at + k < at + n)
        out[patch_at + k - at] = static_cast<uint8_t>(kCafSizeShown >> (8 * (7 - k)));
  }
  return n;
}

sf_count_t stream_file::header_read(uint8_t *out, sf_count_t count) {
  if (pos_ > consumed_) {
    // Past the bytes taken: for the chunked types, libsndfile looks for
    // chunks after the samples, which it will read next; they end here.
    if (raw_samples()) return 0;
    if (!drop_to(pos_)) return 0;
  }
  sf_count_t done = 0;
  while (done < count) {
    const auto want = static_cast<size_t>(count - done);
    size_t n = 0;
    if (pos_ < head_.size())
      n = from_head(pos_, out + done, want);
    else if (pos_ == consumed_)
      n = take(out + done, want);
    if (n == 0) break;
    done += static_cast<sf_count_t>(n);
    pos_ += n;
  }
  return done;
}

void stream_file::start_samples(std::optional<uint64_t> length) {
  base_ = layout_.data_offset;
  length_ = length;
  samples_pos_ = 0;
  if (trailer_ != 0) {
    // Every byte of the samples passes the hold-back, those read ahead too.
    if (head_.size() > base_) held_.assign(head_.begin() + static_cast<std::ptrdiff_t>(base_), head_.end());
    release_head();
  }
}

void stream_file::release_head() {
  keeping_ = false;
  std::vector<uint8_t>().swap(head_);
}

size_t stream_file::take_samples(uint8_t *out, size_t count) {
  if (trailer_ == 0) return take(out, count);
  const auto hold = static_cast<size_t>(trailer_);
  while (!ended_ && held_.size() < hold + count) {
    const size_t had = held_.size();
    held_.resize(had + std::max(kPiece, hold + count - had));
    held_.resize(had + take(held_.data() + had, held_.size() - had));
  }
  if (ended_ && !trailer_checked_) {
    trailer_checked_ = true;
    if (held_.size() >= hold) {
      const sound_layout l = read_sound_header(std::span<const uint8_t>(held_.data() + held_.size() - hold, hold));
      if (l.status == sound_layout::state::found && l.kind == layout_.kind && l.data_offset == hold)
        held_.resize(held_.size() - hold);
    }
  }
  const size_t ready = ended_ ? held_.size() : held_.size() - std::min(held_.size(), hold);
  const size_t n = std::min(count, ready);
  std::memcpy(out, held_.data(), n);
  held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(n));
  return n;
}

sf_count_t stream_file::samples_read(uint8_t *out, sf_count_t count) {
  uint64_t want = static_cast<uint64_t>(count);
  if (length_) want = samples_pos_ < *length_ ? std::min(want, *length_ - samples_pos_) : 0;
  uint64_t done = 0;
  while (done < want) {
    const uint64_t at = base_ + samples_pos_;
    size_t n = 0;
    if (at < head_.size()) {
      n = from_head(at, out + done, static_cast<size_t>(want - done));
    } else {
      if (!head_.empty()) release_head(); // past the header: its bytes are let go
      // Where the next byte from the input stands; a seek ahead drops.
      const uint64_t next = consumed_ - held_.size();
      if (at < next) break;
      uint8_t scrap[16384];
      if (at > next) {
        if (take_samples(scrap, static_cast<size_t>(std::min<uint64_t>(at - next, sizeof scrap))) == 0) break;
        continue;
      }
      n = take_samples(out + done, static_cast<size_t>(want - done));
    }
    if (n == 0) break;
    done += n;
    samples_pos_ += n;
  }
  return static_cast<sf_count_t>(done);
}

SF_VIRTUAL_IO stream_file::header_io() {
  SF_VIRTUAL_IO v{};
  v.get_filelen = [](void *) -> sf_count_t { return kUnknownLength; };
  v.seek = [](sf_count_t offset, int whence, void *p) -> sf_count_t {
    stream_file &f = *self(p);
    const sf_count_t to = whence == SEEK_SET   ? offset
                          : whence == SEEK_CUR ? static_cast<sf_count_t>(f.pos_) + offset
                                               : kUnknownLength + offset;
    // Back only within the bytes kept; ahead anywhere (nothing is read
    // until libsndfile reads there).
    if (to < 0 || (static_cast<uint64_t>(to) >= f.head_.size() && static_cast<uint64_t>(to) < f.consumed_)) return -1;
    f.pos_ = static_cast<uint64_t>(to);
    return to;
  };
  v.read = [](void *ptr, sf_count_t count, void *p) {
    return self(p)->header_read(static_cast<uint8_t *>(ptr), count);
  };
  v.write = [](const void *, sf_count_t, void *) -> sf_count_t { return 0; };
  v.tell = [](void *p) -> sf_count_t { return static_cast<sf_count_t>(self(p)->pos_); };
  return v;
}

SF_VIRTUAL_IO stream_file::samples_io() {
  SF_VIRTUAL_IO v{};
  v.get_filelen = [](void *p) -> sf_count_t {
    const stream_file &f = *self(p);
    return f.length_ ? static_cast<sf_count_t>(*f.length_) : kUnknownLength;
  };
  v.seek = [](sf_count_t offset, int whence, void *p) -> sf_count_t {
    stream_file &f = *self(p);
    const sf_count_t to = whence == SEEK_SET   ? offset
                          : whence == SEEK_CUR ? static_cast<sf_count_t>(f.samples_pos_) + offset
                                               : -1;
    const uint64_t at = static_cast<uint64_t>(to) + f.base_;
    if (to < 0 || (at >= f.head_.size() && at < f.consumed_ - f.held_.size())) return -1;
    f.samples_pos_ = static_cast<uint64_t>(to);
    return to;
  };
  v.read = [](void *ptr, sf_count_t count, void *p) {
    return self(p)->samples_read(static_cast<uint8_t *>(ptr), count);
  };
  v.write = [](const void *, sf_count_t, void *) -> sf_count_t { return 0; };
  v.tell = [](void *p) -> sf_count_t { return static_cast<sf_count_t>(self(p)->samples_pos_); };
  return v;
}

void stream_file::throw_if_failed() const {
  if (error_ != 0) fail(exit_failure, name_ + ": cannot read: " + std::strerror(error_));
}

} // namespace kxpcm_tool
