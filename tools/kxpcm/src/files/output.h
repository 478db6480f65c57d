// One way to turn an output name into a planned output, for every command
// and the report: the plan (where the bytes go), the refusal of a name that
// is the input, and the permission to replace an existing file, by a
// policy that each caller states.
#pragma once

#include <string>

#include "files/safe_file.h"

namespace kxpcm_tool {

struct output_policy {
  const char *option = "-o";   // names the option in messages ("-o", "--index", "--report")
  const char *what = "output"; // the output's part, in the input refusal ("output", "index", "report")
  // -y: an existing file is replaced; `replace_existing` says whether it
  // may be now, `overwrite` whether one that appears while the output is
  // written may be at publication.
  bool replace_existing = false;
  bool overwrite = false;
  bool no_wait = false; // --no-wait: refuse a target another writer holds locked
};

// The input an output must not be.
struct output_input {
  const file_identity &identity;
  const std::string &name;
  bool same_name = false; // the output was given by the input's own name
};

// The plan alone, for outputs named before the input is opened (encode's
// output and index: their naming errors come first).
output_plan plan_output(const std::string &name, const output_policy &policy);
// Then, once the input is known: never the input, whatever -y says, and an
// existing file only as the policy permits.
void admit_output(const output_plan &plan, const output_policy &policy, const output_input &input);
// Both at once.
output_plan open_output(const std::string &name, const output_policy &policy, const output_input &input);

// A stream output's descriptor: standard output, or a FIFO or socket,
// opened only where a process reads it (a FIFO without one is a failure,
// not a wait). Throws tool_error.
int open_stream_output(const output_plan &plan);

} // namespace kxpcm_tool
