// Past 4 GiB through pipes, stored nowhere: an HDMV stream of 4.3 GB
// (1870 s of 8 channels of 24 bits at 96 kHz) decoded to standard output as
// a WAV stream whose sizes say nothing (FFmpeg's 0xFFFFFFFF), and that
// stream encoded again from standard input: the same stream, byte for byte,
// every sample past 4 GiB read. FFmpeg reads the WAV stream from the pipe
// to its end too. Slow: labelled "slow", run by the release preset only.
#include <cstdio>

#include "tool_runner.h"

namespace kxpcm_test {
namespace {

class LargeStreams : public tool_test {};

constexpr const char *kTone = " encode --tone 1870 -o - --format hdmv --channels 8 --bits 24 --rate 96000 -q";
constexpr uint64_t kAudioBytes = uint64_t{1870} * 96000 * 8 * 3; // 4,308,480,000

TEST_F(LargeStreams, PastFourGibibytesThroughPipes) {
  // One pass: the stream's hash taken off a FIFO as it goes by, the WAV
  // stream's bytes as FFmpeg reads them off another.
  const std::string tool = std::string("'") + KXPCM_PATH + "'";
  const bool ffmpeg = have_program("ffmpeg");
  const std::string script =
      "set -e; cd '" + dir.string() + "'; mkfifo stream.fifo wav.fifo; sha256sum < stream.fifo > direct.sha & " +
      (ffmpeg ? "ffmpeg -nostdin -v error -f wav -i wav.fifo -c copy -f s24le - | wc -c > ffmpeg.count & "
              : "cat wav.fifo > /dev/null & ") +
      tool + kTone + " | tee stream.fifo | " + tool + " decode - --format hdmv -o - 2>decode.err | tee wav.fifo | " +
      tool + " encode - -o - --format hdmv 2>encode.err | sha256sum > again.sha; wait";
  write_file(path("run.sh"), std::vector<uint8_t>(script.begin(), script.end()));
  ASSERT_TRUE(run_command("sh '" + path("run.sh") + "'"));
  const auto text = [&](const char *name) {
    const std::vector<uint8_t> b = read_file(path(name));
    return std::string(b.begin(), b.end());
  };
  EXPECT_EQ(text("again.sha"), text("direct.sha")) << "the stream encoded again from the WAV stream on the pipe";
  EXPECT_FALSE(text("direct.sha").empty());
  EXPECT_TRUE(contains(text("decode.err"), "the WAV stream passes 4 GiB")) << text("decode.err");
  const std::string encoded = text("encode.err");
  EXPECT_TRUE(contains(encoded, ": hdmv, 96000 Hz, 8 channels, 24 bits: 374000 frames, 4309976008 bytes, 1870.000 s"))
      << encoded;
  EXPECT_FALSE(contains(encoded, "warning")) << encoded;
  if (!ffmpeg) GTEST_SKIP() << "ffmpeg is not on the PATH";
  EXPECT_EQ(std::stoull(text("ffmpeg.count")), kAudioBytes) << "FFmpeg reads the WAV stream to its end";
}

} // namespace
} // namespace kxpcm_test
