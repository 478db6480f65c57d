// The notes and warnings of a command. They go to standard error as they
// come ("kxpcm: note: ...", "kxpcm: warning: ..."); under --json they are
// kept for the document instead, which carries them with the summary, and
// warnings still go to standard error unless the document itself does
// (when standard output carries the stream: -o -), so that standard error
// then holds the one document.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kxpcm_tool {

// -q of the command being run, set once where its options are read:
// notes are dropped; warnings, errors and the documents of --json stay.
void set_quiet(bool quiet);
bool quiet();

// A note, unless -q.
void note(const std::string &text);
// A note said whatever -q: what the user waits on (another writer's lock,
// a signal held back until a file is in place).
void tool_note(const std::string &text);
void tool_warning(const std::string &text);
// One of the library check's failing rules, ahead of a refusal
// ("kxpcm: check: ..."), whatever -q and --json.
void check_message(const std::string &text);

// --json: from here on, notes and warnings are kept; `echo_warnings`: also
// printed on standard error.
void keep_messages(bool echo_warnings);
const std::vector<std::string> &kept_notes();
const std::vector<std::string> &kept_warnings();

// A document's first members: "tool": "kxpcm", "version", "command".
nlohmann::json tool_document(const std::string &command);
// The kept notes and warnings into `j`.
void add_messages(nlohmann::json &j);
// The document, indented, on standard output or (`to_stderr`) standard
// error; JSON that never fails (text that is not UTF-8 replaced).
void print_document(const nlohmann::json &j, bool to_stderr);

} // namespace kxpcm_tool
