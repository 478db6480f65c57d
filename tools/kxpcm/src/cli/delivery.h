// encode's delivery options: the AES3 status of SMPTE 302M and 331M
// (--validity, --channel-status, --data-pair, --alignment-level) and the
// service of an MPEG-TS or M2TS (--service-name, --service-provider,
// --program-number, --pid, --pmt-pid, --language).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "encode/encode.h"

namespace CLI {
class App;
}

namespace kxpcm_tool {

struct delivery_args {
  std::optional<std::string> validity;
  std::string channel_status, alignment_level;
  std::vector<unsigned> data_pairs;
  std::optional<std::string> service_name, service_provider, language;
  std::optional<std::string> program_number, pid, pmt_pid;
};

void add_delivery_options(CLI::App *cmd, delivery_args &a);

// Into the request; throws a usage error.
void apply_delivery(const delivery_args &a, encode_request &rq);

} // namespace kxpcm_tool
