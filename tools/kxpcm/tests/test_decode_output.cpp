// decode writes files that every reader reads: WAVE with the channel mask
// of the layout (ffprobe's 5.1 and 7.1), --layout for the AES3 formats,
// RF64 only past 4 GiB (tests/slow), the 32-bit types refused where they
// could overflow, outputs that cannot seek checked before they are opened.
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>
#include <sndfile.h>

#include "tool_runner.h"

namespace kxpcm_test {
namespace {

using bytes = std::vector<uint8_t>;
using json = nlohmann::json;

class DecodeOutput : public tool_test {
protected:
  void encode(const std::string &file, const std::vector<std::string> &options) {
    std::vector<std::string> args = {"encode", "--tone", "0.2", "-o", path(file), "-q", "-y"};
    args.insert(args.end(), options.begin(), options.end());
    const run_result r = run_tool(args);
    ASSERT_EQ(r.status, 0) << r.err;
  }
  // What ffprobe says of a file's first stream.
  json probe(const std::string &file) {
    const json j = json::parse(
        capture_text("ffprobe -v error -show_entries stream=channels,channel_layout,duration -of json '" + file + "'"),
        nullptr, false);
    if (j.is_discarded() || !j.contains("streams") || j["streams"].empty()) return json();
    return j["streams"][0];
  }
};

TEST_F(DecodeOutput, ChannelMasksOfTheLayout) {
  if (!have_program("ffprobe")) GTEST_SKIP() << "ffprobe is not on the PATH";
  struct row {
    const char *file;
    std::vector<std::string> encode, decode;
    const char *layout; // as ffprobe names it
  };
  const row rows[] = {
      {"a.hdmv", {"--channels", "6", "--bits", "24"}, {}, "5.1"},
      {"b.hdmv", {"--channels", "8"}, {}, "7.1"},
      {"c.m2ts", {"--channels", "6"}, {}, "5.1"},
      {"d.302m", {"--channels", "6"}, {"--layout", "5.1"}, "5.1"},
      {"e.331m", {"--channels", "8"}, {"--layout", "7.1"}, "7.1"},
      {"f.382m",
       {"--channels", "4", "--bits", "24"},
       {"--channels", "4", "--bits", "24", "--rate", "48000", "--fps", "25", "--layout", "quad"},
       "quad"},
      {"g.302m", {"--channels", "2"}, {}, "stereo"},
      // One vocabulary: FFmpeg's names, the short forms, lists of labels.
      {"i.302m", {"--channels", "6"}, {"--layout", "5.1(side)"}, "5.1(side)"},
      {"j.302m", {"--channels", "6"}, {"--layout", "L,R,C,LFE,Ls,Rs"}, "5.1(side)"},
      {"k.302m", {"--channels", "2"}, {"--layout", "2.0"}, "stereo"},
      {"l.331m", {"--channels", "8"}, {"--layout", "FL,FR,FC,LFE,BL,BR,SL,SR"}, "7.1"},
      {"m.dvd", {"--channels", "4"}, {"--layout", "4.0"}, "4.0"},
      // HDMV: a --layout of the stream's speakers changes nothing; another
      // is written only under --layout-override.
      {"n.hdmv", {"--channels", "6"}, {"--layout", "5.1(side)"}, "5.1"},
      {"o.hdmv", {"--channels", "6"}, {"--layout", "6.0", "--layout-override"}, "6.0"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.file);
    encode(r.file, r.encode);
    std::vector<std::string> args = {"decode", path(r.file), "-o", path("x.wav"), "-q", "-y"};
    args.insert(args.end(), r.decode.begin(), r.decode.end());
    const run_result d = run_tool(args);
    ASSERT_EQ(d.status, 0) << d.err;
    EXPECT_EQ(probe(path("x.wav"))["channel_layout"], r.layout);
    const bytes b = read_file(path("x.wav"));
    ASSERT_GE(b.size(), 4u);
    EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "RIFF") << "a plain WAVE file under 4 GiB";
  }
  // AIFF and CAF: the channel layout chunk libsndfile writes for 5.1 (its
  // surround pair is the side pair to FFmpeg).
  encode("k.hdmv", {"--channels", "6"});
  for (const char *out : {"x.aiff", "x.caf"}) {
    SCOPED_TRACE(out);
    ASSERT_EQ(run_tool({"decode", path("k.hdmv"), "-o", path(out), "-q", "-y"}).status, 0);
    json p = probe(path(out));
    EXPECT_TRUE(p.contains("channel_layout") && p["channel_layout"].get<std::string>().rfind("5.1", 0) == 0) << p;
  }
  // 302M without --layout: no mask, as it carries no layout.
  encode("h.302m", {"--channels", "6"});
  ASSERT_EQ(run_tool({"decode", path("h.302m"), "-o", path("y.wav"), "-q"}).status, 0);
  const json unmasked = probe(path("y.wav"));
  EXPECT_EQ(unmasked["channels"], 6);
  EXPECT_TRUE(!unmasked.contains("channel_layout") || unmasked["channel_layout"] == "unknown") << unmasked;
}

// The bext chunk libsndfile reads back from a decoded file, if any.
std::optional<SF_BROADCAST_INFO> bext_of(const std::string &file) {
  SF_INFO info{};
  SNDFILE *f = sf_open(file.c_str(), SFM_READ, &info);
  if (f == nullptr) return std::nullopt;
  SF_BROADCAST_INFO b{};
  const bool has = sf_command(f, SFC_GET_BROADCAST_INFO, &b, sizeof b) == SF_TRUE;
  sf_close(f);
  return has ? std::optional<SF_BROADCAST_INFO>(b) : std::nullopt;
}

uint64_t time_reference(const SF_BROADCAST_INFO &b) {
  return uint64_t{b.time_reference_high} << 32 | b.time_reference_low;
}

// decode's bext chunk: the time reference of the stream's start in its
// container, read back by libsndfile and by FFmpeg, and given back by
// encode --time-offset input; none with --no-bext or in a type without it.
TEST_F(DecodeOutput, BextTimeReferenceOfTheStartRoundTrips) {
  if (!have_program("ffprobe")) GTEST_SKIP() << "ffprobe is not on the PATH";
  struct row {
    const char *stream, *fps, *time_offset; // time_offset null: a bare stream
    const char *output;
    std::vector<std::string> decode;
    double start; // seconds; < 0: no bext chunk
    uint32_t rate;
  };
  const std::vector<row> rows = {
      {"a.ts", "25", "10:00:00:00", "a.wav", {}, 36000, 48000},
      {"b.m2ts", "29.97", "01:00:00;00", "b.wav", {}, 107892 * 1001.0 / 30000, 48000},
      {"c.ts", "25", "10:00:00:00", "c.rf64", {}, 36000, 48000},
      {"d.302m", "25", nullptr, "d.wav", {}, 0, 48000},
      {"e.ts", "25", "10:00:00:00", "e.wav", {"--no-bext"}, -1, 48000},
      {"f.ts", "25", "10:00:00:00", "f.flac", {}, -1, 48000},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.output);
    std::vector<std::string> enc = {"--fps", r.fps};
    if (r.time_offset != nullptr) enc.insert(enc.end(), {"--time-offset", r.time_offset});
    encode(r.stream, enc);
    std::vector<std::string> args = {"decode", path(r.stream), "-o", path(r.output), "-q", "-y", "--json"};
    args.insert(args.end(), r.decode.begin(), r.decode.end());
    const run_result d = run_tool(args);
    ASSERT_EQ(d.status, 0) << d.err;
    const json doc = json::parse(d.out);
    const std::optional<SF_BROADCAST_INFO> b = bext_of(path(r.output));
    if (r.start < 0) {
      EXPECT_FALSE(b.has_value());
      EXPECT_TRUE(doc["bext_time_reference"].is_null()) << doc;
      continue;
    }
    ASSERT_TRUE(b.has_value());
    const uint64_t want = static_cast<uint64_t>(std::llround(r.start * r.rate));
    EXPECT_EQ(time_reference(*b), want);
    EXPECT_EQ(doc["bext_time_reference"], want);
    EXPECT_EQ(std::string(b->originator), "kxpcm");
    // BWF version 2; decode measures no loudness: its fields say not known.
    EXPECT_EQ(b->version, 2);
    for (int16_t field : {b->loudness_value, b->loudness_range, b->max_true_peak_level, b->max_momentary_loudness,
                          b->max_shortterm_loudness})
      EXPECT_EQ(field, 0x7FFF);
    EXPECT_TRUE(contains(b->coding_history, "A=PCM,F=48000,W=")) << b->coding_history;
    const std::string tag = capture_text("ffprobe -v error -show_entries format_tags=time_reference -of "
                                         "default=noprint_wrappers=1:nokey=1 '" +
                                         path(r.output) + "'");
    EXPECT_EQ(std::strtoull(tag.c_str(), nullptr, 10), want) << tag;
    // The start given back, within half a sample period of the stream's
    // (a bare stream has none to give back).
    if (r.time_offset == nullptr) continue;
    const run_result e = run_tool({"encode", path(r.output), "-o", path("back.ts"), "--fps", r.fps, "--time-offset",
                                   "input", "-q", "-y", "--json"});
    ASSERT_EQ(e.status, 0) << e.err;
    EXPECT_NEAR(json::parse(e.out)["settings"]["start_seconds"]["value"].get<double>(), r.start, 0.5 / r.rate + 1e-6);
    const run_result v = run_tool({"verify", path("back.ts"), "--json"});
    EXPECT_NEAR(verify_stream_json(v.out)["start_seconds"].get<double>(), r.start, 0.5 / r.rate + 1e-6) << v.out;
  }
  // --split: each take's time reference is where it begins (0.2 s takes,
  // the second at 96 kHz).
  encode("s1.hdmv", {"--channels", "2"});
  encode("s2.hdmv", {"--channels", "8", "--rate", "96000"});
  bytes joined = read_file(path("s1.hdmv"));
  for (const char *f : {"s2.hdmv", "s1.hdmv"}) {
    const bytes more = read_file(path(f));
    joined.insert(joined.end(), more.begin(), more.end());
  }
  write_file(path("joined.hdmv"), joined);
  ASSERT_EQ(run_tool({"decode", path("joined.hdmv"), "-o", path("take.wav"), "--split", "-q"}).status, 0);
  const std::vector<uint64_t> starts = {0, 19200, 19200};
  for (size_t k = 0; k < starts.size(); ++k) {
    const std::optional<SF_BROADCAST_INFO> b = bext_of(path("take." + std::to_string(k + 1) + ".wav"));
    ASSERT_TRUE(b.has_value()) << k;
    EXPECT_EQ(time_reference(*b), starts[k]) << "take " << k + 1;
  }
}

// decode --loudness: the figures verify gives, in BWF version 2's
// loudness fields (hundredths); refused where no bext chunk is written.
TEST_F(DecodeOutput, BextLoudnessOfTheMeasuredStream) {
  ASSERT_EQ(run_tool({"encode", "--tone", "4", "-o", path("l.ts"), "-q", "--fps", "25", "--time-offset", "01:00:00:00"})
                .status,
            0);
  ASSERT_EQ(run_tool({"decode", path("l.ts"), "-o", path("l.wav"), "-q", "-y", "--loudness"}).status, 0);
  const run_result v = run_tool({"verify", path("l.ts"), "--loudness", "--json"});
  const json l = verify_stream_json(v.out)["loudness"];
  const std::optional<SF_BROADCAST_INFO> b = bext_of(path("l.wav"));
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(time_reference(*b), 3600u * 48000);
  const auto hundredths = [](const json &x) { return static_cast<int16_t>(std::lround(x.get<double>() * 100)); };
  EXPECT_NEAR(b->loudness_value, hundredths(l["integrated_lufs"]), 1);
  EXPECT_NEAR(b->loudness_range, hundredths(l["range_lu"]), 1);
  EXPECT_NEAR(b->max_true_peak_level, hundredths(l["true_peak_dbtp"]), 1);
  EXPECT_NEAR(b->max_momentary_loudness, hundredths(l["max_momentary_lufs"]), 1);
  EXPECT_NEAR(b->max_shortterm_loudness, hundredths(l["max_short_term_lufs"]), 1);
  for (const std::vector<std::string> &extra : {std::vector<std::string>{"-o", path("l.flac")},
                                                {"-o", path("l2.wav"), "--no-bext"},
                                                {"-o", path("t.wav"), "--split"}}) {
    std::vector<std::string> args = {"decode", path("l.ts"), "-q", "-y", "--loudness"};
    args.insert(args.end(), extra.begin(), extra.end());
    const run_result r = run_tool(args);
    EXPECT_EQ(r.status, 2) << extra[1];
    EXPECT_TRUE(contains(r.err, "bext chunk")) << r.err;
  }
}

TEST_F(DecodeOutput, LayoutRefusals) {
  encode("a.hdmv", {"--channels", "6"});
  encode("a.302m", {"--channels", "6"});
  struct row {
    std::vector<std::string> args;
    const char *err;
  };
  const row rows[] = {
      {{"@a.hdmv", "--layout", "6.0"},
       "--layout 6.0 does not agree with the stream's own channel assignment, HDMV 3/2+LFE (L R C Ls Rs LFE); give "
       "a layout of its speakers, or --layout-override"},
      {{"@a.hdmv", "--layout", "7.1"}, "does not agree with the stream's own channel assignment"},
      {{"@a.302m", "--layout", "7.1"}, "--layout 7.1 has 8 channels, the stream 6"},
      {{"@a.302m", "--layout", "9.9"}, "bad --layout '9.9': give a layout (mono, stereo,"},
      {{"@a.302m", "--layout", "L,R,-,-,L,R"}, "channels 1 and 5 (L, L) are both FL; name each speaker once"},
      {{"@a.302m", "--layout", "L,R,C,LFE,Ls,Lss"}, "channels 5 and 6 (Ls, Lss) are both SL"},
      {{"@a.302m", "--layout", "L,R,C,LFE,-,-"}, "names every channel's speaker (no -)"},
  };
  for (const row &r : rows) {
    std::vector<std::string> args = {"decode"};
    for (const std::string &a : r.args) args.push_back(a[0] == '@' ? path(a.substr(1)) : a);
    args.insert(args.end(), {"-o", path("x.wav")});
    const run_result d = run_tool(args);
    EXPECT_EQ(d.status, 2) << d.err;
    EXPECT_TRUE(contains(d.err, r.err)) << d.err;
    EXPECT_FALSE(fs::exists(path("x.wav")));
  }
}

// A 4.5 GB stream (sparse: no disk is used) could decode past the 32-bit
// sizes of AIFF and AU: refused before anything is written.
TEST_F(DecodeOutput, ThirtyTwoBitTypesRefusedUpFront) {
  encode("a.302m", {"--bits", "24"});
  fs::copy_file(path("a.302m"), path("big.302m"));
  fs::resize_file(path("big.302m"), uint64_t{4500} << 20);
  for (const char *out : {"x.aiff", "x.au"}) {
    SCOPED_TRACE(out);
    const std::vector<std::string> before = entries();
    const run_result d = run_tool({"decode", path("big.302m"), "-o", path(out)});
    EXPECT_EQ(d.status, 1) << d.err;
    EXPECT_TRUE(contains(d.err, "could pass the 4 GiB")) << d.err;
    EXPECT_EQ(entries(), before);
  }
}

// FIFOs: checked before they are opened.
TEST_F(DecodeOutput, FifosCheckedBeforeOpening) {
  if (!have_program("ffprobe")) GTEST_SKIP() << "ffprobe is not on the PATH";
  encode("a.302m", {});
  const std::string flac = path("out.flac"), au = path("out.au"), wav = path("out.wav");
  ASSERT_EQ(::mkfifo(flac.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(au.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(wav.c_str(), 0600), 0);
  // A type whose header is completed at the end: refused at once, whether
  // a process reads or not.
  run_result r = run_tool({"decode", path("a.302m"), "-o", flac});
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_TRUE(contains(r.err, "cannot seek")) << r.err;
  // No process reads: refused, not waited on.
  r = run_tool({"decode", path("a.302m"), "-o", au});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_TRUE(contains(r.err, "no process reads from the FIFO")) << r.err;
  // With a reader: written in order, AU and WAV alike.
  for (const std::string &fifo : {au, wav}) {
    SCOPED_TRACE(fifo);
    bytes got;
    std::thread reader([&] {
      FILE *f = std::fopen(fifo.c_str(), "rb");
      if (f == nullptr) return;
      char buf[65536];
      for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) got.insert(got.end(), buf, buf + n);
      std::fclose(f);
    });
    // The reader opens first (opening a FIFO for reading waits for a
    // writer, so the tool is started until it finds the reader).
    for (int k = 0; k < 500; ++k) {
      r = run_tool({"decode", path("a.302m"), "-o", fifo, "-q"});
      if (r.status != 1 || !contains(r.err, "no process reads")) break;
      std::this_thread::yield();
    }
    reader.join();
    EXPECT_EQ(r.status, 0) << r.err;
    write_file(path("got" + fs::path(fifo).extension().string()), got);
    const json p = probe(path("got" + fs::path(fifo).extension().string()));
    EXPECT_EQ(p["channels"], 2);
  }
}

// decode -o -: the stream on standard output in a form that sox, FFmpeg and
// libsndfile read from a pipe, sample for sample what the file by name
// holds; nothing else goes to standard output.
class DecodeToStandardOutput : public DecodeOutput {
protected:
  // The samples of the file by name, as raw little-endian PCM of its width.
  std::string raw_by_name(const std::string &stream, const std::vector<std::string> &decode_options, int bits) {
    std::vector<std::string> args = {"decode", path(stream), "-o", path("ref.wav"), "-q", "-y"};
    args.insert(args.end(), decode_options.begin(), decode_options.end());
    const run_result d = run_tool(args);
    EXPECT_EQ(d.status, 0) << d.err;
    const sound s = read_sound_file(path("ref.wav"));
    std::vector<int32_t> values(s.samples.size());
    for (size_t i = 0; i < values.size(); ++i) values[i] = s.samples[i] >> (32 - bits);
    const std::vector<uint8_t> b = raw_bytes(values, bits, false);
    return std::string(b.begin(), b.end());
  }
  std::string piped(const std::string &stream, const std::string &options, const std::string &reader) {
    return capture_text("'" KXPCM_PATH "' decode '" + path(stream) + "' -o - -q " + options + " | " + reader);
  }
};

TEST_F(DecodeToStandardOutput, ReadBackSampleExactBySoxFfmpegAndLibsndfile) {
  if (!have_program("sox") || !have_program("ffmpeg")) GTEST_SKIP() << "sox or ffmpeg is not on the PATH";
  struct row {
    const char *stream;
    std::vector<std::string> encode, decode;
    int bits, channels;
  };
  const row rows[] = {
      {"a.302m", {"--channels", "2", "--bits", "16"}, {}, 16, 2},
      {"b.m2ts", {"--channels", "6", "--bits", "24"}, {}, 24, 6},
      {"c.331m", {"--channels", "8", "--bits", "24"}, {"--layout", "7.1"}, 24, 8},
      {"d.dvd", {"--channels", "2", "--bits", "20"}, {}, 24, 2},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.stream);
    encode(r.stream, r.encode);
    const std::string want = raw_by_name(r.stream, r.decode, r.bits);
    ASSERT_FALSE(want.empty());
    std::string opts;
    for (const std::string &o : r.decode) opts += o + " ";
    const std::string enc = r.bits == 16 ? "-e signed -b 16" : "-e signed -b 24";
    EXPECT_TRUE(piped(r.stream, opts, "sox -t wav - -t raw " + enc + " -") == want) << "sox";
    EXPECT_TRUE(piped(r.stream, opts,
                      std::string("ffmpeg -v error -f wav -i - -f ") + (r.bits == 16 ? "s16le" : "s24le") + " -") ==
                want)
        << "ffmpeg";
    EXPECT_TRUE(piped(r.stream, opts + "--type raw", "cat") == want) << "raw";
    EXPECT_TRUE(piped(r.stream, opts + "--type au", "sox -t au - -t raw -L " + enc + " -") == want) << "au";
    // The stream is all that goes to standard output: its header and the
    // samples.
    const std::string wav = piped(r.stream, opts, "cat");
    ASSERT_GT(wav.size(), want.size());
    EXPECT_EQ(wav.substr(wav.size() - want.size()), want);
    EXPECT_EQ(wav.size() - want.size(), r.channels > 2 || r.bits > 16 ? 68u : 44u);
    // libsndfile, reading the pipe itself.
    FILE *p = popen(("'" KXPCM_PATH "' decode '" + path(r.stream) + "' -o - -q " + opts).c_str(), "r");
    ASSERT_NE(p, nullptr);
    SF_INFO info{};
    SNDFILE *sf = sf_open_fd(fileno(p), SFM_READ, &info, SF_FALSE);
    ASSERT_NE(sf, nullptr) << sf_strerror(nullptr);
    EXPECT_EQ(info.channels, r.channels);
    std::vector<int> got(want.size() / (r.bits / 8));
    EXPECT_EQ(sf_read_int(sf, got.data(), static_cast<sf_count_t>(got.size())), static_cast<sf_count_t>(got.size()));
    sf_close(sf);
    pclose(p);
    std::vector<int32_t> values(got.size());
    for (size_t i = 0; i < got.size(); ++i) values[i] = got[i] >> (32 - r.bits);
    const std::vector<uint8_t> b = raw_bytes(values, r.bits, false);
    EXPECT_TRUE(std::string(b.begin(), b.end()) == want) << "libsndfile";
  }
  // The channel mask of the layout, as ffprobe reads it from the pipe.
  const json j =
      json::parse(capture_text("'" KXPCM_PATH "' decode '" + path("b.m2ts") +
                               "' -o - -q | ffprobe -v error -show_entries stream=channel_layout -of json -"),
                  nullptr, false);
  ASSERT_FALSE(j.is_discarded());
  EXPECT_EQ(j["streams"][0]["channel_layout"], "5.1");
}

TEST_F(DecodeToStandardOutput, TypesThatSeekAreRefusedOnAPipe) {
  encode("a.302m", {});
  const run_result r = run_tool({"decode", path("a.302m"), "-o", "-", "--type", "flac"}, [] {
    run_options o;
    o.stdout_pipe = true;
    return o;
  }());
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_TRUE(contains(r.err, "standard output: a pipe, FIFO or socket cannot seek")) << r.err;
  EXPECT_TRUE(r.out.empty());
  // Redirected to a file, standard output is a file: a WAVE file with its
  // sizes.
  const run_result f = run_tool({"decode", path("a.302m"), "-o", "-", "-q"});
  ASSERT_EQ(f.status, 0) << f.err;
  ASSERT_GT(f.out.size(), 12u);
  EXPECT_EQ(f.out.substr(0, 4), "RIFF");
  EXPECT_NE(f.out.substr(4, 4), std::string(4, '\xFF'));
}

} // namespace
} // namespace kxpcm_test
