// Library information queries: the information function and its answers,
// byte for byte, and the empty last-error text.
#include <cstdint>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "fake_host.h"
#include "kx_enc_pcm.h"
#include "kx_version.h" // generated: the version the build defines

namespace {

TEST(Info, OnlyIdOneHandsOutTheInformationFunction) {
  const pcm_api_info_fn fn = pcmOutAudioGetAPIExt(PCM_API_INFO_FN);
  ASSERT_NE(fn, nullptr);
  EXPECT_EQ(pcmOutAudioGetAPIExt(PCM_API_INFO_FN), fn);
  for (int32_t id : {0, 2, 3, 4, 5, -1, INT32_MIN, INT32_MAX}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(pcmOutAudioGetAPIExt(id), nullptr);
  }
}

std::vector<uint8_t> bytes_of(const char *text) {
  return {text, text + std::strlen(text)}; // without the terminating zero
}

std::vector<uint8_t> bytes_of(int32_t value) {
  std::vector<uint8_t> b(sizeof value);
  std::memcpy(b.data(), &value, sizeof value);
  return b;
}

// Each answer fills exactly its own bytes of a buffer filled with 0xFF.
TEST(Info, AnswersAreExactlyTheirBytes) {
  const pcm_api_info_fn fn = pcmOutAudioGetAPIExt(PCM_API_INFO_FN);
  ASSERT_NE(fn, nullptr);
  const struct {
    int32_t id;
    std::vector<uint8_t> answer;
  } cases[] = {{PCM_API_INFO_ONE, bytes_of(int32_t{1})},
               {PCM_API_INFO_VERSION, bytes_of(KX_ENC_PCM_VERSION_TEXT)},
               {PCM_API_INFO_PLATFORM, bytes_of("KXPLATFORM_X64")}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.id);
    std::vector<uint8_t> buffer(32, 0xFF);
    EXPECT_EQ(fn(c.id, buffer.data()), 0);
    std::vector<uint8_t> expected = c.answer;
    expected.resize(buffer.size(), 0xFF);
    EXPECT_EQ(buffer, expected);
  }
}

TEST(Info, UnknownIdOrNullBufferWritesNothing) {
  const pcm_api_info_fn fn = pcmOutAudioGetAPIExt(PCM_API_INFO_FN);
  ASSERT_NE(fn, nullptr);
  for (int32_t id : {0, 1, 2, 6, -1, INT32_MIN, INT32_MAX}) {
    SCOPED_TRACE(id);
    std::vector<uint8_t> buffer(32, 0xFF);
    EXPECT_EQ(fn(id, buffer.data()), 1);
    EXPECT_EQ(buffer, std::vector<uint8_t>(32, 0xFF));
  }
  for (int32_t id : {PCM_API_INFO_ONE, PCM_API_INFO_VERSION, PCM_API_INFO_PLATFORM, 6}) EXPECT_EQ(fn(id, nullptr), 1);
}

// The library keeps no error text: the same empty text before and after a
// failed call.
TEST(Info, LastErrorTextStaysEmpty) {
  const char *before = pcmOutAudioGetLastErrString();
  ASSERT_NE(before, nullptr);
  EXPECT_STREQ(before, "");
  kxtest::fake_host host;
  EXPECT_EQ(pcmOutAudioChkSettings(host.lookup(), nullptr, 0, 48000, 0), PCM_CHECK_NO_SETTINGS);
  const pcm_a_settings bad = kxtest::make_settings(PCM_TYPE_AES3_302M, 3, PCM_BITS_16);
  EXPECT_EQ(pcmOutAudioNew(host.lookup(), &bad, 0, 3, 48000), nullptr);
  EXPECT_FALSE(host.errors().empty());
  EXPECT_EQ(pcmOutAudioGetLastErrString(), before);
  EXPECT_STREQ(pcmOutAudioGetLastErrString(), "");
}

} // namespace
