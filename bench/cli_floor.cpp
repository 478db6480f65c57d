// The floors of the whole-job benchmark (bench_cli.py): what any tool
// doing the job must at least spend.
//
//   kx_cli_floor io IN OUT BYTES     reads IN in 1 MiB blocks and writes
//                                    BYTES bytes into OUT (the I/O floor)
//   kx_cli_floor demux IN OUT BYTES  libavformat's own read loop over the
//                                    container IN (av_read_frame until the
//                                    end, packets dropped), then writes
//                                    BYTES bytes into OUT (the demux floor)
//
// OUT '-' writes nothing. The bytes written are zeros in 1 MiB blocks.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

namespace {

constexpr size_t kBlock = size_t{1} << 20;

int fail(const std::string &what) {
  std::fprintf(stderr, "kx_cli_floor: %s\n", what.c_str());
  return 1;
}

bool read_all(const char *path, std::vector<unsigned char> &buf) {
  std::FILE *f = std::fopen(path, "rb");
  if (f == nullptr) return false;
  while (std::fread(buf.data(), 1, buf.size(), f) == buf.size()) {
  }
  const bool ok = std::ferror(f) == 0;
  std::fclose(f);
  return ok;
}

bool demux_all(const char *path) {
  AVFormatContext *fmt = nullptr;
  if (avformat_open_input(&fmt, path, nullptr, nullptr) < 0) return false;
  AVPacket *pkt = av_packet_alloc();
  bool ok = pkt != nullptr;
  while (ok) {
    const int rc = av_read_frame(fmt, pkt);
    if (rc == AVERROR_EOF) break;
    if (rc < 0) ok = false;
    av_packet_unref(pkt);
  }
  av_packet_free(&pkt);
  avformat_close_input(&fmt);
  return ok;
}

bool write_bytes(const char *path, unsigned long long bytes, const std::vector<unsigned char> &buf) {
  if (std::strcmp(path, "-") == 0) return true;
  std::FILE *f = std::fopen(path, "wb");
  if (f == nullptr) return false;
  bool ok = true;
  while (ok && bytes > 0) {
    const size_t n = bytes < buf.size() ? static_cast<size_t>(bytes) : buf.size();
    ok = std::fwrite(buf.data(), 1, n, f) == n;
    bytes -= n;
  }
  return std::fclose(f) == 0 && ok;
}

} // namespace

int main(int argc, char **argv) {
  if (argc != 5) return fail("usage: kx_cli_floor io|demux IN OUT BYTES");
  const std::string mode = argv[1];
  errno = 0;
  char *end = nullptr;
  const unsigned long long bytes = std::strtoull(argv[4], &end, 10);
  if (errno != 0 || end == argv[4] || *end != '\0') return fail(std::string("not a byte count: ") + argv[4]);
  std::vector<unsigned char> buf(kBlock);
  if (mode == "io") {
    if (!read_all(argv[2], buf)) return fail(std::string("cannot read ") + argv[2]);
  } else if (mode == "demux") {
    av_log_set_level(AV_LOG_QUIET);
    if (!demux_all(argv[2])) return fail(std::string("libavformat cannot read ") + argv[2]);
  } else {
    return fail("mode io or demux, not " + mode);
  }
  std::fill(buf.begin(), buf.end(), 0);
  if (!write_bytes(argv[3], bytes, buf)) return fail(std::string("cannot write ") + argv[3]);
  return 0;
}
