// Rule rows and the one loop that combines failing rules, shared by the
// audio rules and the profile rules.
#pragma once

#include <cstdint>
#include <span>

#include "format/rule_row.h"
#include "kx_enc_pcm.h"

namespace kxenc {

// Runs rules in order. A failing rule sends its message; the first failure's
// code becomes the result and, unless PCM_CHECK_OPT_ALL_ERRORS is set, ends
// the run at once; later failures send their messages and keep that code.
// `result` is the code the run starts from (a code already set by earlier
// rules stays).
int32_t run_rules(std::span<const rule_row> rules, message_fn msg, const rule_input &in, uint32_t options,
                  int32_t result = PCM_CHECK_OK);

} // namespace kxenc
