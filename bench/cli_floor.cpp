// The floors of the whole-job benchmark (bench_cli.py): what any tool
// doing the job must at least spend.
//
//   kx_cli_floor io IN OUT BYTES      reads IN in 1 MiB blocks and writes
//                                     BYTES bytes into OUT (the I/O floor)
//   kx_cli_floor demux IN OUT BYTES   libavformat's probing read of the
//                                     container IN (format probe, then
//                                     avformat_find_stream_info, then
//                                     av_read_frame to the end, packets
//                                     dropped), then writes BYTES bytes
//                                     into OUT
//   kx_cli_floor lean FMT IN OUT BYTES  the lean demux floor: the same read
//                                     with the format FMT named (mpegts,
//                                     mpeg), no probe beyond the tables
//                                     that name the stream (probesize 32,
//                                     fpsprobesize 0, max_probe_packets 0,
//                                     no avformat_find_stream_info), then
//                                     writes BYTES bytes into OUT
//   kx_cli_floor publish IN OUT BYTES  the I/O floor published as kxpcm
//                                     publishes: the bytes go into a
//                                     temporary file beside OUT, which is
//                                     fsynced and renamed over OUT, and the
//                                     folder fsynced (OUT is replaced only
//                                     once it is complete)
//   kx_cli_floor list demux|lean [FMT] IN
//                                     prints what that read sees: each
//                                     stream's codec and every packet's
//                                     count, bytes and a hash of its data
//
// OUT '-' writes nothing. OUT is created or truncated and written in 1 MiB
// blocks with write(2), and closed; no fsync (on tmpfs it is a no-op).
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
}

namespace {

constexpr size_t kBlock = size_t{1} << 20;

int fail(const std::string &what) {
  std::fprintf(stderr, "kx_cli_floor: %s\n", what.c_str());
  return 1;
}

bool read_all(const char *path, std::vector<unsigned char> &buf) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ssize_t n = 0;
  do {
    n = ::read(fd, buf.data(), buf.size());
  } while (n > 0 || (n < 0 && errno == EINTR));
  ::close(fd);
  return n == 0;
}

bool write_bytes(const char *path, unsigned long long bytes, const std::vector<unsigned char> &buf) {
  if (std::strcmp(path, "-") == 0) return true;
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = true;
  while (ok && bytes > 0) {
    const size_t n = bytes < buf.size() ? static_cast<size_t>(bytes) : buf.size();
    const ssize_t w = ::write(fd, buf.data(), n);
    if (w < 0 && errno == EINTR) continue;
    ok = w > 0;
    if (ok) bytes -= static_cast<unsigned long long>(w);
  }
  return ::close(fd) == 0 && ok;
}

std::string folder_of(const std::string &path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Writes BYTES bytes into a temporary file beside PATH, makes it durable
// and renames it over PATH, then makes the rename durable.
bool publish_bytes(const char *path, unsigned long long bytes, const std::vector<unsigned char> &buf) {
  const std::string temp = std::string(path) + ".floor-tmp";
  if (!write_bytes(temp.c_str(), bytes, buf)) return false;
  const int fd = ::open(temp.c_str(), O_RDONLY | O_CLOEXEC);
  const bool synced = fd >= 0 && ::fsync(fd) == 0;
  if (fd >= 0) ::close(fd);
  if (!synced || ::rename(temp.c_str(), path) != 0) {
    ::unlink(temp.c_str());
    return false;
  }
  const int dir = ::open(folder_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return false;
  const bool ok = ::fsync(dir) == 0;
  ::close(dir);
  return ok;
}

// What one stream's packets add up to: their count, bytes and an FNV-1a
// hash of their data in order.
struct stream_sum {
  uint64_t packets = 0;
  uint64_t bytes = 0;
  uint64_t hash = 14695981039346656037ull;
};

// Opens IN for the probing read (lean false) or the lean one, with the
// format FMT (nullptr: probed). Returns nullptr on failure.
AVFormatContext *open_input(const char *path, const char *fmt_name, bool lean) {
  const AVInputFormat *fmt = nullptr;
  if (fmt_name != nullptr && (fmt = av_find_input_format(fmt_name)) == nullptr) return nullptr;
  AVDictionary *opts = nullptr;
  if (lean) {
    av_dict_set(&opts, "probesize", "32", 0);
    av_dict_set(&opts, "fpsprobesize", "0", 0);
    av_dict_set(&opts, "max_probe_packets", "0", 0);
  }
  AVFormatContext *ctx = nullptr;
  const int rc = avformat_open_input(&ctx, path, fmt, &opts);
  av_dict_free(&opts);
  if (rc < 0) return nullptr;
  if (!lean && avformat_find_stream_info(ctx, nullptr) < 0) avformat_close_input(&ctx);
  return ctx;
}

// Reads every packet; with SUMS, adds each to its stream's sum.
bool read_packets(AVFormatContext *ctx, std::vector<stream_sum> *sums) {
  AVPacket *pkt = av_packet_alloc();
  bool ok = pkt != nullptr;
  while (ok) {
    const int rc = av_read_frame(ctx, pkt);
    if (rc == AVERROR_EOF) break;
    if (rc < 0) ok = false;
    if (ok && sums != nullptr) {
      const auto index = static_cast<size_t>(pkt->stream_index);
      if (sums->size() <= index) sums->resize(index + 1);
      stream_sum &s = (*sums)[index];
      ++s.packets;
      s.bytes += static_cast<uint64_t>(pkt->size);
      for (int i = 0; i < pkt->size; ++i) s.hash = (s.hash ^ pkt->data[i]) * 1099511628211ull;
    }
    av_packet_unref(pkt);
  }
  av_packet_free(&pkt);
  return ok;
}

bool demux_all(const char *path, const char *fmt_name, bool lean) {
  AVFormatContext *ctx = open_input(path, fmt_name, lean);
  if (ctx == nullptr) return false;
  const bool ok = read_packets(ctx, nullptr);
  avformat_close_input(&ctx);
  return ok;
}

// The codec of each stream as the read names it (parameters that only a
// decoder would fill in may be 0 in the lean read) and its packets.
int list_streams(const char *path, const char *fmt_name, bool lean) {
  AVFormatContext *ctx = open_input(path, fmt_name, lean);
  if (ctx == nullptr) return fail(std::string("libavformat cannot read ") + path);
  std::vector<stream_sum> sums(ctx->nb_streams);
  const bool ok = read_packets(ctx, &sums);
  for (unsigned i = 0; i < ctx->nb_streams && i < sums.size(); ++i) {
    const AVCodecParameters *par = ctx->streams[i]->codecpar;
    std::printf("stream %u codec %s id 0x%x packets %" PRIu64 " bytes %" PRIu64 " hash %016" PRIx64 "\n", i,
                avcodec_get_name(par->codec_id), ctx->streams[i]->id, sums[i].packets, sums[i].bytes, sums[i].hash);
    std::printf("stream %u parameters: %d Hz, %d channels, %d bits\n", i, par->sample_rate, par->ch_layout.nb_channels,
                par->bits_per_coded_sample);
  }
  avformat_close_input(&ctx);
  return ok ? 0 : fail(std::string("libavformat cannot read ") + path + " to its end");
}

bool parse_bytes(const char *text, unsigned long long &bytes) {
  errno = 0;
  char *end = nullptr;
  bytes = std::strtoull(text, &end, 10);
  return errno == 0 && end != text && *end == '\0';
}

int usage() {
  return fail("usage: kx_cli_floor io|publish|demux IN OUT BYTES | lean FMT IN OUT BYTES | "
              "list demux IN | list lean FMT IN");
}

int run_list(int argc, char **argv) {
  const std::string how = argc > 2 ? argv[2] : "";
  if (how == "demux" && argc == 4) return list_streams(argv[3], nullptr, false);
  if (how == "lean" && argc == 5) return list_streams(argv[4], argv[3], true);
  return usage();
}

} // namespace

int main(int argc, char **argv) {
  if (argc < 2) return usage();
  const std::string mode = argv[1];
  av_log_set_level(AV_LOG_QUIET);
  if (mode == "list") return run_list(argc, argv);
  const bool lean = mode == "lean";
  const int first = lean ? 3 : 2; // IN's index
  if (argc != first + 3) return usage();
  const char *in = argv[first];
  const char *out = argv[first + 1];
  unsigned long long bytes = 0;
  if (!parse_bytes(argv[first + 2], bytes)) return fail(std::string("not a byte count: ") + argv[first + 2]);
  std::vector<unsigned char> buf(kBlock);
  if (mode == "io" || mode == "publish") {
    if (!read_all(in, buf)) return fail(std::string("cannot read ") + in);
  } else if (mode == "demux" || lean) {
    if (!demux_all(in, lean ? argv[2] : nullptr, lean)) return fail(std::string("libavformat cannot read ") + in);
  } else {
    return usage();
  }
  const bool written =
      mode == "publish" && std::strcmp(out, "-") != 0 ? publish_bytes(out, bytes, buf) : write_bytes(out, bytes, buf);
  if (!written) return fail(std::string("cannot write ") + out);
  return 0;
}
