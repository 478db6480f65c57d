/*
 * Joins a caller's policy to the planning and refusal steps of safe_file, and opens stream outputs
 * directly, with no temporary file.
 */
#include "files/output.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include "support/error.h"

namespace kxpcm_tool {

output_plan plan_output(const std::string &name, const output_policy &policy) {
  // The const char * option selects the overload that resolves the name, not this function again.
  output_plan plan = plan_output(name, policy.option);
  plan.overwrite = policy.overwrite;
  plan.no_wait = policy.no_wait;
  return plan;
}

void admit_output(const output_plan &plan, const output_policy &policy, const output_input &input) {
  // Comes before permit(), so that naming the input gets this refusal even without -y.
  refuse_input_as_output(plan, input.identity, input.name, input.same_name, policy.what);
  plan.permit(policy.replace_existing);
}

output_plan open_output(const std::string &name, const output_policy &policy, const output_input &input) {
  output_plan plan = plan_output(name, policy);
  admit_output(plan, policy, input);
  return plan;
}

int open_stream_output(const output_plan &plan) {
  if (plan.what == output_plan::kind::standard_output) return 1;
  // O_NONBLOCK makes a FIFO without a reader fail with ENXIO at once; it is cleared after the
  // open, so that writes wait for a slow reader.
  const int fd = ::open(plan.target.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0 && errno == ENXIO)
    fail(exit_failure, plan.name + ": no process reads from the FIFO; start the reader first");
  if (fd < 0) fail(exit_failure, plan.name + ": cannot open: " + std::strerror(errno));
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

} // namespace kxpcm_tool
