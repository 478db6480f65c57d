// Line-up signals: sources of sine tones, the EBU stereo line-up, a
// sequenced channel identification, pink noise and silence, per channel, at
// levels exact to the sample; a lead-in of line-up before a programme, and
// a mix of line-up and programme. Every signal is deterministic: the same
// request gives the same samples, at any rate and channel count.
//
// --tone SIGNAL[:CHANNELS], given once or more:
//   FREQ@LEVEL     a sine of FREQ Hz (1000, 997.5, 1k), its peak at LEVEL
//                  dBFS (-18, -20dBFS); full scale is a sine whose peak
//                  reaches the largest sample
//   ebu[@LEVEL]    the EBU stereo line-up, 1 kHz at LEVEL (-18), its left
//                  channel interrupted (see lineup.cpp): two channels
//   ident[@LEVEL]  each channel in turn, identified by its number of
//                  bursts; 1 kHz at LEVEL (-18), an LFE at 80 Hz
//   pink@LEVEL     pink noise, its RMS at LEVEL dBFS (20 log10 of the RMS,
//                  full scale 1)
//   silence
// CHANNELS: the stream's channels from 1, "3", "1-6", "1,2,7-8"; without
// them the signal takes every channel not named by another --tone, and a
// sine or pink noise then leaves the LFE silent (an LFE gets a tone only
// when named).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "media/source.h"

namespace kxpcm_tool::lineup {

enum class signal_kind : uint8_t { silence, sine, ebu_stereo, ident, pink };

// One --tone, as given.
struct request {
  signal_kind kind = signal_kind::sine;
  uint64_t millihertz = 1000000;  // sine (ebu and ident: 1 kHz)
  double dbfs = -18;              // peak (sine, ebu, ident) or RMS (pink) level, dBFS
  std::vector<unsigned> channels; // from 0, ascending; empty: every channel left
  std::string text;               // as given
};

// The request, or why not, with what to give instead.
struct parsed_request {
  std::optional<request> value;
  std::string error;
};
parsed_request parse_tone(std::string_view text);

// A duration ("30s", "1.5s", "500ms", "2m", "30": seconds), above 0 and at
// most max_tone_seconds; `option` names the option in the message.
struct parsed_seconds {
  std::optional<double> seconds;
  std::string error;
};
parsed_seconds parse_duration(std::string_view text, std::string_view option);

// What one channel plays.
struct channel_signal {
  signal_kind kind = signal_kind::silence;
  uint64_t millihertz = 0; // sine, ebu, ident
  double dbfs = 0;
  bool lfe = false;
  unsigned role = 0; // ebu: 0 left (interrupted), 1 right; ident: the channel's turn, from 0
};

struct plan {
  std::vector<channel_signal> channels;
  unsigned ident_turns = 0; // channels in the identification sequence
  std::string error;        // why the requests do not fit the stream; empty when they do
};

// The requests laid onto a stream of `channels` channels at `rate`, `lfe`
// marking its LFE channels (from the layout; may be shorter). A channel
// named twice, a channel beyond the stream, a frequency not below half the
// rate, a stereo line-up not on two channels, are errors.
plan resolve(const std::vector<request> &requests, unsigned channels, uint32_t rate, const std::vector<bool> &lfe);

// The line-up when none is asked for: a 1 kHz sine at -18 dBFS on one
// channel, the EBU stereo line-up on two, the identification on more.
std::vector<request> default_requests(unsigned channels);

// The cadence of the signals, in sample periods at `rate`.
struct cadence {
  uint64_t ebu_cycle = 0, ebu_break = 0; // the stereo line-up's cycle, and the left channel's break at its end
  uint64_t ident_unit = 0;               // a burst, and a gap, of the identification
  uint64_t ident_cycle = 0;              // the identification's whole sequence
};
cadence cadence_of(uint32_t rate, unsigned ident_turns);

// Pink noise: its period in sample periods at `rate`, and how far its
// peaks stand above its RMS (dB) at that rate.
uint64_t pink_period(uint32_t rate);
double pink_crest_db(uint32_t rate);

// A source of `frames` sample periods (at least 1) of the plan's signals at
// `rate`, named "line-up", int32 samples (full scale at the top bit) or
// doubles alike. Throws a usage error for pink noise that would clip.
std::unique_ptr<audio_source> make_source(const plan &p, uint32_t rate, int64_t frames, channel_layout layout);

// The line-up, then the programme: one source of the programme's rate,
// channels, layout, sample kind and file identity. Throws a usage error
// when the rates or channel counts differ.
std::unique_ptr<audio_source> make_lead_in(std::unique_ptr<audio_source> lineup,
                                           std::unique_ptr<audio_source> programme);

// The programme with the line-up added, sample by sample (int32 sums
// saturate; doubles add as they are), as long as the programme lasts: a
// line-up that ends first leaves the programme alone. Usage error as for
// make_lead_in.
std::unique_ptr<audio_source> make_mix(std::unique_ptr<audio_source> lineup, std::unique_ptr<audio_source> programme);

} // namespace kxpcm_tool::lineup
