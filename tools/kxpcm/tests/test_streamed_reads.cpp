// verify, inspect and decode of every container and bare format through
// every way in: by name, on standard input from the file (<), through a
// pipe from cat, from a FIFO; with no --container and no --format but
// where the content cannot tell (SMPTE 382M). Each way reads the whole
// stream and gives the report and the samples of the file by name, apart
// from the transport timing, which is read from a file a second time and
// is named as not checked from a pipe. The streams run past the 512 KiB
// the content is told from, libavformat's 64 KiB reads and its probe
// (1 MB in MPEG-TS and M2TS, 5 MB in a program stream).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>
#include <sndfile.h>

#include "tool_runner.h"

namespace kxpcm_test {
namespace {

using json = nlohmann::json;

struct read_case {
  const char *name;
  const char *file;
  std::vector<std::string> encode; // the options of its encode
  double seconds;
  std::vector<std::string> read; // what a pipe cannot tell
  const char *ffmpeg = nullptr;  // FFmpeg's output options, where FFmpeg makes it
};

void PrintTo(const read_case &c, std::ostream *os) { *os << c.name; }

const read_case kReads[] = {
    {"ts", "a.ts", {"--channels", "8", "--bits", "24"}, 8, {}},
    {"m2ts", "a.m2ts", {"--channels", "8", "--bits", "24"}, 8, {}},
    {"vob", "a.vob", {"--channels", "2", "--bits", "16"}, 30, {}},
    {"dvd", "a.dvd", {"--channels", "6", "--bits", "16"}, 8, {}},
    {"hdmv", "a.hdmv", {"--channels", "8", "--bits", "24"}, 8, {}},
    {"lpcm", "a.lpcm", {"--channels", "8", "--bits", "24"}, 8, {}},
    {"302m", "a.302m", {"--channels", "8", "--bits", "24"}, 8, {}},
    {"331m", "a.331m", {"--channels", "8", "--bits", "24"}, 2, {}},
    {"382m",
     "a.382m",
     {"--channels", "8", "--bits", "24"},
     8,
     {"--format", "382m", "--channels", "8", "--bits", "24", "--rate", "48000", "--fps", "25"}},
    {"short_302m", "b.302m", {}, 0.1, {}},
    {"ffmpeg_ts", "f.ts", {}, 20, {}, "-ac 2 -c:a s302m -strict -2"},
    {"ffmpeg_m2ts", "f.m2ts", {}, 20, {}, "-ac 6 -c:a pcm_bluray -sample_fmt s32"},
    {"ffmpeg_vob", "f.vob", {}, 30, {}, "-ac 2 -c:a pcm_dvd -f vob"},
};

// Writes `from` into the FIFO once a reader has opened it.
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

// A report without what names the input.
json comparable(json j) {
  const auto strip = [](json &o) {
    for (const char *k : {"file", "file_bytes", "tool", "version"}) o.erase(k);
  };
  if (j.is_array())
    for (json &o : j) strip(o);
  else
    strip(j);
  return j;
}

class StreamedReads : public tool_test, public ::testing::WithParamInterface<read_case> {
protected:
  // The command on the input as `way` gives it ("name", "<", "cat",
  // "fifo").
  run_result read(const std::string &way, std::vector<std::string> args) {
    const read_case &c = GetParam();
    const std::string file = path(c.file);
    std::vector<std::string> full = {args[0], way == "name" ? file : way == "fifo" ? path("fifo") : "-"};
    full.insert(full.end(), args.begin() + 1, args.end());
    full.insert(full.end(), c.read.begin(), c.read.end());
    run_options o;
    if (way == "<") o.stdin_file = file;
    if (way == "cat") o.stdin_command = "cat '" + file + "'";
    if (way != "fifo") return run_tool(full, o);
    fs::remove(path("fifo"));
    if (::mkfifo(path("fifo").c_str(), 0600) != 0) ADD_FAILURE() << "mkfifo";
    std::thread writer = fifo_writer(file, path("fifo"));
    const run_result r = run_tool(full);
    writer.join();
    fs::remove(path("fifo"));
    return r;
  }
};

TEST_P(StreamedReads, EveryWayInReadsTheWholeStream) {
  const read_case &c = GetParam();
  if (c.ffmpeg != nullptr) {
    if (!have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg is not on the PATH";
    ASSERT_TRUE(run_command("ffmpeg -nostdin -v error -y -f lavfi -i sine=f=440:d=" + std::to_string(c.seconds) +
                            ":r=48000 " + c.ffmpeg + " '" + path(c.file) + "'"));
  } else {
    std::vector<std::string> enc = {"encode", "--tone", std::to_string(c.seconds), "-o", path(c.file), "-q"};
    enc.insert(enc.end(), c.encode.begin(), c.encode.end());
    const run_result e = run_tool(enc);
    ASSERT_EQ(e.status, 0) << e.err;
  }
  const bool box = fs::path(c.file).extension() == ".ts" || fs::path(c.file).extension() == ".m2ts" ||
                   fs::path(c.file).extension() == ".vob";

  RecordProperty("input", std::to_string(fs::file_size(path(c.file))) + " bytes");
  const run_result v_name = read("name", {"verify", "--json"});
  ASSERT_EQ(v_name.status, 0) << v_name.out << v_name.err;
  const json want = json::parse(v_name.out);
  // A container's transport is checked in the one pass, whatever the way in.
  EXPECT_EQ(!want.value("transport", json()).is_null(), box) << v_name.out;
  const run_result i_name = read("name", {"inspect", "--json"});
  ASSERT_EQ(i_name.status, 0) << i_name.err;
  const json want_frames = json::parse(i_name.out);
  const run_result d_name = read("name", {"decode", "-o", path("name.wav"), "-q"});
  ASSERT_EQ(d_name.status, 0) << d_name.err;
  const sound want_sound = read_sound_file(path("name.wav"));
  ASSERT_GT(want_sound.samples.size(), 0u);
  EXPECT_EQ(want_sound.samples.size() / want_sound.channels,
            static_cast<size_t>(want["streams"][0].value("sample_periods", uint64_t{0})));

  for (const std::string way : {"<", "cat", "fifo"}) {
    SCOPED_TRACE(way);
    const run_result v = read(way, {"verify", "--json"});
    ASSERT_EQ(v.status, 0) << v.out << v.err;
    const json got = json::parse(v.out);
    EXPECT_EQ(comparable(got), comparable(want));
    const run_result i = read(way, {"inspect", "--json"});
    ASSERT_EQ(i.status, 0) << i.err;
    EXPECT_EQ(comparable(json::parse(i.out)), comparable(want_frames));
    fs::remove(path("piped.wav"));
    const run_result d = read(way, {"decode", "-o", path("piped.wav"), "-q"});
    ASSERT_EQ(d.status, 0) << d.err;
    const sound got_sound = read_sound_file(path("piped.wav"));
    EXPECT_EQ(got_sound.channels, want_sound.channels);
    EXPECT_EQ(got_sound.rate, want_sound.rate);
    EXPECT_TRUE(got_sound.samples == want_sound.samples) << "not the samples of the file by name";
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, StreamedReads, ::testing::ValuesIn(kReads),
                         [](const auto &info) { return std::string(info.param.name); });

// The extension is a hint the content overrides, with a note; --container
// and --format are asked for only where the content cannot tell, and then
// name the one to give.
class ContentOverName : public tool_test {};

TEST_F(ContentOverName, TheContentDecides) {
  for (const char *f : {"a.ts", "a.m2ts", "a.302m"})
    ASSERT_EQ(run_tool({"encode", "--tone", "0.2", "-o", path(f), "-q"}).status, 0);
  fs::copy_file(path("a.m2ts"), path("m2ts_named.ts"));
  fs::copy_file(path("a.ts"), path("ts_named.m2ts"));
  fs::copy_file(path("a.ts"), path("ts_no_extension"));
  fs::copy_file(path("a.302m"), path("bare_named.ts"));
  struct row {
    const char *file;
    const char *heading; // the report's first line, after the name
    const char *note;    // in the report, or null
  };
  const row rows[] = {
      {"m2ts_named.ts", ": HDMV in M2TS",
       "note: the content is M2TS (192-byte packets), where the extension .ts stands for MPEG-TS: read as M2TS"},
      {"ts_named.m2ts", ": SMPTE 302M in MPEG-TS",
       "note: the content is MPEG-TS (188-byte packets), where the extension .m2ts stands for M2TS: read as MPEG-TS"},
      {"ts_no_extension", ": SMPTE 302M in MPEG-TS", nullptr},
      {"bare_named.ts", ": SMPTE 302M\n",
       "note: the content is a bare SMPTE 302M (its frame headers), where the extension .ts stands for MPEG-TS: read "
       "as the bare stream"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.file);
    const run_result v = run_tool({"verify", path(r.file)});
    EXPECT_EQ(v.status, 0) << v.out << v.err;
    EXPECT_TRUE(contains(v.out, path(r.file) + r.heading)) << v.out;
    if (r.note != nullptr) {
      EXPECT_TRUE(contains(v.out, r.note)) << v.out;
    } else {
      EXPECT_FALSE(contains(v.out, "note: the content")) << v.out;
    }
  }
  // A --container that is not the content's: refused, naming the one to
  // give; MPEG-TS and M2TS, one demuxer's, are read as the packets say.
  run_result v = run_tool({"verify", path("a.ts"), "--container", "ps"});
  EXPECT_EQ(v.status, 1);
  EXPECT_TRUE(contains(v.err, "the content is MPEG-TS (188-byte packets): give --container ts")) << v.err;
  run_options o;
  o.stdin_file = path("a.m2ts");
  v = run_tool({"verify", "-", "--container", "ts"}, o);
  EXPECT_EQ(v.status, 0) << v.err;
  EXPECT_TRUE(contains(v.out, "standard input: HDMV in M2TS")) << v.out;
  EXPECT_TRUE(contains(v.out, "where --container ts was given: read as M2TS")) << v.out;
  // SMPTE 382M carries nothing: --format is asked for.
  ASSERT_EQ(run_tool({"encode", "--tone", "0.2", "-o", path("a.382m"), "-q", "--channels", "4"}).status, 0);
  o.stdin_file = path("a.382m");
  v = run_tool({"verify", "-"}, o);
  EXPECT_EQ(v.status, 2);
  EXPECT_TRUE(contains(v.err, "standard input: give --format (")) << v.err;
  EXPECT_TRUE(contains(v.err, "SMPTE 382M and headerless frames (--headerless) carry nothing to be told by")) << v.err;
}

// A read error is an error (exit status 1), never the end of the stream.
TEST_F(ContentOverName, ReadErrorsAreErrors) {
  run_options o;
  o.stdin_file = dir.string(); // a folder: reading it fails with EISDIR
  for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
           {"verify", "-"}, {"inspect", "-", "--format", "302m"}, {"decode", "-", "-o", path("x.wav")}}) {
    SCOPED_TRACE(args[0]);
    const run_result r = run_tool(args, o);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_TRUE(contains(r.err, "standard input: cannot read: Is a directory")) << r.err;
  }
  EXPECT_FALSE(fs::exists(path("x.wav")));
}

} // namespace
} // namespace kxpcm_test
