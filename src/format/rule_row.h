// Rule rows: what a rule of the settings check looks at and what it says.
// The format table points each format at its own rows (format_rules.h);
// the check runs them (check/rules.h) and the reader reports them.
#pragma once

#include <cstdint>

#include "kx_enc_pcm.h"

namespace kxenc {

struct format_desc;

// What a rule may look at: the record's fields as the record holds them, its
// effective channel count, the sample rate of the check and the output
// format the record names (null for a code that is none).
struct rule_input {
  int32_t pcm_type;
  int32_t bits_code;
  int32_t emphasis;
  int32_t mute_flag;
  uint16_t channels; // effective channel count
  uint32_t sample_rate;
  const format_desc *format;
};

// The %d arguments of a message, in order.
struct rule_args {
  int count;
  int value[3];
};

// The effective channel count as a message's one argument.
constexpr rule_args channels_arg(const rule_input &i) { return {1, {i.channels, 0, 0}}; }

// One rule: when it applies (null: always), when it fails, its message, the
// message's arguments (null: none) and its result code.
struct rule_row {
  bool (*applies)(const rule_input &);
  bool (*fails)(const rule_input &);
  const char *message;
  rule_args (*args)(const rule_input &);
  int32_t code;
};

} // namespace kxenc
