// The tool as the library's host: its resource_lookup and its message
// functions. Messages are captured while a capture is active (the settings
// check, the encoder's life) and otherwise go straight to stderr.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kx_enc_pcm.h"

namespace kxpcm_tool {

// The lookup handed to the library: "err_printf", "wrn_printf" and
// "inf_printf" answer the tool's functions; "malloc" and "free" the C
// library's pair, with the blocks it refuses counted.
resource_lookup host_lookup();

// How many blocks the library asked for and did not get, so far.
uint64_t library_blocks_refused();

struct host_message {
  std::string level; // "error", "warning" or "info"
  std::string text;  // formatted with its arguments, no line end
};

// Hands one formatted message to the innermost capture, or to stderr.
void deliver(const char *level, std::string text);

// While one of these lives, the library's messages are collected instead of
// printed. Captures nest; the innermost collects.
class message_capture {
public:
  message_capture();
  ~message_capture();
  message_capture(const message_capture &) = delete;
  message_capture &operator=(const message_capture &) = delete;

  const std::vector<host_message> &messages() const { return messages_; }
  std::vector<std::string> errors() const;
  void clear() { messages_.clear(); }
  // Every message as one text, "; " between them.
  std::string joined() const;

private:
  friend void deliver(const char *level, std::string text);
  std::vector<host_message> messages_;
  message_capture *outer_;
};

} // namespace kxpcm_tool
