// A decode past 4 GiB: the stream comes through a pipe from kxpcm encode
// (so that no 4 GiB input is stored), and the WAVE file comes out as RF64
// that ffprobe reads to its full duration. Slow (4.3 GB written): labelled
// "slow", run by the release preset only.
#include <cstdio>

#include <nlohmann/json.hpp>

#include "tool_runner.h"

namespace kxpcm_test {
namespace {

using json = nlohmann::json;

std::string capture(const std::string &command) {
  std::string out;
  FILE *p = popen((command + " 2>/dev/null").c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  pclose(p);
  return out;
}

class LargeDecode : public tool_test {};

TEST_F(LargeDecode, PastFourGibibytesIsRf64) {
  if (!have_program("ffprobe")) GTEST_SKIP() << "ffprobe is not on the PATH";
  // 8 channels of 24 bits at 96 kHz: 2,304,000 bytes a second, so 1870 s
  // make 4,308,480,000 bytes of audio, past 2^32.
  const std::string tool = KXPCM_PATH;
  const std::string wav = path("big.wav");
  ASSERT_TRUE(run_command("'" + tool +
                          "' encode --tone 1870 -o - --format hdmv --channels 8 --bits 24 --rate 96000 -q | '" + tool +
                          "' decode - --format hdmv -o '" + wav + "' -q"));
  const std::vector<uint8_t> head = [&] {
    std::vector<uint8_t> b(4);
    FILE *f = std::fopen(wav.c_str(), "rb");
    if (f != nullptr) {
      if (std::fread(b.data(), 1, b.size(), f) != b.size()) b.clear();
      std::fclose(f);
    }
    return b;
  }();
  EXPECT_EQ(std::string(head.begin(), head.end()), "RF64");
  EXPECT_GT(fs::file_size(wav), uint64_t{1} << 32);
  const json j = json::parse(
      capture("ffprobe -v error -show_entries stream=duration,channels,channel_layout -of json '" + wav + "'"), nullptr,
      false);
  ASSERT_FALSE(j.is_discarded());
  ASSERT_FALSE(j["streams"].empty());
  EXPECT_EQ(j["streams"][0]["channels"], 8);
  EXPECT_EQ(j["streams"][0]["channel_layout"], "7.1");
  EXPECT_DOUBLE_EQ(std::stod(j["streams"][0]["duration"].get<std::string>()), 1870.0);
  fs::remove(wav);
}

} // namespace
} // namespace kxpcm_test
