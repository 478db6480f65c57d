// check's command line: its options and help.
#pragma once

#include <CLI/CLI.hpp>

#include "encode/check.h"

namespace kxpcm_tool {

struct check_args {
  check_request request;
  bool json = false;
};

void add_check(CLI::App &app, check_args &c);

} // namespace kxpcm_tool
