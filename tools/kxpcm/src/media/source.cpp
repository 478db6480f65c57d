#include "media/source.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <numbers>
#include <numeric>
#include <optional>
#include <vector>

#include <fcntl.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kx_enc_pcm.h"
#include "media/input_fd.h"
#include "media/sound_header.h"
#include "media/stream_file.h"
#include "support/error.h"

namespace kxpcm_tool {
namespace {

// libsndfile's cause of a failure while `doing` ("reading x.wav"); one of
// memory fails at once, as such.
std::string sndfile_cause(SNDFILE *sf, const std::string &doing) {
  std::string s = sf_strerror(sf);
  if (says_out_of_memory(s)) fail(exit_failure, "out of memory while " + doing);
  while (!s.empty() && (s.back() == '.' || s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

std::optional<channel_layout> aiff_chan_layout(const std::string &path, unsigned channels);
std::optional<channel_layout> chan_layout(const uint8_t *p, size_t size, unsigned channels);

// The subtypes whose samples libsndfile reads as raw PCM as well: their
// bytes a sample, else 0.
unsigned raw_sample_bytes(int format) {
  switch (format & SF_FORMAT_SUBMASK) {
  case SF_FORMAT_PCM_S8:
  case SF_FORMAT_PCM_U8:
  case SF_FORMAT_ULAW:
  case SF_FORMAT_ALAW: return 1;
  case SF_FORMAT_PCM_16: return 2;
  case SF_FORMAT_PCM_24: return 3;
  case SF_FORMAT_PCM_32:
  case SF_FORMAT_FLOAT: return 4;
  case SF_FORMAT_DOUBLE: return 8;
  default: return 0;
  }
}

// The sample periods a header declares (see sound_header.h), or -1.
int64_t declared_frames(const sound_layout &l, const SF_INFO &info) {
  if (l.kind == sound_kind::flac) return l.flac_frames ? static_cast<int64_t>(*l.flac_frames) : -1;
  const uint32_t align = raw_sample_bytes(info.format) * static_cast<uint32_t>(info.channels);
  if (align == 0) return -1;
  const std::optional<uint64_t> bytes = declared_sample_bytes(l, align);
  return bytes && *bytes / align < (uint64_t{1} << 62) ? static_cast<int64_t>(*bytes / align) : -1;
}

// What a stream opened through stream_file brings along: the input, and
// the samples' own view where libsndfile reads them as raw PCM.
struct streamed {
  std::unique_ptr<stream_file> file;
  SNDFILE *samples = nullptr;
  bool regular = false; // a regular file read forward: libsndfile's count stands
};

class sndfile_source final : public audio_source {
public:
  sndfile_source(SNDFILE *sf, const SF_INFO &info, std::string name, streamed stream = {})
      : sf_(sf), stream_(std::move(stream.file)), samples_(stream.samples) {
    name_ = std::move(name);
    channels_ = static_cast<unsigned>(info.channels);
    frames_ = info.frames;
    if (!info.seekable || (stream_ && !stream.regular) || frames_ < 0 || frames_ >= SF_COUNT_MAX / 2) frames_ = -1;
    // The rate is a positive int, as libsndfile checks on opening.
    rate_ = static_cast<uint32_t>(info.samplerate);
    take_format(info);
    take_layout(info);
    SF_BROADCAST_INFO bext;
    std::memset(&bext, 0, sizeof bext);
    if (sf_command(sf_, SFC_GET_BROADCAST_INFO, &bext, sizeof bext) == SF_TRUE)
      time_reference_ = (uint64_t{bext.time_reference_high} << 32) | bext.time_reference_low;
  }
  ~sndfile_source() override {
    if (samples_ != nullptr) sf_close(samples_);
    sf_close(sf_);
  }

  void set_declared(int64_t frames) { promised_ = frames; }

  size_t read(int32_t *out, size_t frames) override {
    return checked(sf_readf_int(reads(), out, static_cast<sf_count_t>(frames)), frames);
  }
  size_t read(double *out, size_t frames) override {
    return checked(sf_readf_double(reads(), out, static_cast<sf_count_t>(frames)), frames);
  }
  // libsndfile's raw read stops at the end of the samples it counts, in
  // whole sample periods, as its integer reads do.
  size_t read_raw(uint8_t *out, size_t frames) override {
    if (raw_width_ == 0 || frames == 0) return 0;
    const size_t period = size_t{channels_} * raw_width_;
    const sf_count_t got = sf_read_raw(reads(), out, static_cast<sf_count_t>(frames * period));
    return checked(got > 0 ? got / static_cast<sf_count_t>(period) : got, frames);
  }

private:
  SNDFILE *reads() const { return samples_ != nullptr ? samples_ : sf_; }

  size_t checked(sf_count_t got, size_t frames) {
    // A read error of the input is an error, never its end.
    if (stream_) stream_->throw_if_failed();
    if (got < static_cast<sf_count_t>(frames) && sf_error(reads()) != SF_ERR_NO_ERROR)
      fail(exit_failure, name_ + ": cannot read: " + sndfile_cause(reads(), "reading " + name_));
    return got > 0 ? static_cast<size_t>(got) : 0;
  }

  void take_format(const SF_INFO &info) {
    switch (info.format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_FLOAT:
    case SF_FORMAT_DOUBLE:
    case SF_FORMAT_VORBIS:
    case SF_FORMAT_OPUS:
    case SF_FORMAT_MPEG_LAYER_I:
    case SF_FORMAT_MPEG_LAYER_II:
    case SF_FORMAT_MPEG_LAYER_III:
      floating_ = true; // read as double, rounded to the stream's width by the packer
      break;
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8: bits_ = 8; break;
    case SF_FORMAT_PCM_16: bits_ = 16; break;
    case SF_FORMAT_PCM_24: bits_ = 24; break;
    case SF_FORMAT_PCM_32: bits_ = 32; break;
    default: bits_ = 0; break;
    }
    // 16- and 24-bit integer PCM in the file types that store it as it is
    // (not compressed, as FLAC) can be handed on so: libsndfile
    // says whether its bytes are in the other order than this machine's.
    const int kind = info.format & SF_FORMAT_TYPEMASK;
    const bool stored_as_is = kind == SF_FORMAT_WAV || kind == SF_FORMAT_WAVEX || kind == SF_FORMAT_RF64 ||
                              kind == SF_FORMAT_W64 || kind == SF_FORMAT_AIFF || kind == SF_FORMAT_CAF ||
                              kind == SF_FORMAT_RAW;
    if ((bits_ == 16 || bits_ == 24) && stored_as_is) {
      raw_width_ = static_cast<unsigned>(bits_ / 8);
      const bool swapped = sf_command(reads(), SFC_RAW_DATA_NEEDS_ENDSWAP, nullptr, 0) == SF_TRUE;
      raw_big_endian_ = swapped == (std::endian::native == std::endian::little);
    }
  }

  // An AIFF file's CHAN chunk is read here: libsndfile misreads one that
  // comes ahead of COMM, where FFmpeg writes it, and then reads past its
  // own copy of the map when asked for it.
  void take_layout(const SF_INFO &info) {
    std::vector<int> map(channels_);
    if ((info.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_AIFF) {
      layout_ = usual_layout(channels_);
      if (std::optional<channel_layout> chan = stream_ ? streamed_chan_layout() : aiff_chan_layout(name_, channels_))
        layout_ = *chan;
    } else if (sf_command(sf_, SFC_GET_CHANNEL_MAP_INFO, map.data(), static_cast<int>(map.size() * sizeof(int))) ==
               SF_TRUE) {
      layout_ = layout_of_sndfile_map(map.data(), channels_);
    } else {
      layout_ = usual_layout(channels_);
    }
  }
  std::optional<channel_layout> streamed_chan_layout() const {
    const sound_layout &l = stream_->layout();
    const std::vector<uint8_t> &head = stream_->head();
    if (l.chan_bytes == 0 || l.chan_offset + l.chan_bytes > head.size()) return std::nullopt;
    return chan_layout(head.data() + l.chan_offset, l.chan_bytes, channels_);
  }

  SNDFILE *sf_;
  std::unique_ptr<stream_file> stream_; // after sf_: closed after it
  SNDFILE *samples_;
};

// The speakers of an AIFF CHAN chunk (the CAF channel layout): a layout
// tag, a WAVE-style bitmap, or one label per channel.
std::optional<channel_layout> chan_layout(const uint8_t *p, size_t size, unsigned channels) {
  using enum kxenc::speaker;
  const auto be32 = [&](size_t at) {
    return static_cast<uint32_t>(p[at]) << 24 | static_cast<uint32_t>(p[at + 1]) << 16 |
           static_cast<uint32_t>(p[at + 2]) << 8 | p[at + 3];
  };
  if (size < 12) return std::nullopt;
  const uint32_t tag = be32(0);
  channel_layout layout;
  if (tag == 0x10000) { // by bitmap, the bits in WAVE's order
    const uint32_t map = be32(4);
    for (unsigned b = 0; b < std::size(kxenc::kSpeakerNames); ++b)
      if (map & (1u << b)) layout.speakers.push_back(static_cast<speaker>(b));
  } else if (tag == 0) { // one description of 20 bytes per channel
    const uint32_t n = be32(8);
    if (n != channels || size < 12 + 20 * static_cast<size_t>(n)) return std::nullopt;
    for (uint32_t k = 0; k < n; ++k) {
      static constexpr speaker labels[] = {none, FL, FR, FC, LFE, BL, BR, FLC, FRC, BC, SL, SR, TC, TFL, TFC, TFR};
      const uint32_t label = be32(12 + 20 * static_cast<size_t>(k));
      layout.speakers.push_back(label < 16 ? labels[label] : label == 33 ? BL : label == 34 ? BR : none);
    }
  } else {
    struct tagged {
      uint32_t tag;
      std::vector<speaker> speakers;
    };
    static const std::vector<tagged> table = {
        {100u << 16 | 1, {FC}},
        {101u << 16 | 2, {FL, FR}},
        {102u << 16 | 2, {FL, FR}},
        {108u << 16 | 4, {FL, FR, BL, BR}},
        {113u << 16 | 3, {FL, FR, FC}},
        {114u << 16 | 3, {FC, FL, FR}},
        {115u << 16 | 4, {FL, FR, FC, BC}},
        {116u << 16 | 4, {FC, FL, FR, BC}},
        {117u << 16 | 5, {FL, FR, FC, BL, BR}},
        {118u << 16 | 5, {FL, FR, BL, BR, FC}},
        {119u << 16 | 5, {FL, FC, FR, BL, BR}},
        {120u << 16 | 5, {FC, FL, FR, BL, BR}},
        {121u << 16 | 6, {FL, FR, FC, LFE, BL, BR}},
        {122u << 16 | 6, {FL, FR, BL, BR, FC, LFE}},
        {123u << 16 | 6, {FL, FC, FR, BL, BR, LFE}},
        {124u << 16 | 6, {FC, FL, FR, BL, BR, LFE}},
        {125u << 16 | 7, {FL, FR, FC, LFE, BL, BR, BC}},
        {126u << 16 | 8, {FL, FR, FC, LFE, BL, BR, FLC, FRC}},
        {127u << 16 | 8, {FC, FLC, FRC, FL, FR, BL, BR, LFE}},
        {128u << 16 | 8, {FL, FR, FC, LFE, SL, SR, BL, BR}},
    };
    for (const tagged &t : table)
      if (t.tag == tag) layout.speakers = t.speakers;
  }
  if (layout.speakers.size() != channels) return std::nullopt;
  for (speaker s : layout.speakers)
    if (s == none) return std::nullopt;
  return layout;
}

// The CHAN chunk of an AIFF file, wherever it is among the first chunks;
// nothing when there is none or it names no layout.
std::optional<channel_layout> aiff_chan_layout(const std::string &path, unsigned channels) {
  std::FILE *f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return std::nullopt;
  struct closer {
    std::FILE *f;
    ~closer() { std::fclose(f); }
  } guard{f};
  uint8_t head[12];
  if (std::fread(head, 1, 12, f) != 12 || std::memcmp(head, "FORM", 4) != 0) return std::nullopt;
  for (int chunks = 0; chunks < 64; ++chunks) {
    uint8_t c[8];
    if (std::fread(c, 1, 8, f) != 8) return std::nullopt;
    const uint32_t size =
        static_cast<uint32_t>(c[4]) << 24 | static_cast<uint32_t>(c[5]) << 16 | static_cast<uint32_t>(c[6]) << 8 | c[7];
    if (std::memcmp(c, "CHAN", 4) == 0) {
      uint8_t body[4096];
      if (size > sizeof body || std::fread(body, 1, size, f) != size) return std::nullopt;
      return chan_layout(body, size, channels);
    }
    if (::fseeko(f, static_cast<off_t>(size) + (size & 1), SEEK_CUR) != 0) return std::nullopt;
  }
  return std::nullopt;
}

class tone_source final : public audio_source {
public:
  tone_source(int64_t frames, uint32_t rate, unsigned channels) {
    name_ = "tone";
    rate_ = rate;
    channels_ = channels;
    frames_ = frames;
    freq_.resize(channels);
    tables_.resize(channels);
    for (unsigned c = 0; c < channels; ++c) {
      freq_[c] = tone_frequency(c);
      // The frequencies are whole numbers of Hz, so a channel repeats after
      // rate / gcd(rate, f) samples: short periods are computed once.
      const auto f = static_cast<uint64_t>(freq_[c]);
      const uint64_t period = rate / std::gcd(static_cast<uint64_t>(rate), f);
      if (c < 256 && period <= 4800) {
        tables_[c].resize(period);
        for (uint64_t i = 0; i < period; ++i) tables_[c][i] = value(c, i);
      }
    }
  }

  size_t read(int32_t *out, size_t frames) override {
    const auto left = static_cast<uint64_t>(frames_) - pos_;
    const size_t n = static_cast<size_t>(std::min<uint64_t>(frames, left));
    for (size_t i = 0; i < n; ++i, ++pos_)
      for (unsigned c = 0; c < channels_; ++c) {
        const std::vector<int32_t> &t = tables_[c];
        *out++ = t.empty() ? value(c, pos_) : t[pos_ % t.size()];
      }
    return n;
  }

private:
  int32_t value(unsigned c, uint64_t pos) const {
    // Phase in cycles, kept in [0, 1) so that long tones stay exact.
    const double rate = static_cast<double>(rate_);
    const double cycles = std::fmod(freq_[c] * static_cast<double>(pos), rate) / rate;
    return static_cast<int32_t>(std::lround(0.5 * 2147483648.0 * std::sin(2.0 * std::numbers::pi * cycles)));
  }

  std::vector<double> freq_;
  std::vector<std::vector<int32_t>> tables_;
  uint64_t pos_ = 0;
};

// Raw PCM from a pipe or a character device, read until its end: libsndfile
// takes the length of such a file for 0 and reads nothing from a device.
// The samples leave as libsndfile's integer reads give them, full scale at
// the top bit.
class stream_raw_source final : public audio_source {
public:
  stream_raw_source(int fd, bool owned, const raw_spec &spec, std::string name)
      : fd_(fd), owned_(owned), width_(spec.bits / 8), big_(spec.big_endian) {
    name_ = std::move(name);
    rate_ = spec.rate;
    channels_ = spec.channels;
    bits_ = static_cast<int>(spec.bits);
    layout_ = usual_layout(channels_);
  }
  ~stream_raw_source() override {
    if (owned_) ::close(fd_);
  }

  size_t read(int32_t *out, size_t frames) override {
    const size_t period = width_ * channels_;
    buf_.resize(frames * period);
    // Bytes kept from the last read (a sample period split across reads).
    size_t have = carry_.size();
    if (have > 0) std::memcpy(buf_.data(), carry_.data(), have);
    carry_.clear();
    while (have < period && !ended_) {
      const long n = read_input(fd_, buf_.data() + have, buf_.size() - have);
      if (n < 0) fail(exit_failure, name_ + ": cannot read: " + std::strerror(errno));
      if (n == 0) ended_ = true;
      have += static_cast<size_t>(n);
    }
    const size_t whole = have / period;
    carry_.assign(buf_.begin() + static_cast<std::ptrdiff_t>(whole * period),
                  buf_.begin() + static_cast<std::ptrdiff_t>(have));
    if (ended_ && whole == 0 && !carry_.empty()) {
      set_note(name_ + ": the last " + std::to_string(carry_.size()) +
               " bytes are not a whole sample period and are left out");
      carry_.clear();
    }
    const uint8_t *p = buf_.data();
    for (size_t i = 0; i < whole * channels_; ++i, p += width_) {
      uint32_t v = 0;
      for (size_t b = 0; b < width_; ++b) v = v << 8 | p[big_ ? b : width_ - 1 - b];
      *out++ = static_cast<int32_t>(v << (32 - 8 * width_));
    }
    return whole;
  }

private:
  int fd_;
  bool owned_;
  size_t width_;
  bool big_;
  bool ended_ = false;
  std::vector<uint8_t> buf_, carry_;
};

std::optional<uint64_t> whole_number(const std::string &text) {
  uint64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// An input that cannot be opened is named with its cause ("Permission
// denied"), before libsndfile would call it no audio file.
void must_open(const std::string &path) {
  stat_input(path);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) fail(exit_failure, path + ": cannot open: " + std::strerror(errno));
  ::close(fd);
}

// "NAME: cannot read: not an audio file ...". Standard input that is no
// sound file is most likely raw PCM: the fix is an option.
[[noreturn]] void not_a_sound_file(const std::string &name, bool piped) {
  fail(piped ? exit_usage : exit_failure,
       name + ": cannot read: not an audio file that libsndfile reads (" + sndfile_cause(nullptr, "opening " + name) +
           ")" + (piped ? "; standard input is read as raw PCM with --raw RATE:CHANNELS:BITS" : ""));
}

// The samples of a chunked type as raw PCM of their own format and byte
// order, `length` bytes or to the end: libsndfile would stop at the
// header's count, which a pipe's writer could not fill in.
SNDFILE *open_samples(stream_file &file, SNDFILE *header, const SF_INFO &info, std::optional<uint64_t> length) {
  file.start_samples(length);
  SF_INFO raw{};
  raw.samplerate = info.samplerate;
  raw.channels = info.channels;
  const bool swapped = sf_command(header, SFC_RAW_DATA_NEEDS_ENDSWAP, nullptr, 0) == SF_TRUE;
  const bool big = swapped == (std::endian::native == std::endian::little);
  raw.format = SF_FORMAT_RAW | (info.format & SF_FORMAT_SUBMASK) | (big ? SF_ENDIAN_BIG : SF_ENDIAN_LITTLE);
  SF_VIRTUAL_IO io = stream_file::samples_io();
  return sf_open_virtual(&io, SFM_READ, &raw, &file);
}

// A sound file read forward (a pipe, a FIFO, a device; a file libsndfile
// refuses to open whose header the tool follows).
std::unique_ptr<audio_source> open_streamed(std::unique_ptr<stream_file> file, file_identity id, bool piped,
                                            bool regular = false) {
  const sound_layout &layout = file->read_header();
  SF_INFO info{};
  SF_VIRTUAL_IO io = stream_file::header_io();
  SNDFILE *sf = sf_open_virtual(&io, SFM_READ, &info, file.get());
  file->throw_if_failed();
  if (sf == nullptr) not_a_sound_file(file->name(), piped);
  const int64_t declared = declared_frames(layout, info);
  streamed st;
  const unsigned bytes = raw_sample_bytes(info.format);
  const bool chunked = layout.status == sound_layout::state::found && layout.kind != sound_kind::flac;
  if (chunked && bytes != 0) {
    st.samples = open_samples(*file, sf, info, declared_sample_bytes(layout, bytes * info.channels));
    if (st.samples == nullptr) {
      sf_close(sf);
      fail(exit_failure,
           file->name() + ": cannot read its samples: " + sndfile_cause(nullptr, "opening " + file->name()));
    }
  }
  const std::string name = file->name();
  st.file = std::move(file);
  st.regular = regular && st.samples == nullptr;
  auto src = std::make_unique<sndfile_source>(sf, info, name, std::move(st));
  src->set_declared(declared);
  src->set_identity(id);
  if (layout.status == sound_layout::state::malformed)
    src->set_note(name + ": " + layout.why + "; read as libsndfile reads it");
  return src;
}

// The header of a regular file, followed as a pipe's is (for what it
// declares); its descriptor's offset is left as it was.
sound_layout layout_of_file(int fd) {
  std::vector<uint8_t> head;
  for (;;) {
    const sound_layout l = read_sound_header(head);
    if (l.status != sound_layout::state::more || l.need > max_streamed_header) return l;
    const size_t had = head.size();
    head.resize(static_cast<size_t>(l.need));
    const ssize_t n = ::pread(fd, head.data() + had, head.size() - had, static_cast<off_t>(had));
    if (n <= 0) return l;
    head.resize(had + static_cast<size_t>(n));
  }
}

// Whether a header of the same kind stands where the samples should begin:
// libsndfile's writer on a pipe writes its header again (see
// stream_file.h), and such a stream saved to a file is read as the pipe.
bool header_repeated(int fd, const sound_layout &l) {
  uint8_t again[40];
  if (l.status != sound_layout::state::found ||
      ::pread(fd, again, sizeof again, static_cast<off_t>(l.data_offset)) != static_cast<ssize_t>(sizeof again))
    return false;
  const sound_layout next = read_sound_header(again);
  return next.status != sound_layout::state::other && next.status != sound_layout::state::malformed &&
         next.kind == l.kind;
}

// A regular file, by name or on standard input, read by libsndfile; FLAC,
// one libsndfile refuses whose header the tool follows (a CAF cut short,
// whose data chunk runs past the end) and one that repeats its header are
// read forward as a pipe would be.
std::unique_ptr<audio_source> open_regular_sound_file(const std::string &path, const std::string &name) {
  const bool piped = path == "-";
  const int fd = piped ? 0 : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail(exit_failure, path + ": cannot open: " + std::strerror(errno));
  const sound_layout layout = layout_of_file(fd);
  const file_identity id = piped ? identity_of_fd(0) : identity_of_path(path);
  // FLAC is read forward as from a pipe: libsndfile's FLAC reader takes the
  // end of a file cut short for lost sync, and the end of a pipe for its
  // end.
  if (layout.kind == sound_kind::flac && layout.status == sound_layout::state::found)
    return open_streamed(std::make_unique<stream_file>(fd, !piped, name), id, piped, true);
  SF_INFO info{};
  SNDFILE *sf = piped ? sf_open_fd(0, SFM_READ, &info, 0) : sf_open(path.c_str(), SFM_READ, &info);
  if ((sf == nullptr || header_repeated(fd, layout)) && layout.status == sound_layout::state::found &&
      layout.kind != sound_kind::flac && ::lseek(fd, 0, SEEK_SET) == 0) {
    if (sf != nullptr) sf_close(sf);
    return open_streamed(std::make_unique<stream_file>(fd, !piped, name), id, piped);
  }
  if (!piped) ::close(fd);
  if (sf == nullptr) not_a_sound_file(name, piped);
  auto src = std::make_unique<sndfile_source>(sf, info, name);
  src->set_declared(declared_frames(layout, info));
  src->set_identity(id);
  return src;
}

} // namespace

struct stat stat_input(const std::string &path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) fail(exit_failure, path + ": cannot open: " + std::strerror(errno));
  if (S_ISDIR(st.st_mode)) fail(exit_failure, path + ": cannot open: " + std::strerror(EISDIR));
  return st;
}

std::string short_input_text(const audio_source &src, uint64_t read) {
  int64_t declared = src.declared_frames();
  if (declared < 0 && !src.floating()) declared = src.frames(); // (a lossy file's count is an estimate)
  if (declared <= static_cast<int64_t>(read) || src.rate() == 0) return {};
  char text[160];
  std::snprintf(text, sizeof text,
                "the input ended after %.3f s; its header declares %.3f s (%llu of %lld sample periods were read)",
                static_cast<double>(read) / src.rate(), static_cast<double>(declared) / src.rate(),
                static_cast<unsigned long long>(read), static_cast<long long>(declared));
  return src.name() + ": " + text;
}

double tone_frequency(unsigned channel) {
  // 250 Hz steps up to 20 kHz; beyond 80 channels the steps begin again,
  // 1 Hz higher each round.
  return 250.0 * static_cast<double>(channel % 80 + 1) + static_cast<double>(channel / 80);
}

size_t audio_source::read_raw(uint8_t *, size_t) { return 0; }

size_t audio_source::read(double *, size_t) { fail(exit_failure, name_ + ": cannot read floating-point samples"); }

raw_spec parse_raw_spec(const std::string &text) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t colon = text.find(':', start);
    parts.push_back(text.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  const std::string usage = "bad --raw '" + text + "': expected RATE:CHANNELS:BITS[:be], e.g. 48000:2:24";
  if (parts.size() < 3 || parts.size() > 4) fail_argument(usage);
  raw_spec spec;
  const auto rate = whole_number(parts[0]);
  const auto channels = whole_number(parts[1]);
  const auto bits = whole_number(parts[2]);
  if (!rate || *rate == 0 || *rate > 1000000) fail_argument(usage + " (RATE 1 to 1000000)");
  if (!channels || *channels == 0 || *channels > 1024) fail_argument(usage + " (CHANNELS 1 to 1024)");
  if (!bits || (*bits != 8 && *bits != 16 && *bits != 24 && *bits != 32))
    fail_argument(usage + " (BITS 8, 16, 24 or 32)");
  if (parts.size() == 4) {
    if (parts[3] == "be")
      spec.big_endian = true;
    else if (parts[3] != "le")
      fail_argument(usage + " (the fourth field is be or le)");
  }
  spec.rate = static_cast<uint32_t>(*rate);
  spec.channels = static_cast<unsigned>(*channels);
  spec.bits = static_cast<unsigned>(*bits);
  return spec;
}

std::unique_ptr<audio_source> open_sound_file(const std::string &path) {
  const bool piped = path == "-";
  const std::string name = piped ? "standard input" : path;
  if (!piped) must_open(path);
  if (piped && ::isatty(0) != 0)
    fail_argument("standard input is a terminal: pipe a sound file into it (sox in.flac -t wav - | kxpcm encode - "
                  "...), or name the file");
  // A pipe, a FIFO or a device is read forward as it comes; a regular file
  // (by name or on standard input) as a file.
  struct stat st;
  const bool regular = piped ? ::fstat(0, &st) == 0 && S_ISREG(st.st_mode) : S_ISREG(stat_input(path).st_mode);
  if (regular) return open_regular_sound_file(path, name);
  const int fd = piped ? 0 : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail(exit_failure, path + ": cannot open: " + std::strerror(errno));
  return open_streamed(std::make_unique<stream_file>(fd, !piped, name), piped ? identity_of_fd(0) : file_identity{},
                       piped);
}

std::unique_ptr<audio_source> open_raw(const std::string &path, const raw_spec &spec) {
  SF_INFO info;
  std::memset(&info, 0, sizeof info);
  info.samplerate = static_cast<int>(spec.rate);
  info.channels = static_cast<int>(spec.channels);
  int sub = SF_FORMAT_PCM_16;
  if (spec.bits == 8) sub = SF_FORMAT_PCM_S8;
  if (spec.bits == 24) sub = SF_FORMAT_PCM_24;
  if (spec.bits == 32) sub = SF_FORMAT_PCM_32;
  info.format = SF_FORMAT_RAW | sub | (spec.big_endian ? SF_ENDIAN_BIG : SF_ENDIAN_LITTLE);
  SNDFILE *sf = nullptr;
  std::string name = path;
  if (path == "-") {
    name = "standard input";
    struct stat st;
    if (::fstat(0, &st) != 0 || !S_ISREG(st.st_mode)) {
      auto src = std::make_unique<stream_raw_source>(0, false, spec, name);
      src->set_identity(identity_of_fd(0));
      return src;
    }
    sf = sf_open_fd(0, SFM_READ, &info, 0);
  } else {
    const struct stat st = stat_input(path);
    if (!S_ISREG(st.st_mode)) {
      // A device or a named pipe: read as it comes.
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) fail(exit_failure, path + ": cannot open: " + std::strerror(errno));
      auto src = std::make_unique<stream_raw_source>(fd, true, spec, name);
      src->set_identity(identity_of_path(path));
      return src;
    }
    must_open(path);
    sf = sf_open(path.c_str(), SFM_READ, &info);
  }
  if (sf == nullptr) fail(exit_failure, name + ": cannot read raw PCM: " + sndfile_cause(nullptr, "opening " + name));
  auto src = std::make_unique<sndfile_source>(sf, info, name);
  src->set_identity(path == "-" ? identity_of_fd(0) : identity_of_path(path));
  // Bytes after the last whole sample period are no audio; say so.
  struct stat st;
  const uint64_t period = uint64_t{spec.channels} * (spec.bits / 8);
  if (path != "-" && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<uint64_t>(st.st_size) % period != 0)
    src->set_note(name + ": the last " + std::to_string(static_cast<uint64_t>(st.st_size) % period) +
                  " bytes are not a whole sample period and are left out");
  return src;
}

std::unique_ptr<audio_source> make_tone(double seconds, uint32_t rate, unsigned channels) {
  if (!std::isfinite(seconds) || seconds <= 0 || seconds > max_tone_seconds)
    fail_argument("bad --tone duration: give seconds above 0 and at most 1000000");
  const double frames = std::round(seconds * static_cast<double>(rate));
  return std::make_unique<tone_source>(static_cast<int64_t>(frames), rate, channels);
}

} // namespace kxpcm_tool
