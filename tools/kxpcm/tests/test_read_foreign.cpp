// verify, inspect and decode on anyone's streams: FFmpeg's containers
// judged by the formats' rules (this library's conventions as notes, and
// as violations under --strict), a stream's own header over its extension,
// every audio stream of a container, containers read through damage and
// from pipes and FIFOs. Skipped where ffmpeg or ffprobe is not on the PATH.
#include <sys/stat.h>

#include <cstdio>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "tool_runner.h"

namespace kxpcm_test {
namespace {

using bytes = std::vector<uint8_t>;
using json = nlohmann::json;

// The audio packets ffprobe reads from a file.
int64_t ffprobe_packets(const std::string &file) {
  const std::string out = capture_text(
      "ffprobe -v error -select_streams a:0 -count_packets -show_entries stream=nb_read_packets -of json '" + file +
      "'");
  const json j = json::parse(out, nullptr, false);
  if (j.is_discarded() || !j.contains("streams") || j["streams"].empty()) return -1;
  return std::stoll(j["streams"][0]["nb_read_packets"].get<std::string>());
}

std::set<std::string> keys(const json &o) {
  std::set<std::string> s;
  for (const auto &[k, v] : o.items()) s.insert(k);
  return s;
}

class Foreign : public tool_test {
protected:
  void SetUp() override {
    tool_test::SetUp();
    for (const char *p : {"ffmpeg", "ffprobe"})
      if (!have_program(p)) GTEST_SKIP() << p << " is not on the PATH";
  }
  // A tone of `seconds` made by FFmpeg into `file` with `options`.
  void ffmpeg(const std::string &file, const std::string &input, const std::string &options) {
    ASSERT_TRUE(
        run_command("ffmpeg -nostdin -v error -y -f lavfi -i '" + input + "' " + options + " '" + path(file) + "'"))
        << file;
  }
  void encode(const std::string &file, const std::vector<std::string> &options, const char *seconds = "0.5") {
    std::vector<std::string> args = {"encode", "--tone", seconds, "-o", path(file), "-q", "-y"};
    args.insert(args.end(), options.begin(), options.end());
    const run_result r = run_tool(args);
    ASSERT_EQ(r.status, 0) << r.err;
  }
};

// ------------------------------------------------- FFmpeg's containers

struct peer_case {
  const char *name, *file, *input, *options;
  unsigned channels, bits;
  std::set<std::string> notes;     // what --strict makes violations
  std::set<std::string> transport; // the transport's notes, violations under --strict
};
void PrintTo(const peer_case &c, std::ostream *os) { *os << c.name; }

const peer_case peer_cases[] = {
    // V 0 (valid, as AES3 has it), F counted on across packets, packets of
    // FFmpeg's own length.
    {"s302m_8ch_24bit_ts",
     "p.ts",
     "sine=f=440:d=1",
     "-af 'pan=7.1|c0=c0|c1=c0|c2=c0|c3=c0|c4=c0|c5=c0|c6=c0|c7=c0' -ar 48000 -c:a s302m -sample_fmt s32 -strict -2",
     8,
     24,
     {"cadence", "validity_bit", "framing_bit"},
     {}},
    // Frames of 360 sample periods at 24 bits, where kxpcm writes 5 ms.
    {"pcm_bluray_51_24bit_m2ts",
     "p.m2ts",
     "sine=f=440:d=1",
     "-af 'pan=5.1|c0=c0|c1=c0|c2=c0|c3=c0|c4=c0|c5=c0' -ar 48000 -c:a pcm_bluray -sample_fmt s32",
     6,
     24,
     {"payload_size"},
     {"arrival_stamps"}},
    {"pcm_bluray_muxrate_m2ts",
     "p.m2ts",
     "sine=f=440:d=1",
     "-ac 2 -ar 48000 -c:a pcm_bluray -muxrate 10000000",
     2,
     16,
     {},
     {}},
    // Every pack's LPCM header says 7 frames, pointer 4, whatever it holds.
    {"pcm_dvd_vob", "p.vob", "sine=f=440:d=1", "-ac 2 -ar 48000 -c:a pcm_dvd", 2, 16, {}, {"lpcm_header_unkept"}},
};

class ForeignPeers : public Foreign, public ::testing::WithParamInterface<peer_case> {};

TEST_P(ForeignPeers, CleanByTheRulesNotesUnderStrict) {
  const peer_case &c = GetParam();
  ffmpeg(c.file, c.input, c.options);
  const run_result v = run_tool({"verify", path(c.file), "--json"});
  ASSERT_EQ(v.status, 0) << v.out << v.err;
  const json j = verify_stream_json(v.out);
  EXPECT_EQ(j["violations"], 0);
  EXPECT_EQ(j["stream"]["channels"], c.channels);
  EXPECT_EQ(j["stream"]["bits"], c.bits);
  EXPECT_EQ(keys(j["notes_by_check"]), c.notes) << v.out;
  if (fs::path(c.file).extension() != ".vob") { // DVD LPCM packets are not frames
    EXPECT_GE(j["frames"].get<int64_t>(), ffprobe_packets(path(c.file))) << "every packet read";
  }
  if (c.notes.count("validity_bit") != 0) {
    EXPECT_EQ(j["validity"]["v1"], 0);
    EXPECT_EQ(j["validity"]["text"], "V 0 in every subframe: samples valid");
  }

  EXPECT_EQ(keys(j["transport"]["by_check"]), c.transport) << v.out;
  EXPECT_EQ(j["transport"]["violations"], 0) << v.out;

  const run_result s = run_tool({"verify", path(c.file), "--json", "--strict"});
  EXPECT_EQ(s.status, c.notes.empty() && c.transport.empty() ? 0 : 1) << s.out;
  const json js = verify_stream_json(s.out);
  EXPECT_EQ(keys(js["by_check"]), c.notes) << s.out;
  EXPECT_EQ(js["notes"], 0);
  EXPECT_EQ(keys(js["transport"]["by_check"]), c.transport) << s.out;
  EXPECT_EQ(js["transport"]["notes"], 0) << s.out;

  const run_result text = run_tool({"verify", path(c.file)});
  EXPECT_TRUE(contains(text.out, "\nclean\n")) << text.out;
  if (!c.notes.empty()) {
    EXPECT_TRUE(contains(text.out, "(--strict makes them violations)")) << text.out;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ForeignPeers, ::testing::ValuesIn(peer_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// --------------------------------------------- content over extension

TEST_F(Foreign, TheStreamHeaderChoosesTheFormat) {
  struct row {
    const char *made, *named;
    std::vector<std::string> encode;
    const char *format, *note;
  };
  const row rows[] = {
      {"a.hdmv", "a.302m", {"--channels", "6", "--bits", "24"}, "hdmv", "the stream header names HDMV"},
      {"a.dvd", "b.lpcm", {"--channels", "2"}, "dvd", "the stream header names DVD LPCM"},
      {"a.lpcm", "c.dvd", {"--channels", "2"}, "lpcm", "the stream header names Standard LPCM"},
      {"a.hdmv", "d.bin", {"--channels", "2"}, "hdmv", nullptr}, // no extension of a format: no note
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.named);
    encode(r.made, r.encode);
    write_file(path(r.named), read_file(path(r.made)));
    const run_result v = run_tool({"verify", path(r.named), "--json", "--strict"});
    EXPECT_EQ(v.status, 0) << v.out << v.err;
    const json j = verify_stream_json(v.out);
    EXPECT_EQ(j["format"], r.format);
    EXPECT_EQ(j["violations"], 0);
    if (r.note != nullptr) {
      ASSERT_TRUE(j.contains("format_note")) << v.out;
      EXPECT_TRUE(contains(j["format_note"], r.note)) << j["format_note"];
    } else {
      EXPECT_FALSE(j.contains("format_note"));
    }
    const run_result d = run_tool({"decode", path(r.named), "-o", path("x.wav"), "-q", "-y"});
    EXPECT_EQ(d.status, 0) << d.err;
  }
}

// ------------------------------------------------- several streams

TEST_F(Foreign, EveryAudioStreamOfAContainer) {
  encode("a.ts", {"--bits", "24"});
  encode("b.ts", {"--channels", "4"});
  ASSERT_TRUE(run_command("ffmpeg -nostdin -v error -y -i '" + path("a.ts") + "' -i '" + path("b.ts") +
                          "' -map 0:a -map 1:a -c copy '" + path("two.ts") + "'"));
  const run_result v = run_tool({"verify", path("two.ts"), "--json", "--strict"});
  ASSERT_EQ(v.status, 0) << v.out << v.err;
  const json doc = json::parse(v.out);
  EXPECT_EQ(doc["verdict"], "clean");
  const json &j = doc["streams"];
  ASSERT_TRUE(j.is_array()) << v.out;
  ASSERT_EQ(j.size(), 2u);
  EXPECT_EQ(j[0]["index"], 0);
  EXPECT_EQ(j[1]["index"], 1);
  EXPECT_NE(j[0]["id"], j[1]["id"]);
  EXPECT_EQ(j[0]["stream"]["bits"], 24);
  EXPECT_EQ(j[1]["stream"]["channels"], 4);
  for (const json &s : j) EXPECT_EQ(s["clean"], true);

  const run_result text = run_tool({"verify", path("two.ts")});
  EXPECT_TRUE(contains(text.out, "stream #0 (PID 0x")) << text.out;
  EXPECT_TRUE(contains(text.out, "stream #1 (PID 0x")) << text.out;

  // One stream by --stream; decode and inspect refuse to guess.
  const run_result one = run_tool({"verify", path("two.ts"), "--json", "--stream", "1"});
  ASSERT_EQ(one.status, 0) << one.err;
  EXPECT_EQ(verify_stream_json(one.out)["stream"]["channels"], 4);
  for (const char *command : {"decode", "inspect"}) {
    std::vector<std::string> args = {command, path("two.ts")};
    if (std::string(command) == "decode") args.insert(args.end(), {"-o", path("x.wav")});
    const run_result r = run_tool(args);
    EXPECT_EQ(r.status, 2) << command;
    EXPECT_TRUE(contains(r.err, "the container has 2 audio streams (stream #0 (PID 0x")) << r.err;
    EXPECT_TRUE(contains(r.err, "give --stream N")) << r.err;
  }
  EXPECT_FALSE(fs::exists(path("x.wav")));
  const run_result d = run_tool({"decode", path("two.ts"), "--stream", "1", "-o", path("x.wav"), "-q"});
  EXPECT_EQ(d.status, 0) << d.err;
  const run_result i = run_tool({"inspect", path("two.ts"), "--stream", "0", "--json"});
  EXPECT_EQ(i.status, 0) << i.err;
  EXPECT_EQ(json::parse(i.out)["index"], 0);
}

// A program stream names its streams only as their packs come: audio
// that starts seconds into a VOB, megabytes after its video, is read too.
TEST_F(Foreign, AProgramStreamsAudioThatStartsLate) {
  ASSERT_TRUE(run_command("ffmpeg -nostdin -v error -y -f lavfi -i 'testsrc=size=352x288:rate=25:duration=6,"
                          "noise=alls=100:allf=t' -itsoffset 4 -f lavfi -i sine=frequency=1000:sample_rate=48000:"
                          "duration=2 -map 0:v -map 1:a -c:v mpeg2video -b:v 8M -minrate 8M -maxrate 8M -bufsize 2M "
                          "-c:a pcm_dvd -f vob '" +
                          path("late.vob") + "'"));
  ASSERT_GT(fs::file_size(path("late.vob")), 2u << 20);
  const run_result v = run_tool({"verify", path("late.vob"), "--json", "-q"});
  ASSERT_EQ(v.status, 0) << v.out << v.err;
  const json j = verify_stream_json(v.out);
  EXPECT_EQ(j["format"], "dvd");
  EXPECT_EQ(j["sample_periods"], 96000) << v.out;
  EXPECT_NEAR(j["start_seconds"].get<double>(), 4.5, 0.1) << v.out;
}

// ------------------------------------------------- pipes and FIFOs

TEST_F(Foreign, ContainersThroughPipesAndFifos) {
  encode("a.ts", {}, "1");
  encode("a.m2ts", {"--channels", "6", "--bits", "24"}, "1");
  encode("a.vob", {"--channels", "2"}, "1");
  for (const char *name : {"a.ts", "a.m2ts", "a.vob"}) {
    SCOPED_TRACE(name);
    const std::string kind =
        fs::path(name).extension() == ".vob" ? "ps" : fs::path(name).extension().string().substr(1);
    const run_result file = run_tool({"verify", path(name), "--json", "--strict"});
    ASSERT_EQ(file.status, 0) << file.out << file.err;
    const json want = verify_stream_json(file.out);

    run_options piped;
    piped.stdin_file = path(name);
    const run_result p = run_tool({"verify", "-", "--container", kind, "--json", "--strict"}, piped);
    ASSERT_EQ(p.status, 0) << p.out << p.err;
    const json got = verify_stream_json(p.out);

    const std::string fifo = path("fifo");
    fs::remove(fifo);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::thread writer([&] {
      const bytes b = read_file(path(name));
      FILE *f = std::fopen(fifo.c_str(), "wb");
      if (f == nullptr) return;
      std::fwrite(b.data(), 1, b.size(), f);
      std::fclose(f);
    });
    const run_result q = run_tool({"verify", fifo, "--container", kind, "--json", "--strict"});
    writer.join();
    ASSERT_EQ(q.status, 0) << q.out << q.err;
    const json fifo_got = verify_stream_json(q.out);
    for (const char *k : {"frames", "sample_periods", "bytes", "violations"}) {
      EXPECT_EQ(got[k], want[k]) << k;
      EXPECT_EQ(fifo_got[k], want[k]) << k;
    }
    EXPECT_EQ(got["stream"], want["stream"]);
  }
}

// ------------------------------------------------- reading past damage

TEST_F(Foreign, ContainersReadPastDamage) {
  ffmpeg("p.m2ts", "sine=f=440:d=1", "-ac 2 -ar 48000 -c:a pcm_bluray");
  encode("a.ts", {}, "2");
  encode("b.ts", {}, "6");
  struct row {
    const char *name, *from;
    size_t at, length;
    uint8_t fill;
    bool stream_cut; // libavformat hands out the cut packet: the stream reader sees it too
  };
  const row rows[] = {
      // 4 bytes inside a packet's payload: FFmpeg hands out a shorter
      // packet; the frame it cuts is reported, the next one read.
      {"changed.m2ts", "p.m2ts", 192 * 50 + 4, 4, 0x47, true},
      // 64 KiB zeroed: no sync bytes; the demuxer resyncs after it,
      // dropping the PES it lost without a word: the transport has them.
      {"zeroed.ts", "a.ts", 100000, 65536, 0, false},
      // 1 MiB zeroed: past the demuxer's resync window.
      {"zeroed_mib.ts", "b.ts", 300000, 1 << 20, 0, false},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    bytes b = read_file(path(r.from));
    ASSERT_GT(b.size(), r.at + r.length);
    for (size_t k = 0; k < r.length; ++k) b[r.at + k] = r.fill != 0 ? static_cast<uint8_t>(r.fill + k) : 0;
    write_file(path(r.name), b);
    const int64_t packets = ffprobe_packets(path(r.name));
    const run_result v = run_tool({"verify", path(r.name), "--json", "--strict"});
    EXPECT_EQ(v.status, 1) << v.out << v.err;
    const json j = verify_stream_json(v.out); // a complete document
    EXPECT_EQ(j["verdict"], "failed");
    EXPECT_EQ(j["stopped"], false);
    EXPECT_GE(j["frames"].get<int64_t>(), packets) << "every packet ffprobe reads is read";
    bool cut = false;
    for (const json &l : j["listed"])
      cut = cut || (l["check"] == "container" ||
                    contains(l["reason"].get<std::string>(), "the container's packet ends inside the frame"));
    if (r.stream_cut) {
      EXPECT_TRUE(cut) << v.out;
    }
    // The transport has the damage where it is: a violation within a few
    // packets of it (the PES it cuts, the next packet of its PID), and
    // the rest of the file read on.
    bool at = false;
    for (const json &f : j["transport"]["findings"]) {
      const uint64_t first = f["first_offset"].get<uint64_t>(), near = 16 * 192;
      at = at || (f["violation"] == true && first + near >= r.at && first <= r.at + r.length + near);
    }
    EXPECT_TRUE(at) << v.out;
    EXPECT_EQ(j["transport"]["bytes"], b.size()) << v.out;
    const run_result i = run_tool({"inspect", path(r.name), "--json"});
    EXPECT_EQ(i.status, 0) << i.err;
    const json ij = json::parse(i.out);
    EXPECT_TRUE(ij.contains("summary"));
  }
}

// ------------------------------------------------- joined streams

// Streams joined by cat: the second header is a parameters violation at
// its byte, decode refuses the whole; nothing is written.
TEST_F(Foreign, JoinedStreamsAreViolationsAtTheirPlace) {
  struct row {
    const char *name;
    std::vector<std::string> first, second;
    const char *change; // in the reason
  };
  const row rows[] = {
      {"j.vob", {"--channels", "2"}, {"--channels", "6"}, "changes from 2 channels, 48000 Hz, 16 bits to 6 channels"},
      {"k.vob",
       {"--channels", "2"},
       {"--channels", "2", "--bits", "24", "--rate", "96000"},
       "to 2 channels, 96000 Hz, 24 bits"},
      {"j.lpcm", {"--channels", "2"}, {"--channels", "6", "--bits", "24"}, "a second LPCM stream header"},
      {"j.dvd", {"--channels", "2"}, {"--channels", "2"}, "a second LPCM stream header: streams joined, with the same"},
      {"j.hdmv",
       {"--channels", "2"},
       {"--channels", "8", "--rate", "96000"},
       "a second HDMV stream header: streams joined, the parameters change from 2 channels, 48000 Hz, 16 bits to 8 "
       "channels, 96000 Hz"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    const std::string ext = fs::path(r.name).extension().string();
    encode("1" + ext, r.first, "0.3");
    encode("2" + ext, r.second, "0.3");
    bytes b = read_file(path("1" + ext));
    const size_t at = b.size();
    const bytes second = read_file(path("2" + ext));
    b.insert(b.end(), second.begin(), second.end());
    write_file(path(r.name), b);
    const run_result v = run_tool({"verify", path(r.name), "--json", "--strict"});
    EXPECT_EQ(v.status, 1) << v.out << v.err;
    const json j = verify_stream_json(v.out);
    EXPECT_EQ(j["by_check"], json({{"parameters", 1}})) << v.out;
    ASSERT_FALSE(j["listed"].empty());
    EXPECT_TRUE(contains(j["listed"][0]["reason"], r.change)) << j["listed"][0];
    if (ext != ".vob") {
      EXPECT_EQ(j["listed"][0]["offset"], at);
    }
    const run_result d = run_tool({"decode", path(r.name), "-o", path("x.wav")});
    EXPECT_EQ(d.status, 1) << d.err;
    EXPECT_TRUE(contains(d.err, "streams joined or parameters changed")) << d.err;
    EXPECT_FALSE(fs::exists(path("x.wav")));

    // --split: a file for each run, each of its own parameters.
    const run_result split = run_tool({"decode", path(r.name), "-o", path("take.wav"), "--split", "-q", "-y"});
    ASSERT_EQ(split.status, 0) << split.err;
    EXPECT_FALSE(fs::exists(path("take.3.wav")));
    for (int k = 1; k <= 2; ++k) {
      SCOPED_TRACE(k);
      const std::string take = path("take." + std::to_string(k) + ".wav");
      const json p = json::parse(
          capture_text("ffprobe -v error -show_entries stream=channels,sample_rate,duration -of json '" + take + "'"),
          nullptr, false);
      ASSERT_FALSE(p.is_discarded());
      ASSERT_FALSE(p["streams"].empty()) << take;
      const std::vector<std::string> &made = k == 1 ? r.first : r.second;
      std::string channels = "2", rate = "48000";
      for (size_t i = 0; i + 1 < made.size(); ++i) {
        if (made[i] == "--channels") channels = made[i + 1];
        if (made[i] == "--rate") rate = made[i + 1];
      }
      EXPECT_EQ(p["streams"][0]["channels"], std::stoi(channels));
      EXPECT_EQ(p["streams"][0]["sample_rate"], rate);
      EXPECT_NEAR(std::stod(p["streams"][0]["duration"].get<std::string>()), 0.3, 0.02);
    }
  }
}

// ------------------------------------------------- reserved codes

// A reserved code in a DVD audio frame header is the stream's fault: a
// violation, exit 1, never the usage status.
TEST_F(Foreign, ReservedCodesAreViolations) {
  ffmpeg("p.vob", "sine=f=440:d=0.5", "-ac 2 -ar 48000 -c:a pcm_dvd");
  struct row {
    const char *name;
    uint8_t mask, set; // of the audio frame header's byte 1
    const char *reason;
  };
  const row rows[] = {
      {"q3.vob", 0x3F, 0xC0, "quantisation code 3, which is reserved"},
      {"f2.vob", 0xCF, 0x20, "sampling frequency code 2, which is reserved"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    bytes b = read_file(path("p.vob"));
    // Private stream 1 packets: the PES header, then substream 0xA0, the
    // frame count, the first access unit pointer and the audio frame
    // header.
    int changed = 0;
    for (size_t i = 0; i + 16 < b.size(); ++i)
      if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1 && b[i + 3] == 0xBD) {
        const size_t p = i + 9 + b[i + 8];
        if (p + 6 < b.size() && b[p] == 0xA0) {
          b[p + 5] = static_cast<uint8_t>((b[p + 5] & r.mask) | r.set);
          ++changed;
        }
      }
    ASSERT_GT(changed, 0);
    write_file(path(r.name), b);
    const run_result v = run_tool({"verify", path(r.name), "--json"});
    EXPECT_EQ(v.status, 1) << v.out << v.err;
    const json j = verify_stream_json(v.out);
    EXPECT_EQ(j["by_check"]["stream_header"], 1) << v.out;
    EXPECT_TRUE(contains(j["listed"][0]["reason"], r.reason)) << v.out;
    const run_result d = run_tool({"decode", path(r.name), "-o", path("x.wav")});
    EXPECT_EQ(d.status, 1) << d.err;
    EXPECT_FALSE(contains(d.err, "--help")) << d.err;
  }
  // A bare stream's own reserved width code: the same.
  encode("a.hdmv", {"--channels", "2"});
  bytes h = read_file(path("a.hdmv"));
  h[5] = static_cast<uint8_t>(h[5] | 0x18); // sample width code 3
  write_file(path("r.hdmv"), h);
  const run_result v = run_tool({"verify", path("r.hdmv")});
  EXPECT_EQ(v.status, 1) << v.out << v.err;
  EXPECT_TRUE(contains(v.out, "stream_header: sample width code 3 names no width")) << v.out;
}

// ------------------------------------------------- memory

// Memory follows the data: 1,000 bytes read as 65,535-channel 382M (a
// frame of 377 MB) stay within a small address space.
TEST_F(Foreign, MemoryFollowsTheData) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address space of a sanitizer build is not the program's";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  GTEST_SKIP() << "the address space of a sanitizer build is not the program's";
#endif
#endif
  write_file(path("m.382m"), bytes(1000, 0x55));
  // 1 (the stream ends inside its frame) when it ran; anything else when
  // the address space ran out.
  const std::string command = "ulimit -v 262144; '" + std::string(KXPCM_PATH) + "' verify '" + path("m.382m") +
                              "' --channels 65535 --bits 24 --rate 48000 --fps 25 -q; test $? -eq 1";
  EXPECT_TRUE(run_command(command));
}

// ------------------------------------------------- reports

// A report that cannot be written in full fails: exit 1 and a message,
// for a full disk and for a reader that closes the pipe early.
TEST_F(Foreign, ReportsThatCannotBeWrittenFail) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  encode("a.302m", {}, "2");
  const auto quoted = [](const std::string &t) { return std::string("'").append(t).append("'"); };
  const std::string tool = quoted(KXPCM_PATH);
  std::string file = quoted(path("a.302m"));
  struct row {
    const char *name;
    std::string command;
    const char *reason;
  };
  const row rows[] = {
      {"verify_full", tool + " verify " + file, "No space left on device"},
      {"verify_json_full", tool + " verify --json " + file, "No space left on device"},
      {"inspect_json_full", tool + " inspect --json " + file, "No space left on device"},
      {"profiles_full", tool + " profiles", "cannot write to standard output"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    const std::string err = path(std::string(r.name) + ".err");
    const std::string rc = path(std::string(r.name) + ".rc");
    ASSERT_TRUE(run_command("(" + r.command + " >/dev/full 2>'" + err + "'; echo $? >'" + rc + "')"));
    const bytes status = read_file(rc), message = read_file(err);
    EXPECT_EQ(std::string(status.begin(), status.end()), "1\n");
    EXPECT_TRUE(contains(std::string(message.begin(), message.end()), r.reason))
        << std::string(message.begin(), message.end());
  }
  // inspect | head -c 100: the pipe closes; EPIPE, not SIGPIPE. (2400
  // frame lines, more than a pipe holds.)
  encode("long.302m", {"--fps", "60"}, "40");
  file = quoted(path("long.302m"));
  const std::string err = path("pipe.err"), rc = path("pipe.rc");
  ASSERT_TRUE(run_command("(" + tool + " inspect " + file + " 2>'" + err + "'; echo $? >'" + rc +
                          "') | head -c 100 >/dev/null"));
  const bytes status = read_file(rc), message = read_file(err);
  EXPECT_EQ(std::string(status.begin(), status.end()), "1\n");
  EXPECT_TRUE(contains(std::string(message.begin(), message.end()), "cannot write the report to standard output"))
      << std::string(message.begin(), message.end());
}

// A file name that is not UTF-8: escaped in the JSON, its raw bytes beside.
TEST_F(Foreign, NamesThatAreNotUtf8) {
  encode("a.lpcm", {"--channels", "2"});
  const std::string name = "caf\xE9"
                           ".lpcm";
  fs::copy_file(path("a.lpcm"), path(name));
  for (const char *command : {"verify", "inspect"}) {
    SCOPED_TRACE(command);
    const run_result r = run_tool({command, path(name), "--json", "-q"});
    ASSERT_EQ(r.status, 0) << r.err;
    const json j = json::parse(r.out); // a valid document
    EXPECT_EQ(j["file"], path("caf") + "\\xE9.lpcm");
    json want = json::array();
    for (const char c : path(name)) want.push_back(static_cast<unsigned char>(c));
    EXPECT_EQ(j["file_bytes"], want);
  }
}

} // namespace
} // namespace kxpcm_test
