// Channel layouts and where each channel of the stream comes from.
//
// The library keeps the host's channel order, so the tool, as the host,
// puts the input's channels where the output format expects them: HDMV
// LPCM by the channel assignment its frame header signals (L R C Ls Rs LFE
// for 5.1). DVD LPCM, Standard LPCM and the AES3 formats define no order:
// their channels stay in the input's order. --channel-map chooses and
// orders the channels by hand, --channel-order keep turns the reordering
// off.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "format/layouts.h"

namespace kxpcm_tool {

// Speakers as the format facts name them, by their bit in a WAVE channel
// mask; `none` where a channel's position is not known.
using speaker = kxenc::speaker;
using kxenc::speaker_name; // "FL", ..., "?" for none

struct channel_layout {
  std::vector<speaker> speakers; // one per channel; empty when not known
  bool assumed = false;          // the usual layout for the count: the input carries none
};

// From libsndfile's channel map (SF_CHANNEL_MAP_* values); not known when
// any channel has no position.
channel_layout layout_of_sndfile_map(const int *map, unsigned channels);
// The usual layout for a channel count (those of WAVE and FLAC files
// without a channel mask: mono, stereo, 3.0, quad, 5.0, 5.1, 6.1, 7.1); not
// known beyond 8 channels.
channel_layout usual_layout(unsigned channels);
// "5.1", "quad", or the speakers joined by '+' ("FL+FR+FC+BC").
std::string layout_name(const std::vector<speaker> &speakers);

enum class channel_order { format, keep };

// --channel-order: format (also when not given) or keep; throws a usage
// error.
channel_order parse_channel_order(const std::string &text);

// --channel-map: input channels from 0, comma-separated; throws a usage
// error.
std::vector<int> parse_channel_map(const std::string &text);

// Whether the format defines where each channel goes.
bool format_orders_channels(int32_t pcm_type);

struct channel_request {
  std::string input_name;
  unsigned input_channels = 0;
  channel_layout layout;               // the input's
  std::optional<std::vector<int>> map; // --channel-map
  channel_order order = channel_order::format;
  int32_t pcm_type = 0;
  unsigned stream_channels = 0; // at least the channels used
  bool generated = false;       // a tone: its channels are the stream's
};

struct channel_plan {
  std::vector<int> source;           // per stream channel: the input channel, or -1 for silence
  std::string text;                  // "0,1,2,4,5,3 (5.1 in the HDMV order L R C Ls Rs LFE)"
  std::vector<std::string> warnings; // the order the format wants could not be made
  std::vector<std::string> notes;    // an assumed layout
  // HDMV: the channel assignment that names the input's layout where the
  // library writes another for the stream's channel count (3/0 for 3.0,
  // padded to 4 channels, where the library writes 2/2); 0 else.
  uint8_t assignment = 0;
  std::string assignment_name;        // "3/0"
  bool identity_with_silence() const; // no channel moved (some may be silent)
};

// Channels the stream takes from the input: the map's size, or the input's
// channel count.
unsigned channels_used(const channel_request &request);

// Throws a usage error for a map naming a channel the input lacks.
channel_plan plan_channels(const channel_request &request);

// Decoding into a sound file: output channel k is stream channel
// source[k]. HDMV's channels leave the assignment's order for the usual
// order of their speakers (WAVE's: FL FR FC LFE BL BR ... SL SR) and the
// file is told their layout; other formats, and channel_order::keep, keep
// the stream's order. `assignment`: the HDMV channel assignment the
// stream signals (0: the library's for the count).
struct file_channels {
  std::vector<int> source;
  std::vector<int> sndfile_map; // SF_CHANNEL_MAP_* of each output channel; empty for none
  std::string text;             // "0,1,2,5,3,4 (HDMV 3/2+LFE as 5.1: FL FR FC LFE BL BR)"
};
file_channels plan_file_channels(int32_t pcm_type, uint8_t assignment, unsigned channels, channel_order order);
// --layout, in every command: one of FFmpeg's layout names ("5.1",
// "5.1(side)", "quad", "7.1", ...), the short forms 1.0 and 2.0, or a list
// of channels, one label each ("L,R,C,LFE,Ls,Rs", "FL,FR", "-" for a
// channel left out), each speaker named once.
struct layout_choice {
  std::string text;                // as given
  std::vector<speaker> speakers;   // per channel; none for "-"
  std::vector<std::string> labels; // per channel: as listed, or the speakers' names
  bool named = false;              // a layout's name, not a list
};
// Throws a usage error naming the forms it takes, or the speaker named
// twice; `option` names the option in it.
layout_choice parse_layout(const std::string &text, const std::string &option = "--layout");
// What --layout takes, for the help and the errors.
std::string layout_vocabulary();
// Whether the choice names the speakers of an HDMV channel assignment (in
// any order; a surround pair of 2/2 and 3/2 as the side or the back pair).
bool layout_agrees(const layout_choice &c, const kxenc::hdmv_layout &l);
// "HDMV 3/2+LFE (L R C Ls Rs LFE)"
std::string stream_layout_text(const kxenc::hdmv_layout &l);
// decode --layout: the libsndfile channel map of the layout of `channels`
// channels; throws a usage error for one of another channel count, or
// with a channel left out.
std::vector<int> sndfile_map_of_layout(const std::string &text, unsigned channels);

// Whether `source` names each of the n channels once: then the channels
// are the input's (or the stream's), reordered.
bool is_channel_permutation(const std::vector<int> &source, size_t n);

} // namespace kxpcm_tool
