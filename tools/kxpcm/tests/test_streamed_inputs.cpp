// Every sound file type encode reads, through every way in: by name, on
// standard input from the file (<), through a pipe from cat, through the
// pipes of sox's and FFmpeg's writers (which cannot go back to fill in
// their sizes), from a FIFO; at a length below every buffer the tool keeps
// and at one far past them (64 MiB of samples; 24 MiB under the
// sanitizers, still past the 16 MiB a header may take from a pipe, the
// 1 MiB blocks and the 64 KiB pieces read ahead). Each gives the stream
// the file gives by name, byte for byte, and the same report; memory stays
// that of a short input. An input cut short says both lengths; a read error
// is an error.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include <sndfile.h>

#include "tool_runner.h"

namespace kxpcm_test {
namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

constexpr uint32_t kRate = 48000;
constexpr unsigned kChannels = 2;

// A sound file type, how it is written, and how sox's and FFmpeg's writers
// write it to a pipe from raw samples of unknown length.
struct input_type {
  const char *name;
  const char *file;   // the file by name
  int sf_format;      // as libsndfile writes it (0: raw)
  int bits;           // 16 or 24 (integer), 32 (float)
  bool bext;          // a BWF time reference
  const char *sox;    // sox's output options to a pipe, or null where sox writes no such file
  const char *ffmpeg; // FFmpeg's output options to a pipe, or null
};

const input_type kTypes[] = {
    {"wav", "in.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24, 24, false, "-t wav", "-c:a pcm_s24le -f wav"},
    {"wav_float", "in.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 32, false, "-t wav", "-c:a pcm_f32le -f wav"},
    {"bwf", "in.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24, 24, true, nullptr,
     "-c:a pcm_s24le -write_bext 1 -metadata time_reference=172800000 -f wav"},
    {"rf64", "in.rf64", SF_FORMAT_RF64 | SF_FORMAT_PCM_24, 24, false, nullptr, "-c:a pcm_s24le -rf64 always -f wav"},
    {"w64", "in.w64", SF_FORMAT_W64 | SF_FORMAT_PCM_24, 24, false, "-t w64", "-c:a pcm_s24le -f w64"},
    {"aiff", "in.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_24, 24, false, "-t aiff", "-c:a pcm_s24be -f aiff"},
    {"aifc", "in.aifc", SF_FORMAT_AIFF | SF_FORMAT_PCM_16 | SF_ENDIAN_LITTLE, 16, false, "-t aifc",
     "-c:a pcm_s16le -f aiff"},
    {"caf", "in.caf", SF_FORMAT_CAF | SF_FORMAT_PCM_24, 24, false, "-t caf", "-c:a pcm_s24be -f caf"},
    {"flac", "in.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_24, 24, false, "-t flac", "-c:a flac -sample_fmt s32 -f flac"},
    {"raw", "in.pcm", 0, 24, false, "-t raw", "-f s24le"},
};

// The raw samples' options to sox and FFmpeg.
std::string sox_raw(const input_type &t) {
  return t.bits == 32 ? "-t raw -r 48000 -c 2 -e floating-point -b 32"
                      : "-t raw -r 48000 -c 2 -e signed -b " + std::to_string(t.bits);
}
std::string ffmpeg_raw(const input_type &t) {
  return std::string("-f ") + (t.bits == 32 ? "f32le" : t.bits == 16 ? "s16le" : "s24le") + " -ar 48000 -ac 2";
}

// Noise of `bits` bits (floats within +-0.9), little-endian, written a
// block at a time: the raw samples every file of the type is made from.
void write_raw_noise(const fs::path &p, uint64_t frames, int bits) {
  std::ofstream out(p, std::ios::binary);
  const size_t width = static_cast<size_t>(bits / 8);
  std::vector<uint8_t> block;
  uint64_t x = 0x9E3779B97F4A7C15ull;
  for (uint64_t done = 0; done < frames;) {
    const uint64_t n = std::min<uint64_t>(frames - done, 1u << 16);
    block.resize(static_cast<size_t>(n) * kChannels * width);
    for (size_t i = 0; i < block.size(); i += width) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      uint32_t v = static_cast<uint32_t>(x >> 20);
      if (bits == 32) {
        // Multiples of 2^-23, which sox's 32-bit integer samples carry exactly.
        const float f = static_cast<float>(static_cast<int32_t>(v) % 7549747) / 8388608.0f;
        std::memcpy(&v, &f, 4);
      }
      for (size_t k = 0; k < width; ++k) block[i + k] = static_cast<uint8_t>(v >> (8 * k));
    }
    out.write(reinterpret_cast<const char *>(block.data()), static_cast<std::streamsize>(block.size()));
    done += n;
  }
}

// The typed file from the raw samples, through libsndfile, a block at a
// time.
void write_typed(const input_type &t, const fs::path &raw, const fs::path &to) {
  SF_INFO in_info{};
  in_info.samplerate = kRate;
  in_info.channels = kChannels;
  in_info.format = SF_FORMAT_RAW | SF_ENDIAN_LITTLE |
                   (t.bits == 32   ? SF_FORMAT_FLOAT
                    : t.bits == 16 ? SF_FORMAT_PCM_16
                                   : SF_FORMAT_PCM_24);
  SNDFILE *in = sf_open(raw.c_str(), SFM_READ, &in_info);
  ASSERT_NE(in, nullptr) << sf_strerror(nullptr);
  SF_INFO out_info{};
  out_info.samplerate = kRate;
  out_info.channels = kChannels;
  out_info.format = t.sf_format;
  SNDFILE *out = sf_open(to.c_str(), SFM_WRITE, &out_info);
  ASSERT_NE(out, nullptr) << sf_strerror(nullptr);
  if (t.bext) {
    SF_BROADCAST_INFO b{};
    b.time_reference_low = 172800000;
    std::strcpy(b.description, "kxpcm test");
    EXPECT_EQ(sf_command(out, SFC_SET_BROADCAST_INFO, &b, sizeof b), SF_TRUE);
  }
  // Integers as integers (exact at every width), floats as floats.
  std::vector<int> ints(size_t{1} << 17);
  std::vector<float> floats(size_t{1} << 17);
  for (;;) {
    const sf_count_t n =
        t.bits == 32 ? sf_readf_float(in, floats.data(), 1 << 16) : sf_readf_int(in, ints.data(), 1 << 16);
    if (n <= 0) break;
    ASSERT_EQ(t.bits == 32 ? sf_writef_float(out, floats.data(), n) : sf_writef_int(out, ints.data(), n), n);
  }
  sf_close(in);
  sf_close(out);
}

// FNV-1a of a file, read a block at a time.
uint64_t hash_of(const fs::path &p) {
  std::ifstream in(p, std::ios::binary);
  std::vector<char> buf(size_t{1} << 20);
  uint64_t h = 0xcbf29ce484222325ull;
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    for (std::streamsize i = 0; i < in.gcount(); ++i)
      h = (h ^ static_cast<uint8_t>(buf[static_cast<size_t>(i)])) * 0x100000001b3ull;
  }
  return h;
}

// The report with the input's name and the speed taken out.
std::string report_of(const std::string &err, const std::vector<std::string> &names) {
  std::string s = err;
  // ", 123.4x real time"
  for (size_t end; (end = s.find("x real time")) != std::string::npos;) {
    size_t begin = end;
    while (begin > 0 && (std::isdigit(static_cast<unsigned char>(s[begin - 1])) != 0 || s[begin - 1] == '.')) --begin;
    if (begin >= 2 && s.compare(begin - 2, 2, ", ") == 0) begin -= 2;
    s.erase(begin, end + 11 - begin);
  }
  for (const std::string &n : names)
    for (size_t at; (at = s.find(n)) != std::string::npos;) s.replace(at, n.size(), "INPUT");
  return s;
}

// Writes `from` into the FIFO `fifo` once a reader has opened it (never
// waiting for one that does not come).
std::thread fifo_writer(const fs::path &from, const fs::path &fifo) {
  return std::thread([from, fifo] {
    int fd = -1;
    for (int k = 0; k < 20000 && fd < 0; ++k) {
      fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (fd < 0) return;
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    std::ifstream in(from, std::ios::binary);
    std::vector<char> buf(size_t{1} << 20);
    while (in) {
      in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
      const char *p = buf.data();
      for (std::streamsize left = in.gcount(); left > 0;) {
        const ssize_t n = ::write(fd, p, static_cast<size_t>(left));
        if (n <= 0) break;
        p += n;
        left -= n;
      }
    }
    ::close(fd);
  });
}

struct table_case {
  const input_type *type;
  bool large;
};
void PrintTo(const table_case &c, std::ostream *os) { *os << c.type->name << (c.large ? ", large" : ", short"); }

class StreamedInputs : public tool_test, public ::testing::WithParamInterface<table_case> {
protected:
  std::vector<std::string> encode_args(const std::string &input) const {
    std::vector<std::string> a = {"encode", input, "-o", path("out.lpcm"), "--format", "lpcm", "-y"};
    if (GetParam().type->sf_format == 0)
      a.insert(a.end(), {"--raw", "48000:2:" + std::to_string(GetParam().type->bits)});
    return a;
  }
};

TEST_P(StreamedInputs, EveryWayInGivesTheBytesByName) {
  const input_type &t = *GetParam().type;
  const uint64_t period = kChannels * static_cast<uint64_t>(t.bits / 8);
  // 1000 sample periods, or 64 MiB of samples (24 MiB sanitized) and an
  // odd number of periods more.
  const uint64_t frames = GetParam().large ? ((kSanitized ? 24u : 64u) << 20) / period + 4801 : 1000;
  const fs::path raw = dir / "samples.pcm";
  write_raw_noise(raw, frames, t.bits);
  const fs::path file = t.sf_format == 0 ? raw : dir / t.file;
  if (t.sf_format != 0) write_typed(t, raw, file);
  const std::vector<std::string> names = {file.string(), path("fifo"), "standard input"};

  const run_result by_name = run_tool(encode_args(file.string()));
  ASSERT_EQ(by_name.status, 0) << by_name.err;
  RecordProperty("by_name", std::to_string(fs::file_size(file)) + " bytes in, " +
                                std::to_string(fs::file_size(path("out.lpcm"))) + " bytes out, peak " +
                                std::to_string(by_name.max_rss_kb) + " kB");
  const uint64_t want = hash_of(path("out.lpcm"));
  const std::string want_report = report_of(by_name.err, names);

  struct way {
    const char *name;
    run_options options;
    bool fifo = false;
  };
  std::vector<way> ways;
  ways.push_back({"<", {}});
  ways.back().options.stdin_file = file.string();
  ways.push_back({"cat", {}});
  ways.back().options.stdin_command = "cat '" + file.string() + "'";
  if (t.sox != nullptr && have_program("sox")) {
    ways.push_back({"sox", {}});
    ways.back().options.stdin_command = "cat '" + raw.string() + "' | sox " + sox_raw(t) + " - " + t.sox + " -";
  }
  if (t.ffmpeg != nullptr && have_program("ffmpeg")) {
    ways.push_back({"ffmpeg", {}});
    ways.back().options.stdin_command =
        "ffmpeg -nostdin -v error " + ffmpeg_raw(t) + " -i '" + raw.string() + "' " + t.ffmpeg + " -";
  }
  ways.push_back({"fifo", {}, true});
  for (const way &w : ways) {
    SCOPED_TRACE(w.name);
    fs::remove(path("out.lpcm"));
    run_result r;
    if (w.fifo) {
      ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
      std::thread writer = fifo_writer(file, path("fifo"));
      r = run_tool(encode_args(path("fifo")));
      writer.join();
      fs::remove(path("fifo"));
    } else {
      r = run_tool(encode_args("-"), w.options);
    }
    ASSERT_EQ(r.status, 0) << r.err;
    // Each cell's sizes, in the test's XML report (--gtest_output=xml).
    RecordProperty(std::string("by_") + (w.name[0] == '<' ? "redirect" : w.name),
                   std::to_string(fs::file_size(file)) + " bytes in, " +
                       std::to_string(fs::file_size(path("out.lpcm"))) + " bytes out, peak " +
                       std::to_string(r.max_rss_kb) + " kB");
    EXPECT_EQ(hash_of(path("out.lpcm")), want) << "not the stream the file gives by name";
    EXPECT_EQ(report_of(r.err, names), want_report);
    // Memory is a short input's, however long the input.
    if (GetParam().large && !kSanitized) {
      EXPECT_LT(r.max_rss_kb, 120 * 1024) << "peak resident memory";
    }
  }
}

std::vector<table_case> table() {
  std::vector<table_case> cases;
  for (const input_type &t : kTypes)
    for (const bool large : {false, true}) cases.push_back({&t, large});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Table, StreamedInputs, ::testing::ValuesIn(table()), [](const auto &info) {
  return std::string(info.param.type->name) + (info.param.large ? "_large" : "_short");
});

class Streamed : public tool_test {};

// The README's own pipeline, as the issue found it: sox writing 20 s of WAV
// to a pipe, encoded whole (it kept 3.68 s, with exit status 0).
TEST_F(Streamed, TwentySecondsOfWavFromSoxAreWhole) {
  if (!have_program("sox")) GTEST_SKIP() << "sox is not on the PATH";
  ASSERT_TRUE(run_command("sox -n -r 48000 -c 2 -b 24 '" + path("master.wav") + "' synth 20 sine 440"));
  const run_result by_name = run_tool({"encode", path("master.wav"), "-o", path("n.302m"), "--fps", "25"});
  ASSERT_EQ(by_name.status, 0) << by_name.err;
  run_options o;
  o.stdin_command = "sox '" + path("master.wav") + "' -t wav -";
  const run_result piped = run_tool({"encode", "-", "-o", path("p.302m"), "--fps", "25"}, o);
  ASSERT_EQ(piped.status, 0) << piped.err;
  EXPECT_TRUE(contains(piped.err, "500 frames, 6722000 bytes, 20.000 s of audio")) << piped.err;
  EXPECT_EQ(fs::file_size(path("p.302m")), fs::file_size(path("n.302m")));
  EXPECT_EQ(read_file(path("p.302m")), read_file(path("n.302m")));
}

// A file cut short: what arrives is encoded, by name and through a pipe
// alike, and both lengths are said.
TEST_F(Streamed, ShortInputsSayBothLengths) {
  const int formats[] = {SF_FORMAT_WAV | SF_FORMAT_PCM_24, SF_FORMAT_RF64 | SF_FORMAT_PCM_24,
                         SF_FORMAT_W64 | SF_FORMAT_PCM_24, SF_FORMAT_AIFF | SF_FORMAT_PCM_24,
                         SF_FORMAT_CAF | SF_FORMAT_PCM_24, SF_FORMAT_FLAC | SF_FORMAT_PCM_24};
  const char *names[] = {"in.wav", "in.rf64", "in.w64", "in.aiff", "in.caf", "in.flac"};
  write_raw_noise(dir / "samples.pcm", 48000, 24);
  for (size_t k = 0; k < std::size(formats); ++k) {
    SCOPED_TRACE(names[k]);
    const input_type t = {"cut", names[k], formats[k], 24, false, nullptr, nullptr};
    write_typed(t, dir / "samples.pcm", dir / "full");
    std::vector<uint8_t> b = read_file(dir / "full");
    b.resize(b.size() * 3 / 5);
    write_file(path(names[k]), b);
    const std::vector<std::string> args = {"-o", path("o.lpcm"), "--format", "lpcm", "-y"};
    std::vector<std::string> named = {"encode", path(names[k])};
    named.insert(named.end(), args.begin(), args.end());
    const run_result by_name = run_tool(named);
    const std::vector<uint8_t> named_bytes =
        fs::exists(path("o.lpcm")) ? read_file(path("o.lpcm")) : std::vector<uint8_t>();
    fs::remove(path("o.lpcm"));
    std::vector<std::string> piped_args = {"encode", "-"};
    piped_args.insert(piped_args.end(), args.begin(), args.end());
    run_options o;
    o.stdin_command = "cat '" + path(names[k]) + "'";
    const run_result piped = run_tool(piped_args, o);
    EXPECT_EQ(piped.status, by_name.status) << piped.err;
    EXPECT_EQ(report_of(piped.err, {"standard input"}), report_of(by_name.err, {path(names[k])}));
    if (fs::exists(path("o.lpcm"))) {
      EXPECT_EQ(read_file(path("o.lpcm")), named_bytes);
    }
    ASSERT_EQ(by_name.status, 0) << by_name.err;
    EXPECT_TRUE(contains(by_name.err, "kxpcm: warning: " + path(names[k]) + ": the input ended after 0."))
        << by_name.err;
    EXPECT_TRUE(contains(by_name.err, " s; its header declares 1.000 s (")) << by_name.err;
  }
}

// A read error is an error (exit status 1), never the end of the input.
TEST_F(Streamed, ReadErrorsAreErrors) {
  for (const char *raw : {"", "48000:2:24"}) {
    SCOPED_TRACE(raw);
    run_options o;
    o.stdin_file = dir.string(); // a folder: reading it fails with EISDIR
    std::vector<std::string> args = {"encode", "-", "-o", path("o.lpcm"), "--format", "lpcm"};
    if (*raw != 0) args.insert(args.end(), {"--raw", raw});
    const run_result r = run_tool(args, o);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(contains(r.err, "standard input: cannot read: Is a directory")) << r.err;
    EXPECT_FALSE(fs::exists(path("o.lpcm")));
  }
}

// A character device is read as it comes, as the same bytes from a file.
TEST_F(Streamed, CharacterDevicesAreReadAsFiles) {
  write_file(path("zeros.pcm"), std::vector<uint8_t>(6 * 48000, 0));
  const run_result file =
      run_tool({"encode", path("zeros.pcm"), "--raw", "48000:2:24", "-o", path("f.lpcm"), "--format", "lpcm"});
  ASSERT_EQ(file.status, 0) << file.err;
  const run_result device = run_tool(
      {"encode", "/dev/zero", "--raw", "48000:2:24", "--duration", "1", "-o", path("d.lpcm"), "--format", "lpcm"});
  ASSERT_EQ(device.status, 0) << device.err;
  EXPECT_EQ(read_file(path("d.lpcm")), read_file(path("f.lpcm")));
}

} // namespace
} // namespace kxpcm_test
