// verify's report: each stream read, as text or as one JSON document, its
// container's transport after them, and the one verdict that all of them
// make together, the last line of the text, a top-level member of the
// document, the page's and the exit status.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "container/container.h"
#include "container/transport_checks.h"
#include "qc/loudness.h"
#include "read/reader.h"
#include "report/reading.h"

namespace kxpcm_tool {

// The version of verify's JSON document: its shape, not the tool's.
inline constexpr int kVerifySchema = 2;

// Every finding that fails, of every kind. Notes are not counted: they
// never change the verdict.
struct verdict {
  uint64_t stream = 0;    // the stream reader's violations, of every stream read (--strict's conventions included)
  uint64_t transport = 0; // the container's transport errors (and under --strict its timing)
  uint64_t target = 0;    // a delivery target's misses: loudness, true peak, clipped samples
  bool error = false;     // reading ended in an error: nothing past it was checked
  uint64_t total() const { return stream + transport + target; }
  bool clean() const { return total() == 0 && !error; }
};

// "clean", or "failed: 6 violations (stream 1, transport 1, target 4)"
std::string verdict_text(const verdict &v);

// What verify found of one stream.
struct verified_stream {
  stream_place where;
  int32_t pcm_type = 0;
  std::string format_note;
  const kxenc::read::summary *sum = nullptr;
  const std::vector<kxenc::read::violation> *listed = nullptr, *notes = nullptr;
  bool dvd_box = false; // the container states what the bare frames do not
  const qc_result *qc = nullptr;
};

// What verify found of the input: its streams, its container's transport
// where it has one, the verdict.
struct verified_input {
  std::string file;
  container_kind container = container_kind::none;
  std::vector<verified_stream> streams;
  std::optional<transport::result> transport;
  std::string error;
  verdict v;
};

// The verdict of all that was found.
verdict verdict_of(const verified_input &in);

// The document: {"tool", "version", "schema", "command", "file",
// "container", "verdict", "clean", "violations", "violations_by_kind",
// "streams": [...], "transport", "error"?}.
nlohmann::json verify_document(const verified_input &in);
// The text: each stream (a blank line between them), the transport, and
// the verdict as the last line.
void print_verified(const verified_input &in);

} // namespace kxpcm_tool
