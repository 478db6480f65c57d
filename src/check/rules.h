// Rule rows and the one loop that combines failing rules, shared by the
// audio rules and the profile rules.
#pragma once

#include <cstdint>
#include <span>

#include "kx_enc_pcm.h"

namespace kxpcm {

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

using in_t = const rule_input &;

// The effective channel count as a message's one argument.
constexpr rule_args channels_arg(in_t i) { return {1, {i.channels, 0, 0}}; }

// One rule: when it applies (null: always), when it fails, its message, the
// message's arguments (null: none) and its result code.
struct rule_row {
  bool (*applies)(const rule_input &);
  bool (*fails)(const rule_input &);
  const char *message;
  rule_args (*args)(const rule_input &);
  int32_t code;
};

// Runs rules in order. A failing rule sends its message; the first failure's
// code becomes the result and, unless PCM_CHECK_OPT_ALL_ERRORS is set, ends
// the run at once; later failures send their messages and keep that code.
// `result` is the code the run starts from (a code already set by earlier
// rules stays).
int32_t run_rules(std::span<const rule_row> rules, message_fn msg, const rule_input &in, uint32_t options,
                  int32_t result = PCM_CHECK_OK);

} // namespace kxpcm
