// The one kernel harness (kernels/harness.h): every family of the registry
// (the encoder's, the reader's and the tool's kernels) at every level, a
// test each, named FAMILY_LEVEL; a level the CPU lacks is a skipped test.
// Each family compares its kernels with their references in guarded memory
// (kernels/encoder.cpp, kernels/reader.cpp, kernels/tool.cpp, which hold
// the families' own tests beside them).
#include <string>
#include <tuple>

#include <gtest/gtest.h>

#include "kernels/harness.h"

namespace kxkernels {
namespace {

class Kernels : public testing::TestWithParam<std::tuple<size_t, kernel_level>> {
protected:
  void SetUp() override {
    const kernel_level level = std::get<1>(GetParam());
    if (level > kxenc::cpu_kernel_level()) GTEST_SKIP() << "this CPU runs no " << level_name(level) << " kernels";
  }
};

TEST_P(Kernels, MatchTheirReferences) {
  const auto [index, level] = GetParam();
  families()[index].check(level);
}

std::vector<size_t> family_indices() {
  std::vector<size_t> v(families().size());
  for (size_t i = 0; i < v.size(); ++i) v[i] = i;
  return v;
}

INSTANTIATE_TEST_SUITE_P(Registry, Kernels,
                         testing::Combine(testing::ValuesIn(family_indices()), testing::ValuesIn(kLevels)),
                         [](const testing::TestParamInfo<std::tuple<size_t, kernel_level>> &i) {
                           return families()[std::get<0>(i.param)].name + "_" + level_name(std::get<1>(i.param));
                         });

} // namespace
} // namespace kxkernels
