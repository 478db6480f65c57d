/*
 * Recognises a sound file by its leading bytes and measures its samples with the same qc_sink that
 * verify uses for streams. run_verify_sound_file refuses options meant for streams, opens the
 * source and plans the report page and the loudness log before any sample is read. measure_file
 * then announces the format to the sink, pulls blocks from the source, packs them as little-endian
 * integers and hands them over as frames. The result of finish() feeds the printed text or JSON,
 * the page and the log alike.
 */
#include "read/sound_verify.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "media/source.h"
#include "qc/loudness.h"
#include "report/html.h"
#include "report/loudness_log.h"
#include "report/reading.h"
#include "report/sound_file.h"
#include "report/verify.h"
#include "support/diagnostics.h"
#include "support/error.h"

namespace kxpcm_tool {

namespace rd = kxenc::read;

namespace {

// The first bytes of a regular file, up to `n`.
std::vector<uint8_t> first_bytes(const std::string &path, size_t n) {
  struct stat st {};
  // Standard input, FIFOs and devices are turned away before the open: bytes consumed here could
  // not be given back to a later reader.
  if (path == "-" || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::vector<uint8_t> b(n);
  const ssize_t got = ::read(fd, b.data(), n);
  ::close(fd);
  // Cut to what was read, so a short file or a failed read leaves no zero filler to compare.
  b.resize(got > 0 ? static_cast<size_t>(got) : 0);
  return b;
}

bool at(const std::vector<uint8_t> &b, size_t offset, const char *tag) {
  const size_t len = std::strlen(tag);
  // The size test comes first to keep memcmp inside a short buffer: "WAVE" at offset 8 needs all
  // 12 bytes.
  return b.size() >= offset + len && std::memcmp(b.data() + offset, tag, len) == 0;
}

// Samples full scale at the top bit as the measuring sink takes them:
// little-endian, `w` bytes each (the top 16 or 24 bits).
void pack(const int32_t *v, size_t count, unsigned w, std::vector<uint8_t> &out) {
  out.resize(count * w);
  uint8_t *o = out.data();
  for (size_t k = 0; k < count; ++k) {
    const auto u = static_cast<uint32_t>(v[k]);
    // With w = 3 the shifts are 8, 16 and 24, so 0x12345678 goes out as 56 34 12; the low byte is
    // dropped, not rounded.
    for (unsigned b = 0; b < w; ++b) *o++ = static_cast<uint8_t>(u >> (32 - 8 * (w - b)));
  }
}

// A floating-point sample as an integer one: full scale +-1, clamped
// there (NaN as 0).
int32_t from_double(double d) {
  // NaN must go before the clamp, which would pass it through to an undefined integer conversion.
  if (!(d == d)) return 0;
  const double s = std::round(std::clamp(d, -1.0, 1.0) * 2147483648.0);
  // +1.0 scales to 2147483648, one more than int32_t holds, while -1.0 fits exactly as INT32_MIN.
  return s >= 2147483647.0 ? INT32_MAX : static_cast<int32_t>(s);
}

struct measured_file {
  uint64_t periods = 0;
  unsigned width = 3; // bytes per measured sample
};

// Every sample of the file through the measuring sink, in 100 ms pieces.
measured_file measure_file(audio_source &src, qc_sink &q, const std::string &type) {
  measured_file m;
  m.width = src.bits() == 16 ? 2 : 3;
  rd::stream_info info;
  info.key = "file";
  info.name = type.c_str();
  info.channels = src.channels();
  info.bits = m.width == 2 ? 16 : 24;
  info.sample_rate = src.rate();
  info.sample_bytes = m.width;
  q.stream(info);
  // 44100 Hz gives pieces of 4410 periods. A rate below 10 would give 0, and an empty read would
  // pass for the end of the file.
  const size_t n = src.channels(), piece = std::max<size_t>(1, src.rate() / 10);
  std::vector<int32_t> ints(piece * n);
  std::vector<double> doubles(src.floating() ? piece * n : 0);
  std::vector<uint8_t> bytes;
  for (uint64_t index = 0;; ++index) {
    const size_t got = src.floating() ? src.read(doubles.data(), piece) : src.read(ints.data(), piece);
    if (got == 0) break;
    if (src.floating()) std::transform(doubles.begin(), doubles.begin() + got * n, ints.begin(), from_double);
    pack(ints.data(), got * n, m.width, bytes);
    rd::frame_record r;
    r.index = index;
    r.periods = static_cast<uint32_t>(got);
    // pack sizes the buffer to each piece, so a short last piece carries no stale samples. The
    // next pass overwrites these bytes.
    q.frame(r, std::span<const uint8_t>(bytes.data(), bytes.size()));
    m.periods += got;
  }
  return m;
}

} // namespace

std::string sound_file_type(const std::string &path) {
  const std::vector<uint8_t> b = first_bytes(path, 12);
  if (at(b, 0, "RIFF") && at(b, 8, "WAVE")) return "WAVE";
  if (at(b, 0, "RF64") && at(b, 8, "WAVE")) return "RF64";
  if (at(b, 0, "BW64") && at(b, 8, "WAVE")) return "BW64";
  if (at(b, 0, "FORM") && at(b, 8, "AIFF")) return "AIFF";
  if (at(b, 0, "FORM") && at(b, 8, "AIFC")) return "AIFF-C";
  if (at(b, 0, "caff")) return "CAF";
  if (at(b, 0, "fLaC")) return "FLAC";
  // The comparison is case-sensitive, which keeps Wave64's lower-case tag apart from RIFF.
  if (at(b, 0, "riff")) return "Wave64";
  return "";
}

int run_verify_sound_file(const read_args &a, const std::string &type) {
  for (const auto &[given, option] : {std::pair{a.channels.has_value(), "--channels"},
                                      std::pair{a.bits.has_value(), "--bits"}, std::pair{a.rate.has_value(), "--rate"},
                                      std::pair{!a.fps.empty(), "--fps"}, std::pair{a.stream.has_value(), "--stream"}})
    if (given)
      fail_argument(a.input + " is a " + type + " sound file, which says its own channels, width and rate: " + option +
                    " is for streams");
  std::unique_ptr<audio_source> src = open_sound_file(a.input);
  const std::optional<output_plan> report = plan_report(a.qc, src->identity(), src->name());
  const std::optional<output_plan> log = plan_loudness_log(a.qc, src->identity(), src->name());
  rd::sink none;
  qc_sink q(a.qc, none, a.qc.measuring());
  const measured_file m = measure_file(*src, q, type);
  const qc_result &r = q.finish();
  // v keeps a pointer to r, so r must outlive each use of v. 96000 periods at 48000 Hz give 2.0
  // seconds; a zero rate gives 0.0 instead of a division by zero.
  verified_sound v{a.input,
                   type,
                   src->rate(),
                   src->channels(),
                   src->floating() ? 0 : src->bits(),
                   m.width * 8,
                   m.periods,
                   src->rate() ? static_cast<double>(m.periods) / src->rate() : 0.0,
                   src->time_reference(),
                   short_input_text(*src, m.periods),
                   &r};
  // A note already set by short_input_text takes precedence over this one.
  if (v.note.empty() && (src->floating() || (src->bits() != 16 && src->bits() != 24)))
    v.note = "the samples are measured at 24 bits" + std::string(src->floating() ? ", clamped at full scale" : "");
  if (a.json)
    std::printf("%s\n", text_of(verify_sound_document(v), 2).c_str());
  else
    print_verified_sound(v);
  if (report) {
    rd::summary sum;
    sum.info_known = true;
    sum.sample_periods = m.periods;
    sum.seconds = v.seconds;
    sum.info.channels = v.channels;
    sum.info.sample_rate = v.rate;
    sum.info.bits = m.width * 8;
    // Stays empty, since no stream reader runs here to find violations; the measured results reach
    // the page through r.
    const std::vector<rd::violation> listed;
    write_report(*report,
                 {"verify", src->name(), type + " sound file",
                  std::to_string(v.channels) + " channels, " + std::to_string(v.rate) + " Hz", sum, listed, r});
  }
  if (log) write_loudness_log(*log, r, src->name());
  finish_report();
  return verdict_of(v).clean() ? exit_ok : exit_failure;
}

} // namespace kxpcm_tool
