/*
 * Renders one check_result either as a JSON document or as lines of text on standard output. Both
 * forms take their values from the same fields, and the JSON branch returns before the text lines,
 * so the two never mix.
 */
#include "report/check.h"

#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "support/diagnostics.h"
#include "support/names.h"

namespace kxpcm_tool {

void print_check(const check_result &r, bool json) {
  if (json) {
    nlohmann::json j = tool_document("check");
    // The preset pointer may be null, so it is tested before a string is built from it: null
    // becomes a JSON null here and "no preset" in the text form.
    j["profile"] = {
        {"code", r.profile}, {"hex", hex_code(r.profile)}, {"preset", r.preset ? nlohmann::json(r.preset) : nullptr}};
    j["settings"] = {{"format", format_name(r.settings.pcm_type)},
                     {"pcm_type", r.settings.pcm_type},
                     {"sample_rate", r.rate},
                     {"channels", r.settings.num_channels},
                     {"bits", bits_of(r.settings.bits_code)},
                     {"emphasis", r.settings.emphasis},
                     {"mute", r.settings.mute_flag},
                     {"text", r.described}};
    j["failed"] = r.failed;
    j["result"] = {{"code", r.code}, {"hex", hex_code(r.code)}, {"verdict", r.verdict}};
    j["acceptable"] = r.acceptable();
    add_messages(j);
    print_document(j, false);
    return;
  }
  // The temporary strings live until the printf call has ended, so their c_str() pointers stay
  // valid while it formats.
  std::printf("profile %s (%d): %s\n", hex_code(r.profile).c_str(), r.profile,
              r.preset ? (std::string("preset \"") + r.preset + "\"").c_str() : "no preset (base defaults)");
  std::printf("settings: %s, emphasis %d, mute %d\n", r.described.c_str(), r.settings.emphasis, r.settings.mute_flag);
  for (const std::string &m : r.failed) std::printf("failed: %s\n", m.c_str());
  std::printf("result: %s (%s)\n", hex_code(r.code).c_str(), r.verdict);
}

} // namespace kxpcm_tool
