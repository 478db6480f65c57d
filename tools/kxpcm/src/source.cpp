#include "source.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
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

std::string sndfile_cause(SNDFILE *sf) {
  std::string s = sf_strerror(sf);
  while (!s.empty() && (s.back() == '.' || s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

int64_t header_promise(SNDFILE *sf, const SF_INFO &info);

class sndfile_source final : public audio_source {
public:
  sndfile_source(SNDFILE *sf, const SF_INFO &info, std::string name) : sf_(sf) {
    name_ = std::move(name);
    channels_ = static_cast<unsigned>(info.channels);
    frames_ = info.frames;
    if (!info.seekable || frames_ < 0 || frames_ >= SF_COUNT_MAX / 2) frames_ = -1;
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
    std::vector<int> map(channels_);
    if (sf_command(sf_, SFC_GET_CHANNEL_MAP_INFO, map.data(), static_cast<int>(map.size() * sizeof(int))) == SF_TRUE)
      layout_ = layout_of_sndfile_map(map.data(), channels_);
    else
      layout_ = usual_layout(channels_);
    promised_ = header_promise(sf_, info);
  }
  ~sndfile_source() override { sf_close(sf_); }

  size_t read(int32_t *out, size_t frames) override {
    return checked(sf_readf_int(sf_, out, static_cast<sf_count_t>(frames)), frames);
  }
  size_t read(double *out, size_t frames) override {
    return checked(sf_readf_double(sf_, out, static_cast<sf_count_t>(frames)), frames);
  }

private:
  size_t checked(sf_count_t got, size_t frames) {
    if (got < static_cast<sf_count_t>(frames) && sf_error(sf_) != SF_ERR_NO_ERROR)
      fail(exit_failure, name_ + ": cannot read: " + sndfile_cause(sf_));
    return got > 0 ? static_cast<size_t>(got) : 0;
  }

  SNDFILE *sf_;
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

} // namespace

struct stat stat_input(const std::string &path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) fail(exit_failure, path + ": cannot open: " + std::strerror(errno));
  if (S_ISDIR(st.st_mode)) fail(exit_failure, path + ": cannot open: " + std::strerror(EISDIR));
  return st;
}

double tone_frequency(unsigned channel) {
  // 250 Hz steps up to 20 kHz; beyond 80 channels the steps begin again,
  // 1 Hz higher each round.
  return 250.0 * static_cast<double>(channel % 80 + 1) + static_cast<double>(channel / 80);
}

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
  must_open(path);
  SF_INFO info;
  std::memset(&info, 0, sizeof info);
  SNDFILE *sf = sf_open(path.c_str(), SFM_READ, &info);
  if (sf == nullptr)
    fail(exit_failure,
         path + ": cannot read: not an audio file that libsndfile reads (" + sndfile_cause(nullptr) + ")");
  auto src = std::make_unique<sndfile_source>(sf, info, path);
  src->set_identity(identity_of_path(path));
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
    sf = sf_open_fd(0, SFM_READ, &info, 0);
  } else {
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
  if (!std::isfinite(seconds) || seconds <= 0 || seconds > max_tone_seconds)
    fail_argument("bad --tone duration: give seconds above 0 and at most 1000000");
  const double frames = std::round(seconds * static_cast<double>(rate));
  return std::make_unique<tone_source>(static_cast<int64_t>(frames), rate, channels);
}

} // namespace kxpcm_tool
