// kxpcm: encodes audio into DVD, HDMV and Standard LPCM and the SMPTE 302M,
// 331M and 382M AES3 formats with the kx_enc_pcm library, reads and checks
// such streams, judges settings against profiles, lists the profiles and
// shows the library's version: the command line parsed into a request,
// the request run, its result rendered, the exit status returned.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "cli/app.h"
#include "demo.h"
#include "encode/check.h"
#include "encode/encode.h"
#include "encode/library_info.h"
#include "encode/profiles.h"
#include "files/safe_file.h"
#include "read/commands.h"
#include "report/check.h"
#include "report/encode_summary.h"
#include "report/info.h"
#include "report/profiles.h"
#include "report/targets.h"
#include "support/activity.h"
#include "support/diagnostics.h"
#include "support/error.h"

namespace kxpcm_tool {
namespace {

int encode_command(const command_line &cl) {
  const encode_args &a = cl.encode;
  // --json: the notes and warnings go into the document, which goes to
  // standard error where standard output carries the stream.
  if (a.json) keep_messages(a.output != "-");
  const encode_result r = run_encode(encode_request_of(a, cl.given("--output")));
  if (a.json)
    print_document(encode_document(a.output, r), a.output == "-");
  else if (!quiet())
    print_encode_summary(a.output, r);
  return exit_ok;
}

int check_command(const command_line &cl) {
  if (cl.check.json) keep_messages(true);
  const check_result r = judge_settings(cl.check.request);
  print_check(r, cl.check.json);
  return r.acceptable() ? exit_ok : exit_usage;
}

int info_command() {
  const library_versions v = ask_versions();
  if (v.library.empty() || v.platform.empty())
    fail(exit_failure, "the library did not answer the version or platform query");
  print_info(v);
  return exit_ok;
}

int run_command(const command_line &cl) {
  const std::string name = cl.command();
  // -q, once for the command: the diagnostics channel drops its notes.
  if (name == "encode") set_quiet(cl.encode.quiet);
  if (name == "verify") set_quiet(cl.verify.quiet);
  if (name == "inspect") set_quiet(cl.inspect.quiet);
  if (name == "decode") set_quiet(cl.decode.quiet);
  if (name == "encode") return encode_command(cl);
  if (name == "check") return check_command(cl);
  if (name == "verify") return run_verify(reading(cl.verify));
  if (name == "inspect") return run_inspect(reading(cl.inspect));
  if (name == "decode") {
    // --json: the notes go into the document (on standard error where
    // the stream goes to standard output).
    if (cl.decode.args.json) keep_messages(cl.decode.args.output != "-");
    return run_decode(reading(cl.decode));
  }
  if (name == "profiles") {
    print_profiles(preset_profiles(), rule_only_profiles(), cl.profiles_json);
    return exit_ok;
  }
  if (name == "targets") {
    print_targets(cl.targets_json);
    return exit_ok;
  }
  if (name == "info") return info_command();
  if (name == "demo") return run_demo();
  return exit_usage;
}

int run(int argc, char **argv) {
  command_line cl;
  if (const std::optional<int> status = cl.parse(argc, argv)) return *status;
  try {
    return run_command(cl);
  } catch (const tool_error &e) {
    if (e.about_arguments()) return cl.usage_error(e.what());
    std::fprintf(stderr, "kxpcm: error: %s\n", e.what());
    return e.status();
  } catch (const std::bad_alloc &) {
    // Said as what it is; the temporary files went with the unwinding.
    std::fprintf(stderr, "kxpcm: error: out of memory while %s%s\n", activity::failed()[0] ? "" : "running kxpcm ",
                 activity::failed()[0] ? activity::failed() : cl.command().c_str());
    return exit_failure;
  } catch (const std::exception &e) {
    std::fprintf(stderr, "kxpcm: error: %s\n", e.what());
    return exit_failure;
  }
}

} // namespace
} // namespace kxpcm_tool

int main(int argc, char **argv) {
  kxpcm_tool::install_cleanup_handlers(); // SIGPIPE ignored: a closed pipe is EPIPE
  const int status = kxpcm_tool::run(argc, argv);
  // A report, listing or document that did not reach standard output in
  // full (a full disk, a closed pipe, an I/O error) is a failure.
  // (A command that failed has said why.)
  errno = 0;
  if (status == kxpcm_tool::exit_ok && (std::fflush(stdout) != 0 || std::ferror(stdout) != 0)) {
    std::fprintf(stderr, "kxpcm: error: cannot write to standard output: %s\n",
                 errno != 0 ? std::strerror(errno) : "write error");
    return kxpcm_tool::exit_failure;
  }
  return status;
}
