/*
 * Lays test buffers in two static guarded arenas, runs kernels over them and compares what comes
 * out with a reference's bytes. Placing an output also records its position in one shared
 * variable, and the canary check reads that record, so the order is place, run, check. Arenas and
 * record are reused by each run without locking, so comparisons must run one at a time, and
 * results are copied out before the next placement.
 */
#include "harness.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "guarded.h"

namespace kxkernels {

namespace {

// Enough for the longest input and output of any family (1602 sample
// periods of 64 channels of 3 bytes) and their canaries.
constexpr size_t kArena = size_t{1} << 20;

kxpcm_test::guarded &input_arena() {
  static kxpcm_test::guarded a(kArena);
  return a;
}
kxpcm_test::guarded &output_arena() {
  static kxpcm_test::guarded a(kArena);
  return a;
}

// Where the last output was placed.
struct fence {
  uint8_t *at = nullptr;
  size_t bytes = 0;
} g_last;

// `p` moved back to `offset` (mod 64) past a 64-byte boundary, at least 64
// bytes back.
uint8_t *at_offset(uint8_t *p, size_t offset) { return p - 64 - reinterpret_cast<uintptr_t>(p) % 64 + offset % 64; }

} // namespace

std::string level_name(kernel_level level) {
  // A value past the end of the name table, such as the one that asks for the highest level, reads
  // as "best".
  const auto i = static_cast<size_t>(level);
  return i < std::size(kxenc::kKernelLevelNames) ? kxenc::kKernelLevelNames[i] : "best";
}

kernel_level level_below(kernel_level level) {
  // Relies on the levels being numbered consecutively from the reference upwards.
  return level == kernel_level::reference ? level : static_cast<kernel_level>(static_cast<int>(level) - 1);
}

const std::vector<family> &families() {
  static const std::vector<family> all = [] {
    std::vector<family> f;
    add_encoder_families(f);
    add_reader_families(f);
    add_tool_families(f);
    return f;
  }();
  return all;
}

const uint8_t *place_input(std::span<const uint8_t> bytes, size_t offset) {
  kxpcm_test::guarded &a = input_arena();
  // Aligning moves the start back by 1 to 127 bytes, which the 128 spare bytes cover.
  if (bytes.size() + 128 > a.size()) std::abort();
  uint8_t *p = a.end() - bytes.size();
  if (offset != kAgainstGuard) p = at_offset(p, offset);
  // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!bytes.empty()) std::memcpy(p, bytes.data(), bytes.size());
  return p;
}

const uint8_t *place_input_after_guard(std::span<const uint8_t> bytes, size_t offset) {
  kxpcm_test::guarded &a = input_arena();
  if (offset + bytes.size() > a.size()) std::abort();
  uint8_t *p = a.begin() + offset;
  if (!bytes.empty()) std::memcpy(p, bytes.data(), bytes.size());
  return p;
}

uint8_t *place_output(size_t bytes, size_t offset, uint8_t fill) {
  kxpcm_test::guarded &a = output_arena();
  if (bytes + 3 * kCanary + 64 > a.size()) std::abort();
  uint8_t *p = a.end() - bytes;
  // Aligning alone may move back by a single byte, so a canary's length is taken off first: 65 to
  // 191 bytes then lie behind the output, and with the canary ahead at most 255 of the 256 spare
  // bytes are used.
  if (offset != kAgainstGuard) p = at_offset(p - kCanary, offset);
  std::memset(p - kCanary, kCanaryByte, kCanary);
  std::memset(p, fill, bytes);
  // Fills up to the arena's end; against the guard the length is zero and the page alone stops an
  // overrun.
  std::memset(p + bytes, kCanaryByte, static_cast<size_t>(a.end() - (p + bytes)));
  g_last = {p, bytes};
  return p;
}

testing::AssertionResult fences_intact() {
  // Needs an earlier place_output, since the record starts out null.
  const auto canary = [](const uint8_t *from, const uint8_t *to) {
    return std::all_of(from, to, [](uint8_t b) { return b == kCanaryByte; });
  };
  if (!canary(g_last.at - kCanary, g_last.at)) return testing::AssertionFailure() << "written ahead of the output";
  if (!canary(g_last.at + g_last.bytes, output_arena().end()))
    return testing::AssertionFailure() << "written beyond the output";
  return testing::AssertionSuccess();
}

namespace {

struct output {
  std::vector<uint8_t> bytes;
  uint64_t result = 0;
  bool operator==(const output &) const = default;
};

output run(const run_fn &k, std::span<const uint8_t> in, size_t out_bytes, const placement &at, uint8_t fill) {
  const uint8_t *src = place_input(in, at.in_offset);
  uint8_t *dst = place_output(out_bytes, at.out_offset, fill);
  output o;
  o.result = k(dst, src);
  o.bytes.assign(dst, dst + out_bytes);
  return o;
}

} // namespace

void expect_as_reference(const std::string &what, std::span<const uint8_t> in, size_t out_bytes,
                         const run_fn &reference, const run_fn &kernel, std::span<const placement> at) {
  SCOPED_TRACE(what);
  const output want = run(reference, in, out_bytes, {}, 0xAA);
  ASSERT_TRUE(fences_intact()) << "the reference";
  // A byte the reference skips would be 0xAA in the first run and 0x55 in this one.
  ASSERT_EQ(run(reference, in, out_bytes, {}, 0x55), want) << "the reference leaves bytes unwritten";
  // A skipped byte can match the wanted value under one fill at most, so the other exposes it.
  for (const placement &p : at)
    for (uint8_t fill : {uint8_t{0x55}, uint8_t{0xAA}}) {
      const std::string where =
          "input at " +
          (p.in_offset == kAgainstGuard ? std::string("the guard") : "offset " + std::to_string(p.in_offset)) +
          ", output at offset " + std::to_string(p.out_offset) + ", fill " + std::to_string(fill);
      const output got = run(kernel, in, out_bytes, p, fill);
      ASSERT_TRUE(fences_intact()) << where;
      ASSERT_EQ(got.result, want.result) << where;
      ASSERT_EQ(got.bytes, want.bytes) << where;
    }
}

void expect_in_place(const std::string &what, std::span<const uint8_t> in, const std::vector<uint8_t> &want,
                     size_t offset, const std::function<void(uint8_t *)> &kernel) {
  // Uses the output arena, so the canaries also guard a buffer that is both source and
  // destination.
  uint8_t *buf = place_output(in.size(), offset, 0);
  if (!in.empty()) std::memcpy(buf, in.data(), in.size());
  kernel(buf);
  ASSERT_TRUE(fences_intact()) << what << ", in place";
  ASSERT_EQ(std::vector<uint8_t>(buf, buf + in.size()), want) << what << ", in place";
}

} // namespace kxkernels
