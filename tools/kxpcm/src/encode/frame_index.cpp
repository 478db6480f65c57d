/*
 * Turns one row held by index_writer into a JSON object or a CSV line, writes it to the index file
 * and counts it.
 */
#include "encode/frame_index.h"

#include <cstdio>

#include <nlohmann/json.hpp>

#include "format/frame_tables.h"

namespace kxpcm_tool {

void index_writer::put(int64_t offset, uint32_t bytes, int64_t ticks, uint64_t padding) {
  if (json_) {
    nlohmann::json r = {{"offset", offset}, {"bytes", bytes}, {"ticks", ticks}, {"padding", padding}};
    if (offset < 0) r["offset"] = nullptr;
    if (ticks >= 0)
      r["seconds"] = static_cast<double>(ticks) / kxenc::kTicksPerSecond;
    else
      r["seconds"] = nullptr; // a stream header has no time
    // The comma goes before every row but the first, so the array never ends in one; finish() adds
    // the closing bracket.
    file_.write(std::string(rows_ == 0 ? "\n" : ",\n") + r.dump());
  } else {
    char line[128];
    char at[32] = "";
    if (offset >= 0) std::snprintf(at, sizeof at, "%lld", static_cast<long long>(offset));
    int n = 0;
    // With negative ticks the CSV row keeps all five columns: ticks prints as it is, seconds stays
    // empty, as offset does when it is negative.
    if (ticks >= 0)
      n = std::snprintf(line, sizeof line, "%s,%u,%lld,%.9f,%llu\n", at, bytes, static_cast<long long>(ticks),
                        static_cast<double>(ticks) / kxenc::kTicksPerSecond, static_cast<unsigned long long>(padding));
    else
      n = std::snprintf(line, sizeof line, "%s,%u,%lld,,%llu\n", at, bytes, static_cast<long long>(ticks),
                        static_cast<unsigned long long>(padding));
    file_.write(line, static_cast<size_t>(n));
  }
  ++rows_;
}

} // namespace kxpcm_tool
