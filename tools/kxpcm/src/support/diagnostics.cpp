#include "support/diagnostics.h"

#include <cstdio>

namespace kxpcm_tool {
namespace {

struct kept {
  bool quiet = false;
  bool keeping = false;
  bool echo = true;
  std::vector<std::string> notes, warnings;
};
kept &state() {
  static kept k;
  return k;
}

} // namespace

void set_quiet(bool quiet) { state().quiet = quiet; }
bool quiet() { return state().quiet; }

void note(const std::string &text) {
  if (!state().quiet) tool_note(text);
}

void tool_note(const std::string &text) {
  kept &k = state();
  if (k.keeping)
    k.notes.push_back(text);
  else
    std::fprintf(stderr, "kxpcm: note: %s\n", text.c_str());
}

void tool_warning(const std::string &text) {
  kept &k = state();
  if (k.keeping) k.warnings.push_back(text);
  if (!k.keeping || k.echo) std::fprintf(stderr, "kxpcm: warning: %s\n", text.c_str());
}

void check_message(const std::string &text) { std::fprintf(stderr, "kxpcm: check: %s\n", text.c_str()); }

void keep_messages(bool echo_warnings) {
  state().keeping = true;
  state().echo = echo_warnings;
}
const std::vector<std::string> &kept_notes() { return state().notes; }
const std::vector<std::string> &kept_warnings() { return state().warnings; }

nlohmann::json tool_document(const std::string &command) {
  return {{"tool", "kxpcm"}, {"version", KXPCM_VERSION}, {"command", command}};
}

void add_messages(nlohmann::json &j) {
  j["notes"] = kept_notes();
  j["warnings"] = kept_warnings();
}

void print_document(const nlohmann::json &j, bool to_stderr) {
  const std::string text = j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  std::fprintf(to_stderr ? stderr : stdout, "%s\n", text.c_str());
}

} // namespace kxpcm_tool
