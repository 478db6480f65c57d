// encode's command line: its options and help, and the request they make.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "cli/delivery.h"
#include "cli/options.h"
#include "encode/encode.h"

namespace kxpcm_tool {

struct encode_args {
  stream_options stream;
  std::vector<std::string> inputs, tones;
  std::string lineup;
  std::optional<std::string> align_data;
  std::string output, raw, index, channel_map, channel_order, dither, container, time_offset;
  std::optional<double> duration;
  bool quiet = false, overwrite = false, no_overwrite = false, pad_channels = false, resample = false;
  std::string dvd_grouping; // --dvd-grouping periods|fours
  std::optional<double> mux_delay;
  std::optional<int64_t> mux_rate;
  bool no_wait = false, force_pcm = false;
  bool json = false;
  delivery_args delivery;
};

void add_encode(CLI::App &app, encode_args &a);

// The request of the options, each parsed and the combinations checked;
// throws a usage error. `output_given`: -o was on the command line.
encode_request encode_request_of(const encode_args &a, bool output_given);

} // namespace kxpcm_tool
