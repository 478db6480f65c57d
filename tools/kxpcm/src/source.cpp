#include "source.h"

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

#include "error.h"
#include "kx_enc_pcm.h"

namespace kxpcm_tool {
namespace {

// A null handle gives the cause of the last failed open. Trailing stops, spaces and newlines go,
// because callers set the text inside messages of their own.
std::string sndfile_cause(SNDFILE *sf) {
  std::string s = sf_strerror(sf);
  while (!s.empty() && (s.back() == '.' || s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

int64_t header_promise(SNDFILE *sf, const SF_INFO &info);
std::optional<channel_layout> aiff_chan_layout(const std::string &path, unsigned channels);

// A pipe as libsndfile's virtual file: read forward, with the first
// bytes kept so that the header can be read again (libsndfile reads a
// header more than once, and FLAC's decoder goes back to the start); a
// seek forward reads and drops. The length is not known: a large one is
// given, so that no chunk is cut short, and the end is where the pipe
// ends.
class pipe_file {
public:
  explicit pipe_file(int fd) : fd_(fd) {}

  static SF_VIRTUAL_IO io() {
    SF_VIRTUAL_IO v{};
    v.get_filelen = [](void *) -> sf_count_t { return SF_COUNT_MAX / 4; };
    v.seek = [](sf_count_t offset, int whence, void *self) {
      return static_cast<pipe_file *>(self)->seek(offset, whence);
    };
    v.read = [](void *ptr, sf_count_t count, void *self) {
      return static_cast<pipe_file *>(self)->read(static_cast<uint8_t *>(ptr), count);
    };
    v.write = [](const void *, sf_count_t, void *) -> sf_count_t { return 0; };
    v.tell = [](void *self) -> sf_count_t { return static_cast<pipe_file *>(self)->pos_; };
    return v;
  }
  int error() const { return error_; }

private:
  static constexpr size_t kept = 1u << 20;

  sf_count_t seek(sf_count_t offset, int whence) {
    sf_count_t to = whence == SEEK_SET ? offset : whence == SEEK_CUR ? pos_ + offset : -1;
    // Back is possible within the bytes kept, forward anywhere.
    if (to < 0 || (to<consumed_ &&static_cast<uint64_t>(to)> head_.size())) return -1;
    pos_ = to;
    return pos_;
  }

  sf_count_t read(uint8_t *out, sf_count_t count) {
    sf_count_t done = 0;
    while (done < count) {
      if (pos_ < static_cast<sf_count_t>(head_.size()) && pos_ < consumed_) {
        const sf_count_t n = std::min<sf_count_t>(count - done, static_cast<sf_count_t>(head_.size()) - pos_);
        std::memcpy(out + done, head_.data() + pos_, static_cast<size_t>(n));
        done += n;
        pos_ += n;
        continue;
      }
      if (ended_) break;
      // From the pipe: to `out`, or dropped up to a position sought ahead.
      uint8_t drop[65536];
      const bool skipping = pos_ > consumed_;
      uint8_t *to = skipping ? drop : out + done;
      const size_t want = skipping ? static_cast<size_t>(std::min<sf_count_t>(pos_ - consumed_, sizeof drop))
                                   : static_cast<size_t>(count - done);
      const ssize_t n = ::read(fd_, to, want);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (n < 0) error_ = errno;
        ended_ = true;
        break;
      }
      if (head_.size() < kept && static_cast<uint64_t>(consumed_) == head_.size()) {
        const size_t keep = std::min(static_cast<size_t>(n), kept - head_.size());
        head_.insert(head_.end(), to, to + keep);
      }
      consumed_ += n;
      if (!skipping) {
        done += n;
        pos_ += n;
      }
    }
    return done;
  }

  int fd_;
  std::vector<uint8_t> head_; // the first bytes of the pipe
  sf_count_t consumed_ = 0;   // bytes taken from the pipe
  sf_count_t pos_ = 0;        // where libsndfile reads
  bool ended_ = false;
  int error_ = 0;
};

class sndfile_source final : public audio_source {
public:
  sndfile_source(SNDFILE *sf, const SF_INFO &info, std::string name, std::unique_ptr<pipe_file> pipe = nullptr)
      : sf_(sf), pipe_(std::move(pipe)) {
    name_ = std::move(name);
    channels_ = static_cast<unsigned>(info.channels);
    frames_ = info.frames;
    if (!info.seekable || pipe_ || frames_ < 0 || frames_ >= SF_COUNT_MAX / 2) frames_ = -1;
    // The rate is a positive int, as libsndfile checks on opening.
    rate_ = static_cast<uint32_t>(info.samplerate);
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
      const bool swapped = sf_command(sf_, SFC_RAW_DATA_NEEDS_ENDSWAP, nullptr, 0) == SF_TRUE;
      raw_big_endian_ = swapped == (std::endian::native == std::endian::little);
    }
    // An AIFF file's CHAN chunk is read here: libsndfile misreads one that
    // comes ahead of COMM, where FFmpeg writes it, and then reads past its
    // own copy of the map when asked for it.
    std::vector<int> map(channels_);
    if ((info.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_AIFF) {
      layout_ = usual_layout(channels_);
      if (!pipe_ && name_ != "standard input")
        if (std::optional<channel_layout> chan = aiff_chan_layout(name_, channels_)) layout_ = *chan;
    } else if (sf_command(sf_, SFC_GET_CHANNEL_MAP_INFO, map.data(), static_cast<int>(map.size() * sizeof(int))) ==
               SF_TRUE) {
      layout_ = layout_of_sndfile_map(map.data(), channels_);
    } else {
      layout_ = usual_layout(channels_);
    }
    if (!pipe_) promised_ = header_promise(sf_, info);
    SF_BROADCAST_INFO bext;
    std::memset(&bext, 0, sizeof bext);
    if (sf_command(sf_, SFC_GET_BROADCAST_INFO, &bext, sizeof bext) == SF_TRUE)
      time_reference_ = (uint64_t{bext.time_reference_high} << 32) | bext.time_reference_low;
  }
  ~sndfile_source() override { sf_close(sf_); }

  size_t read(int32_t *out, size_t frames) override {
    return checked(sf_readf_int(sf_, out, static_cast<sf_count_t>(frames)), frames);
  }
  size_t read(double *out, size_t frames) override {
    return checked(sf_readf_double(sf_, out, static_cast<sf_count_t>(frames)), frames);
  }
  // libsndfile's raw read stops at the end of the samples it counts, in
  // whole sample periods, as its integer reads do.
  size_t read_raw(uint8_t *out, size_t frames) override {
    if (raw_width_ == 0 || frames == 0) return 0;
    const size_t period = size_t{channels_} * raw_width_;
    const sf_count_t got = sf_read_raw(sf_, out, static_cast<sf_count_t>(frames * period));
    if (got < static_cast<sf_count_t>(frames * period) && sf_error(sf_) != SF_ERR_NO_ERROR)
      fail(exit_failure, name_ + ": cannot read: " + sndfile_cause(sf_));
    return got > 0 ? static_cast<size_t>(got) / period : 0;
  }

private:
  // A short count can mean the end of the input or a failure, and only sf_error tells them apart.
  // A negative count becomes 0, so the cast cannot turn it into a huge size.
  size_t checked(sf_count_t got, size_t frames) {
    if (got < static_cast<sf_count_t>(frames) && sf_error(sf_) != SF_ERR_NO_ERROR)
      fail(exit_failure, name_ + ": cannot read: " + sndfile_cause(sf_));
    return got > 0 ? static_cast<size_t>(got) : 0;
  }

  SNDFILE *sf_;
  std::unique_ptr<pipe_file> pipe_; // after sf_: closed after it
};

// What the header of a WAV, RF64, W64 or AIFF file promises, from
// libsndfile's own account of the header: libsndfile shortens the count to
// what the file holds and logs the header's values ("data : N" bytes of
// samples, "Frames : N" sample periods). -1 when it does not say.
int64_t header_promise(SNDFILE *sf, const SF_INFO &info) {
  const int major = info.format & SF_FORMAT_TYPEMASK;
  if (major != SF_FORMAT_WAV && major != SF_FORMAT_WAVEX && major != SF_FORMAT_RF64 && major != SF_FORMAT_W64 &&
      major != SF_FORMAT_AIFF)
    return -1;
  int sample_bytes = 0;
  switch (info.format & SF_FORMAT_SUBMASK) {
  case SF_FORMAT_PCM_S8:
  case SF_FORMAT_PCM_U8: sample_bytes = 1; break;
  case SF_FORMAT_PCM_16: sample_bytes = 2; break;
  case SF_FORMAT_PCM_24: sample_bytes = 3; break;
  case SF_FORMAT_PCM_32:
  case SF_FORMAT_FLOAT: sample_bytes = 4; break;
  case SF_FORMAT_DOUBLE: sample_bytes = 8; break;
  default: return -1;
  }
  std::vector<char> log(1u << 16);
  sf_command(sf, SFC_GET_LOG_INFO, log.data(), static_cast<int>(log.size()));
  log.back() = '\0';
  int64_t promise = -1;
  const std::string text(log.data());
  for (size_t at = 0; at < text.size();) {
    const size_t end = std::min(text.find('\n', at), text.size());
    std::string line = text.substr(at, end - at);
    at = end + 1;
    const size_t colon = line.find(" : ");
    if (colon == std::string::npos) continue;
    std::string label = line.substr(0, colon);
    label.erase(0, label.find_first_not_of(' '));
    while (!label.empty() && label.back() == ' ') label.pop_back();
    const std::string value = line.substr(colon + 3);
    uint64_t v = 0;
    const auto [stop, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
    if (ec != std::errc() || (stop != value.data() + value.size() && *stop != ' ') || v > (uint64_t{1} << 50)) continue;
    int64_t frames = -1;
    if (label == "Frames") {
      frames = static_cast<int64_t>(v);
    } else if (label == "data" || label == "SSND") {
      // W64 counts its 24-byte chunk header; an AIFF SSND chunk leads with
      // 8 bytes of offset and block size.
      const uint64_t skip = major == SF_FORMAT_W64 ? 24 : label == "SSND" ? 8 : 0;
      if (v >= skip) frames = static_cast<int64_t>((v - skip) / (static_cast<uint64_t>(sample_bytes) * info.channels));
    }
    promise = std::max(promise, frames);
  }
  return promise > info.frames ? promise : -1;
}

// The speakers of an AIFF CHAN chunk (the CAF channel layout): a layout
// tag, a WAVE-style bitmap, or one label per channel.
std::optional<channel_layout> chan_layout(const uint8_t *p, size_t size, unsigned channels) {
  using enum speaker;
  const auto be32 = [&](size_t at) {
    return static_cast<uint32_t>(p[at]) << 24 | static_cast<uint32_t>(p[at + 1]) << 16 |
           static_cast<uint32_t>(p[at + 2]) << 8 | p[at + 3];
  };
  if (size < 12) return std::nullopt;
  const uint32_t tag = be32(0);
  channel_layout layout;
  if (tag == 0x10000) { // by bitmap, the bits in WAVE's order
    static constexpr speaker bits[] = {FL, FR, FC, LFE, BL, BR, FLC, FRC, BC, SL, SR, TC, TFL, TFC, TFR, TBL, TBC, TBR};
    const uint32_t map = be32(4);
    for (unsigned b = 0; b < 18; ++b)
      if (map & (1u << b)) layout.speakers.push_back(bits[b]);
  } else if (tag == 0) { // one description of 20 bytes per channel
    const uint32_t n = be32(8);
    if (n != channels || size < 12 + 20 * static_cast<size_t>(n)) return std::nullopt;
    for (uint32_t k = 0; k < n; ++k) {
      static constexpr speaker labels[] = {unknown, FL, FR, FC, LFE, BL, BR, FLC, FRC, BC, SL, SR, TC, TFL, TFC, TFR};
      const uint32_t label = be32(12 + 20 * static_cast<size_t>(k));
      layout.speakers.push_back(label < 16 ? labels[label] : label == 33 ? BL : label == 34 ? BR : unknown);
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
    if (s == unknown) return std::nullopt;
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
      // value() reads freq_ and rate_, so both must be set before a table is filled.
      freq_[c] = tone_frequency(c);
      // The frequencies are whole numbers of Hz, so a channel repeats after
      // rate / gcd(rate, f) samples: short periods are computed once.
      const auto f = static_cast<uint64_t>(freq_[c]);
      // At 48000 Hz, channel 0 with 250 Hz repeats after 48000 / 250 = 192 samples; at 44100 Hz
      // the divisor is 50 and the period 882.
      const uint64_t period = rate / std::gcd(static_cast<uint64_t>(rate), f);
      // The limits bound the memory to 256 tables of 4800 samples, about 5 MB. Channels outside
      // them have an empty table, and read computes each of their samples.
      if (c < 256 && period <= 4800) {
        tables_[c].resize(period);
        for (uint64_t i = 0; i < period; ++i) tables_[c][i] = value(c, i);
      }
    }
  }

  size_t read(int32_t *out, size_t frames) override {
    // pos_ never passes frames_, because n is at most what is left, so this unsigned difference
    // cannot wrap.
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
    // The product is a whole number, which a double holds exactly up to 2^53, so the remainder
    // carries no rounding error that grows with the position.
    const double cycles = std::fmod(freq_[c] * static_cast<double>(pos), rate) / rate;
    // Half of full scale, so the peak is 2^30 and fits int32_t. At 48000 Hz, sample 48 of channel
    // 0 lies at 0.25 cycles and reaches that peak.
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
      const ssize_t n = ::read(fd_, buf_.data() + have, buf_.size() - have);
      if (n < 0 && errno == EINTR) continue;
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

// Takes decimal digits only: a sign, a space, trailing text, an empty string or a value beyond 64
// bits gives nullopt.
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
  // O_NONBLOCK keeps this trial open from waiting on a named pipe that has no writer yet.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) fail(exit_failure, path + ": cannot open: " + std::strerror(errno));
  ::close(fd);
}

} // namespace

struct stat stat_input(const std::string &path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) fail(exit_failure, path + ": cannot open: " + std::strerror(errno));
  // Opening a folder read-only succeeds, so the later open() would not catch it.
  if (S_ISDIR(st.st_mode)) fail(exit_failure, path + ": cannot open: " + std::strerror(EISDIR));
  return st;
}

double tone_frequency(unsigned channel) {
  // 250 Hz steps up to 20 kHz; beyond 80 channels the steps begin again,
  // 1 Hz higher each round.
  return 250.0 * static_cast<double>(channel % 80 + 1) + static_cast<double>(channel / 80);
}

size_t audio_source::read_raw(uint8_t *, size_t) { return 0; }

// The default for sources that deliver integers only; tone_source does not override it.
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
  SF_INFO info;
  std::memset(&info, 0, sizeof info);
  const bool piped = path == "-";
  const std::string name = piped ? "standard input" : path;
  if (!piped) must_open(path);
  if (piped && ::isatty(0) != 0)
    fail_argument("standard input is a terminal: pipe a sound file into it (sox in.flac -t wav - | kxpcm encode - "
                  "...), or name the file");
  // A pipe is read through libsndfile's virtual files; a regular file on
  // standard input as a file.
  struct stat st;
  std::unique_ptr<pipe_file> pipe;
  if (piped && (::fstat(0, &st) != 0 || !S_ISREG(st.st_mode))) pipe = std::make_unique<pipe_file>(0);
  SF_VIRTUAL_IO io = pipe_file::io();
  SNDFILE *sf = pipe    ? sf_open_virtual(&io, SFM_READ, &info, pipe.get())
                : piped ? sf_open_fd(0, SFM_READ, &info, 0)
                        : sf_open(path.c_str(), SFM_READ, &info);
  // Standard input that is no sound file is most likely raw PCM: the fix
  // is an option.
  if (sf == nullptr)
    fail(piped ? exit_usage : exit_failure,
         name + ": cannot read: not an audio file that libsndfile reads (" + sndfile_cause(nullptr) + ")" +
             (piped ? "; standard input is read as raw PCM with --raw RATE:CHANNELS:BITS" : ""));
  auto src = std::make_unique<sndfile_source>(sf, info, name, std::move(pipe));
  src->set_identity(piped ? identity_of_fd(0) : identity_of_path(path));
  return src;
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
  if (sf == nullptr) fail(exit_failure, name + ": cannot read raw PCM: " + sndfile_cause(nullptr));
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
  // NaN passes both comparisons, so it needs the isfinite test. The upper limit also keeps the
  // frame count within int64_t at any 32-bit rate.
  if (!std::isfinite(seconds) || seconds <= 0 || seconds > max_tone_seconds)
    fail_argument("bad --tone duration: give seconds above 0 and at most 1000000");
  const double frames = std::round(seconds * static_cast<double>(rate));
  return std::make_unique<tone_source>(static_cast<int64_t>(frames), rate, channels);
}

} // namespace kxpcm_tool
