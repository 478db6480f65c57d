// decode's summary: one line on standard error, or its --json document
// (on standard error where the stream goes to standard output).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "container/container.h"
#include "files/safe_file.h"
#include "read/reader.h"

namespace kxpcm_tool {

struct decoded_stream {
  std::string file;
  container_kind container = container_kind::none;
  int32_t pcm_type = 0;
  bool dvd_box = false; // the container states what the bare frames do not
  const kxenc::read::summary *sum = nullptr;
  uint64_t periods = 0;
  std::string channels; // where each file channel came from
  std::string written;  // the file, or the files of --split
  const safe_file *out = nullptr;
  bool to_stdout = false;
  std::optional<uint64_t> time_reference; // the bext chunk's, where one is written
};

void report_decode(const decoded_stream &d, bool json_out);

} // namespace kxpcm_tool
