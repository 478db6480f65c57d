// The audio rules that belong to one output format family, judged after the
// rules every record meets (audio_rules.cpp). The format table points each
// format at its own.
#pragma once

#include "format/rule_row.h"

namespace kxenc::format_rules {

constexpr rule_args mute_range_args(const rule_input &i) { return {3, {i.mute_flag, 0, 1}}; }
constexpr rule_args emphasis_range_args(const rule_input &i) { return {3, {i.emphasis, 0, 1}}; }
constexpr bool at_96k(const rule_input &i) { return i.sample_rate == 96000; }

// SMPTE 302M and HDMV LPCM carry channel pairs: 2, 4, 6 or 8 channels.
inline constexpr rule_row kChannelPairs[] = {
    {nullptr, [](const rule_input &i) { return i.channels < 2 || i.channels > 8; },
     "Invalid number of PCM audio channels (%d), range is 2 .. 8", channels_arg, PCM_CHECK_CHANNELS},
    {nullptr, [](const rule_input &i) { return (i.channels & 1u) != 0; },
     "Invalid number of PCM audio channels (%d) for AES3-302M or HDMV formats, must be even", channels_arg,
     PCM_CHECK_CHANNELS},
};

// DVD LPCM: 1 to 8 channels, the mute and emphasis flags 0 or 1, emphasis
// only at 48 kHz, and the widths and rates that fit its bit rate.
inline constexpr rule_row kDvdLpcm[] = {
    {nullptr, [](const rule_input &i) { return i.channels == 0 || i.channels > 8; },
     "Invalid DVD PCM audio channels (%d), range is 1 .. 8", channels_arg, PCM_CHECK_CHANNELS},
    {nullptr, [](const rule_input &i) { return i.mute_flag < 0 || i.mute_flag > 1; },
     "Invalid DVD PCM audio mute flag (%d), range is %d .. %d", mute_range_args, PCM_CHECK_MUTE_FLAG},
    {nullptr, [](const rule_input &i) { return i.emphasis < 0 || i.emphasis > 1; },
     "Invalid DVD PCM audio emphasis (%d), range is %d .. %d", emphasis_range_args, PCM_CHECK_EMPHASIS},
    {nullptr, [](const rule_input &i) { return i.emphasis == 1 && i.sample_rate != 48000; },
     "Invalid DVD PCM audio emphasis for 96kHz audio, must be off", nullptr, PCM_CHECK_EMPHASIS},
    {nullptr, [](const rule_input &i) { return i.channels >= 6 && i.bits_code > PCM_BITS_20; },
     "Invalid DVD PCM audio bits per sample for 6 or more channels, must be 16 or 20 bits", nullptr, PCM_CHECK_BITS},
    {nullptr, [](const rule_input &i) { return i.channels >= 7 && i.bits_code != PCM_BITS_16; },
     "Invalid DVD PCM audio bits per sample for 7 or more channels, must be 16 bits", nullptr, PCM_CHECK_BITS},
    {at_96k, [](const rule_input &i) { return i.channels >= 5; },
     "Invalid DVD PCM audio sample rate for 5 or more channels, must be 48kHz", nullptr, PCM_CHECK_SAMPLE_RATE},
    {at_96k, [](const rule_input &i) { return i.channels >= 4 && i.bits_code != PCM_BITS_16; },
     "Invalid DVD PCM audio bits per sample for 4 or more channels at 96kHz, must be 16 bits", nullptr, PCM_CHECK_BITS},
    {at_96k, [](const rule_input &i) { return i.channels >= 3 && i.bits_code == PCM_BITS_24; },
     "Invalid DVD PCM audio bits per sample for 3 or more channels at 96kHz, must be 20 or 16 "
     "bits",
     nullptr, PCM_CHECK_BITS},
};

} // namespace kxenc::format_rules
