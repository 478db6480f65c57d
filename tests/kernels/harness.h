// One harness for every sample kernel of the project, as checkasm has: a
// registry of kernel families (the encoder's packing kernels, the reader's
// unpacking kernels, the tool's sample kernels), each run at every
// instruction set level (reference, portable, SSSE3, AVX2, AVX-512; a level
// the CPU lacks is a skipped test) against its plain reference kernel.
//
// The buffers are guarded in every build, not only under the sanitizers: an
// input ends against a page that may not be touched or lies at an offset
// from a 64-byte boundary; an output lies at an offset, filled beforehand,
// fenced ahead and behind by canaries and behind them by such a page. A
// kernel that reads past its input or writes past its output ends the test
// with a fault; one that writes beside its output changes a canary; one
// that leaves a byte unwritten shows the fill.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/cpu_level.h"

namespace kxkernels {

using kxenc::kernel_level;

// The levels every family runs at, the reference first.
inline constexpr kernel_level kLevels[] = {kernel_level::reference, kernel_level::scalar, kernel_level::ssse3,
                                           kernel_level::avx2, kernel_level::avx512};

std::string level_name(kernel_level level);

// The level below (reference for scalar and for reference itself). A
// family compares a kernel only at the lowest level that has it: a lookup
// that gives the same kernel as at the level below has nothing new.
kernel_level level_below(kernel_level level);

// A family: its kernels, all compared with their references at one level.
struct family {
  std::string name; // "encode_dvd", "read_302m", "tool_narrow"
  std::function<void(kernel_level)> check;
};

// The registry: the families of each part (kernels/encoder.cpp,
// kernels/reader.cpp, kernels/tool.cpp), in that order.
const std::vector<family> &families();
void add_encoder_families(std::vector<family> &out);
void add_reader_families(std::vector<family> &out);
void add_tool_families(std::vector<family> &out);

// ---------------------------------------------------------------------------
// Guarded memory
// ---------------------------------------------------------------------------

inline constexpr size_t kAgainstGuard = SIZE_MAX;
inline constexpr size_t kCanary = 64;
inline constexpr uint8_t kCanaryByte = 0xC3;

// The input's bytes at `offset` past a 64-byte boundary, or with
// kAgainstGuard ending right at a page that may not be touched. Valid until
// the next input is placed.
const uint8_t *place_input(std::span<const uint8_t> bytes, size_t offset);
// The input's bytes `offset` bytes after a page that may not be touched
// (a kernel that reads ahead of its input faults).
const uint8_t *place_input_after_guard(std::span<const uint8_t> bytes, size_t offset);

// Room for `bytes` of output at `offset` (mod 64) past a 64-byte boundary,
// filled with `fill`, `kCanary` canary bytes ahead and at least as many
// behind, then a page that may not be touched. Valid until the next output
// is placed.
uint8_t *place_output(size_t bytes, size_t offset, uint8_t fill);

// Whether the canaries around the last output placed are intact.
testing::AssertionResult fences_intact();

// ---------------------------------------------------------------------------
// Comparisons
// ---------------------------------------------------------------------------

// One run of a kernel from the input at `in` into the output at `out`; it
// returns what the kernel returns (0 where it returns nothing).
using run_fn = std::function<uint64_t(uint8_t *out, const uint8_t *in)>;

struct placement {
  size_t in_offset = 0; // or kAgainstGuard
  size_t out_offset = 0;
};

// The reference's output, over two fills that must come out alike (it
// leaves no byte unwritten); then the kernel's at every placement, over
// both fills, byte for byte and with the same result, its fences intact.
// The first difference is a fatal failure, traced with `what`.
void expect_as_reference(const std::string &what, std::span<const uint8_t> in, size_t out_bytes,
                         const run_fn &reference, const run_fn &kernel, std::span<const placement> at);

// A kernel that works in place: run over the input placed as an output at
// `offset` (or with kAgainstGuard ending right at the guard page, canaries
// only ahead), it must leave `want`.
void expect_in_place(const std::string &what, std::span<const uint8_t> in, const std::vector<uint8_t> &want,
                     size_t offset, const std::function<void(uint8_t *)> &kernel);

} // namespace kxkernels
