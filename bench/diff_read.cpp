// Differential run of the stream reader: every input named on the command
// line (files in the form the read fuzzer takes, such as its corpus: five
// bytes of options and pieces, then the stream) read as fuzz_read reads it,
// with everything the reader reports written to standard output, one
// record a line: the stream's parameters and where each came from, every
// frame (its fields and a hash of its samples), every violation and note,
// every channel status block, and the summary. Two builds of the reader that
// behave alike print the same text. (A build of the reader in another
// namespace compiles this file with -Dkxenc=THAT.)
//
//   kx_diff_read fuzz/corpus/read/* build/fuzz/corpus/read/* >read.log
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "read/reader.h"
#include "read_input.h"

namespace {

namespace rd = kxenc::read;

uint64_t fnv1a(const uint8_t *p, size_t n) {
  uint64_t h = 1469598103934665603ull;
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
  return h;
}

class printing_sink final : public rd::sink {
public:
  void stream(const rd::stream_info &i) override {
    std::printf(" stream %d %s \"%s\" %u ch (%s) %u bits (%s) %u Hz (%s) frc %d (%s) periods %u bytes %u header %u "
                "%016llx mute %u emph %u drc %u\n",
                i.pcm_type, i.key, i.name, i.channels, rd::source_name(i.channels_from), i.bits,
                rd::source_name(i.bits_from), i.sample_rate, rd::source_name(i.rate_from), i.frame_rate_code,
                rd::source_name(i.fps_from), i.frame_periods, i.sample_bytes, i.header_bytes,
                static_cast<unsigned long long>(fnv1a(i.header.data(), i.header.size())), i.mute, i.emphasis, i.drc);
  }
  void frame(const rd::frame_record &r, std::span<const uint8_t> s) override {
    std::printf(" frame %llu at %llu: %u bytes, header %u %02x%02x%02x%02x, %u of %u periods, slot %d, flags %s, %u "
                "violations, seq %d valid %d starts %u, samples %zu %016llx\n",
                static_cast<unsigned long long>(r.index), static_cast<unsigned long long>(r.offset), r.bytes,
                r.header_bytes, r.header[0], r.header[1], r.header[2], r.header[3], r.periods, r.expected_periods,
                r.cadence_slot, rd::flag_names(r.flags).c_str(), r.violations, r.sequence_count, r.channel_valid,
                r.block_starts, s.size(), static_cast<unsigned long long>(fnv1a(s.data(), s.size())));
  }
  void violation(const rd::violation &v) override { print("violation", v); }
  void note(const rd::violation &v) override { print("note", v); }
  void channel_status(const rd::channel_status &cs, int64_t frame) override {
    std::printf(" status at %lld: %016llx crc %02x %d pro %d pcm %d emph %s locked %d fs %u mode %s user %u word %u "
                "origin %s dest %s addr %u time %u rel %u\n",
                static_cast<long long>(frame), static_cast<unsigned long long>(fnv1a(cs.bytes.data(), cs.bytes.size())),
                cs.crc_computed, cs.crc_ok, cs.professional, cs.linear_pcm, cs.emphasis, cs.locked,
                cs.sampling_frequency, cs.channel_mode, cs.user_bits, cs.word_length, cs.origin.c_str(),
                cs.destination.c_str(), cs.local_address, cs.time_of_day, cs.reliability);
  }

private:
  static void print(const char *what, const rd::violation &v) {
    std::printf(" %s %s frame %lld at %llu x%u: %s\n", what, rd::check_name(v.kind), static_cast<long long>(v.frame),
                static_cast<unsigned long long>(v.offset), v.count, v.reason.c_str());
  }
};

// As fuzz_read takes its bytes (fuzz/read_input.h).
void read_one(const std::vector<uint8_t> &bytes) {
  const std::optional<kxfuzz::read_input> in = kxfuzz::read_input_of(bytes.data(), bytes.size());
  if (!in) return;
  const rd::options &o = in->options;
  std::printf(" options %d ch %u bits %u rate %u frc %d headerless %d strict %d packets %d piece %zu: \"%s\"\n",
              o.pcm_type, o.channels, o.bits, o.sample_rate, o.frame_rate_code, o.headerless, o.strict, in->packets,
              in->piece, rd::options_error(o).c_str());
  printing_sink sink;
  rd::reader r(o, sink);
  kxfuzz::feed(r, *in, [](size_t) {});
  const rd::summary &s = r.result();
  std::printf(" summary known %d bytes %llu frames %llu periods %llu seconds %.9g violations %llu stopped %d unread "
              "%llu notes %llu validity %llu %llu status %d\n",
              s.info_known, static_cast<unsigned long long>(s.bytes), static_cast<unsigned long long>(s.frames),
              static_cast<unsigned long long>(s.sample_periods), s.seconds,
              static_cast<unsigned long long>(s.violations), s.stopped, static_cast<unsigned long long>(s.unread_bytes),
              static_cast<unsigned long long>(s.notes), static_cast<unsigned long long>(s.validity[0]),
              static_cast<unsigned long long>(s.validity[1]), s.status.has_value());
  for (std::size_t k = 0; k < rd::kCheckCount; ++k)
    if (s.by_check[k] != 0 || s.notes_by_check[k] != 0)
      std::printf("  %s %llu %llu\n", rd::check_name(static_cast<rd::check>(k)),
                  static_cast<unsigned long long>(s.by_check[k]), static_cast<unsigned long long>(s.notes_by_check[k]));
}

} // namespace

int main(int argc, char **argv) {
  for (int k = 1; k < argc; ++k) {
    std::ifstream in(argv[k], std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The input by its place on the command line: two runs over the same
    // files in another folder print the same text.
    std::printf("input %d (%zu bytes)\n", k, bytes.size());
    read_one(bytes);
  }
  std::fprintf(stderr, "kx_diff_read: %d inputs\n", argc - 1);
  return 0;
}
