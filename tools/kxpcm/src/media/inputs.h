// Several inputs as one source: --channel-map with input-qualified items
// ("0:0-5,1:0-1,-,-"), channel names where an input's layout gives them
// ("0:L", "1:LFE"), and "-" for a silent slot; the inputs read side by
// side, each sample period of every input at once, the shorter ones padded
// with silence to the longest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "media/source.h"

namespace kxpcm_tool {

// One item of --channel-map, as given: a range of channels of an input
// (its number from 0; -1 when the item names no input, and the channels
// then count through every input in turn), a channel name, or silence.
struct map_item {
  int input = -1;
  unsigned first = 0, last = 0; // inclusive
  std::string name;             // a channel name instead of the range
  bool silent = false;
};
struct channel_map_spec {
  std::vector<map_item> items;
  std::string text; // as given
  // Only plain channel numbers, as --channel-map has always taken them.
  bool plain() const;
};
// Throws a usage error naming the form to give.
channel_map_spec parse_channel_map_spec(const std::string &text);

// A stream slot: channel `channel` of input `input`, or silence (input -1).
struct input_slot {
  int input = -1;
  unsigned channel = 0;
};
struct input_facts {
  std::string name;
  unsigned channels = 0;
  channel_layout layout;
};
// The map laid onto the inputs; without a map every channel of every input
// in turn. Throws a usage error for a channel or a name an input lacks.
std::vector<input_slot> resolve_slots(const channel_map_spec *spec, const std::vector<input_facts> &inputs);
// "0:0,0:1,1:0,-": the slots as --channel-map names them.
std::string slots_text(const std::vector<input_slot> &slots);

// The inputs side by side: channel k of the source is slot k. All inputs
// have one rate (else a usage error naming --resample). Integer samples
// unless an input is floating-point; the layout is the slots' speakers
// where every slot has a known one.
class resampled_input;
class combined_source : public audio_source {
public:
  // `rate`: the rate an input of another is resampled to (libsoxr, high
  // quality); 0 for none, every input then at the first one's.
  combined_source(std::vector<std::unique_ptr<audio_source>> inputs, std::vector<input_slot> slots, uint32_t rate);
  ~combined_source() override;
  size_t read(int32_t *out, size_t frames) override;
  size_t read(double *out, size_t frames) override;
  // Sees each input's integer samples as they are read, before they are
  // placed (the SMPTE 337M guard's view of each input); `first` is the
  // block's first sample period.
  using watcher = std::function<void(size_t input, const int32_t *samples, size_t periods)>;
  void watch(watcher w);
  const std::vector<std::unique_ptr<audio_source>> &inputs() const { return inputs_; }
  // The input as it was opened (before resampling), and whether it is
  // resampled.
  const audio_source &original(size_t input) const;
  bool resampled(size_t input) const { return resampled_[input] != nullptr; }
  // Sample periods read of each input.
  const std::vector<uint64_t> &periods_read() const { return read_; }

private:
  template <typename T> size_t read_any(T *out, size_t frames);
  size_t fill(size_t input, size_t frames);
  void note_padding();
  std::vector<std::unique_ptr<audio_source>> inputs_;
  std::vector<input_slot> slots_;
  std::vector<std::vector<int32_t>> ints_;
  std::vector<std::vector<double>> doubles_;
  std::vector<uint64_t> read_;
  std::vector<bool> ended_;
  std::vector<resampled_input *> resampled_; // null where the input keeps its rate
  watcher watch_;
};

} // namespace kxpcm_tool
