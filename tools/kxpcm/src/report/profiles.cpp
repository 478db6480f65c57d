/*
 * Prints the profile codes the caller has gathered, either as one JSON document or as aligned
 * text. Both forms walk the codes with a preset first, then those with a rule only, and end with
 * the families. Nothing about a rule is looked up here: each profile_info arrives filled in, and
 * its has_preset and has_rule say which of its fields are worth reading.
 */
#include "report/profiles.h"

#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "support/diagnostics.h"
#include "support/names.h"

namespace kxpcm_tool {
namespace {

// "a, b, c"
std::string list_of(const std::vector<std::string> &items) {
  std::string s;
  for (const std::string &i : items) s += (s.empty() ? "" : ", ") + i;
  return s;
}

std::string accepted_names(const profile_info &p) {
  std::vector<std::string> n;
  for (int32_t t : p.accepted) n.push_back(format_name(t));
  // An empty list has two readings: "none" is a rule that admits no format, "-" is a code with no
  // rule at all.
  return n.empty() ? std::string(p.has_rule ? "none" : "-") : list_of(n);
}

nlohmann::json profile_json(const profile_info &p) {
  nlohmann::json j = {{"code", p.code},
                      {"hex", hex_code(p.code)},
                      {"preset", p.has_preset},
                      {"rule", p.has_rule},
                      {"family", p.family}};
  // The preset's members are left out without a preset, since pcm_type then holds only base
  // defaults; a reader should test "preset" first.
  if (p.has_preset) {
    j["format"] = format_name(p.pcm_type);
    j["pcm_type"] = p.pcm_type;
    j["format_text"] = p.preset_text;
    j["bits"] = bits_of(p.bits_code);
    j["channels"] = p.channels;
  }
  if (p.has_rule) {
    nlohmann::json acc = nlohmann::json::array();
    for (int32_t t : p.accepted) acc.push_back(format_name(t));
    j["accepts"] = acc;
    j["rule_messages"] = p.messages;
  }
  return j;
}

} // namespace

void print_profiles(const std::vector<profile_info> &presets, const std::vector<profile_info> &rules_only, bool json) {
  if (json) {
    nlohmann::json out = tool_document("profiles");
    out["presets"] = nlohmann::json::array();
    for (const profile_info &p : presets) out["presets"].push_back(profile_json(p));
    out["rules_without_preset"] = nlohmann::json::array();
    for (const profile_info &p : rules_only) out["rules_without_preset"].push_back(profile_json(p));
    out["families"] = nlohmann::json::array();
    for (const family_entry &f : family_entries())
      out["families"].push_back({{"name", f.name}, {"code", f.code}, {"hex", hex_code(f.code)}});
    std::printf("%s\n", out.dump(2).c_str());
    return;
  }
  // The header's widths repeat those of the row format below; they must change together or the
  // columns drift apart.
  std::printf("%-9s %7s  %-6s %4s %8s  %-18s %s\n", "code", "decimal", "format", "bits", "channels", "family",
              "rule admits");
  for (const profile_info &p : presets)
    std::printf("%-9s %7d  %-6s %4d %8u  %-18s %s\n", hex_code(p.code).c_str(), p.code, format_name(p.pcm_type).c_str(),
                bits_of(p.bits_code), p.channels, p.family.c_str(), accepted_names(p).c_str());
  std::printf("%zu preset codes.\n", presets.size());
  if (!rules_only.empty()) {
    std::printf("\nCodes with a rule but no preset:\n");
    for (const profile_info &p : rules_only)
      std::printf("%-9s %7d  %-18s admits %s\n", hex_code(p.code).c_str(), p.code, p.family.c_str(),
                  accepted_names(p).c_str());
  }
  std::printf("\n%s", family_help().c_str());
}

} // namespace kxpcm_tool
