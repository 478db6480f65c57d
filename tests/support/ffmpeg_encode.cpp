/*
 * Runs the ffmpeg program through the shell, passing samples in and packets out through files in a
 * temporary directory. A failed run gives no value rather than a test failure, leaving the
 * decision to the caller.
 */
#include "ffmpeg_encode.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "kx_enc_pcm.h"

namespace kxtest {

namespace fs = std::filesystem;

bool have_ffmpeg() {
  // A function-local static, so the program is started on the first call only.
  static const bool found = std::system("ffmpeg -version >/dev/null 2>&1") == 0;
  return found;
}

std::optional<std::vector<uint8_t>> ffmpeg_encode(const std::vector<uint8_t> &input, uint32_t rate, unsigned channels,
                                                  int32_t bits, const std::string &codec,
                                                  const std::string &input_options, const std::string &output_options) {
  // The process id keeps parallel test processes apart; calls within one process share the
  // directory and must not overlap.
  const fs::path dir = fs::path(testing::TempDir()) / ("kx_ffmpeg_encode_" + std::to_string(getpid()));
  fs::create_directories(dir);
  const fs::path in = dir / "in.raw", out = dir / "out.bin";
  // The temporary stream closes at the end of this statement, so the file is complete before
  // ffmpeg reads it.
  std::ofstream(in, std::ios::binary)
      .write(reinterpret_cast<const char *>(input.data()), static_cast<std::streamsize>(input.size()));
  const std::string cmd = "ffmpeg -nostdin -v error -y -f " + std::string(bits == PCM_BITS_16 ? "s16le" : "s24le") +
                          " -ar " + std::to_string(rate) + " -ac " + std::to_string(channels) + " " + input_options +
                          " -i " + in.string() + " -map 0:a -c:a " + codec + " " + output_options + " -f data " +
                          out.string();
  std::optional<std::vector<uint8_t>> result;
  if (std::system(cmd.c_str()) == 0) {
    std::ifstream f(out, std::ios::binary);
    result = std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
  }
  fs::remove_all(dir);
  return result;
}

// perm must name each channel once, and input must hold whole periods. With perm {1, 0} and width
// 2, bytes 0..1 move to 2..3.
std::vector<uint8_t> permuted(const std::vector<uint8_t> &input, const std::vector<unsigned> &perm, unsigned width) {
  std::vector<uint8_t> out(input.size());
  const size_t period = perm.size() * width;
  for (size_t at = 0; at < input.size(); at += period)
    for (size_t p = 0; p < perm.size(); ++p) std::copy_n(&input[at + p * width], width, &out[at + perm[p] * width]);
  return out;
}

} // namespace kxtest
