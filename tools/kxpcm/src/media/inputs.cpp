/*
 * Turns the text of a channel map into numbered slots, then reads several audio inputs as one
 * interleaved stream arranged by those slots. Parsing looks at the text alone; resolving checks it
 * against the inputs' channel counts and layouts. The combined source indexes its buffers by slot
 * without a further check, so slots must be resolved against the same inputs in the same order.
 * Each read fills one zero-padded buffer per input, then copies the slots out period by period. An
 * input that needs another rate is wrapped in a resampler, which delivers doubles and so makes the
 * combined stream floating-point.
 */
#include "media/inputs.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <type_traits>

#include "media/convert.h"
#include "support/error.h"
#include "support/names.h"

namespace kxpcm_tool {
namespace {

// Counting from 0, channel 65534 is the last of 65535, so one range alone cannot exceed kMaxSlots;
// several items together can.
constexpr unsigned kMaxMapChannel = 65534;
constexpr size_t kMaxSlots = 65535;

std::string map_usage(const std::string &text) {
  return "bad --channel-map '" + text +
         "': give input channels from 0 (0,1,4,5), INPUT:CHANNEL or a range (0:0-5,1:0-1), a channel name (0:L, "
         "1:LFE) or - for a silent slot";
}

bool number_of(std::string_view s, unsigned &v) {
  // from_chars takes no sign or leading space for an unsigned, and the end check refuses trailing
  // text: "3x" stops after the 3 and fails. v may already be overwritten when the result is false.
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return !s.empty() && ec == std::errc() && end == s.data() + s.size() && v <= kMaxMapChannel;
}

// "3", "0-5", or a name.
map_item channels_item(std::string_view s, const std::string &text) {
  // A leading ASCII letter makes the item a name, kept unchecked because the inputs' layouts are
  // not known while parsing. The item's input stays -1 here; the caller sets it after this
  // returns.
  map_item it;
  if (!s.empty() && ((s[0] >= 'A' && s[0] <= 'Z') || (s[0] >= 'a' && s[0] <= 'z'))) {
    it.name = std::string(s);
    return it;
  }
  const size_t dash = s.find('-');
  // Without a dash, substr(0, npos) is the whole item. An empty item, as after a trailing comma in
  // "0,1,", fails here too.
  if (!number_of(s.substr(0, dash), it.first)) fail_argument(map_usage(text));
  it.last = it.first;
  if (dash != std::string_view::npos && (!number_of(s.substr(dash + 1), it.last) || it.last < it.first))
    fail_argument(map_usage(text) + " (a range runs upwards: 0-5)");
  return it;
}

// The speakers a channel name stands for: the labels of the formats'
// assignments (L, R, C, LFE, Ls, Rs, ...) and the WAVE speaker names.
struct speaker_label {
  const char *label;
  // The second speaker is tried only when the layout lacks the first, so "Ls" finds SL where there
  // is one and BL otherwise. Labels with a single meaning repeat the same speaker.
  speaker first, second;
};
using enum kxenc::speaker;
constexpr speaker_label kLabels[] = {
    {"L", FL, FL},   {"R", FR, FR},   {"C", FC, FC},   {"M", FC, FC},   {"LFE", LFE, LFE},
    {"Ls", SL, BL},  {"Rs", SR, BR},  {"Lss", SL, SL}, {"Rss", SR, SR}, {"Lrs", BL, BL},
    {"Rls", BL, BL}, {"Rrs", BR, BR}, {"Lb", BL, BL},  {"Rb", BR, BR},  {"Cs", BC, BC},
};

bool same_name(std::string_view a, std::string_view b) { return lower(std::string(a)) == lower(std::string(b)); }

// The channel of `in` that `name` names, or why not.
unsigned named_channel(const std::string &name, const input_facts &in, size_t number) {
  // The speakers stand in channel order, so a position in this vector is the channel number
  // returned. That holds only with one speaker per channel, hence the size check before any
  // lookup.
  const std::vector<speaker> &sp = in.layout.speakers;
  const std::string which = "input " + std::to_string(number) + " (" + in.name + ")";
  if (sp.size() != in.channels)
    fail_argument("bad --channel-map: " + which + " carries no channel layout, so '" + name +
                  "' names no channel; give its channel number from 0");
  const auto find = [&](speaker s) { return std::find(sp.begin(), sp.end(), s); };
  for (const speaker_label &l : kLabels) {
    // Labels match without regard to case. A label whose speakers are both absent does not end the
    // search: the name is still compared with the layout's own speaker names below.
    if (!same_name(name, l.label)) continue;
    auto at = find(l.first);
    if (at == sp.end()) at = find(l.second);
    if (at != sp.end()) return static_cast<unsigned>(at - sp.begin());
  }
  for (size_t k = 0; k < sp.size(); ++k)
    if (same_name(name, speaker_name(sp[k]))) return static_cast<unsigned>(k);
  std::string names;
  for (const speaker s : sp) {
    if (!names.empty()) names += ' ';
    names += speaker_name(s);
  }
  fail_argument("bad --channel-map: " + which + " has no channel '" + name + "' (its layout is " + names + ")");
}

} // namespace

// An input at another rate, resampled (libsoxr) as it is read: doubles,
// full scale at +-1. Its own samples are shown to the watcher first.
class resampled_input final : public audio_source {
public:
  // in_ is declared before soxr_ and so is initialised first; soxr_ must be built from in_, as the
  // parameter has been moved from by then.
  resampled_input(std::unique_ptr<audio_source> in, uint32_t rate)
      : in_(std::move(in)), soxr_(in_->rate(), rate, in_->channels()) {
    name_ = in_->name();
    rate_ = rate;
    channels_ = in_->channels();
    floating_ = true;
    layout_ = in_->layout();
    identity_ = in_->identity();
    // The length is rounded up to a whole period: 1000 frames from 44100 to 48000 Hz are 1088.4,
    // giving 1089. An unknown (negative) length is not converted.
    if (in_->frames() >= 0)
      frames_ = static_cast<int64_t>(std::ceil(static_cast<double>(in_->frames()) * rate / in_->rate()));
  }
  using watcher = std::function<void(const int32_t *samples, size_t periods)>;
  void watch(watcher w) { watch_ = std::move(w); }
  const audio_source &original() const { return *in_; }
  // floating_ is set for this source, so callers that heed it use the double overload; an integer
  // read is an error.
  size_t read(int32_t *, size_t) override { fail(exit_failure, name_ + ": resampled samples are doubles"); }
  size_t read(double *out, size_t frames) override {
    // One pump may yield fewer periods than asked for, or none while the resampler holds samples
    // back, so it repeats until enough are pending or the input is done. at_ counts consumed
    // samples, not periods.
    const size_t n = channels_;
    while ((pending_.size() - at_) < frames * n && !done_) pump();
    const size_t got = std::min(frames, (pending_.size() - at_) / n);
    std::copy_n(pending_.begin() + static_cast<std::ptrdiff_t>(at_), got * n, out);
    at_ += got * n;
    // Consumed samples are dropped only once they outnumber those left, so each erase moves fewer
    // samples than it frees, instead of shifting the buffer on every read.
    if (at_ * 2 > pending_.size()) {
      pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(at_));
      at_ = 0;
    }
    return got;
  }

private:
  // Moves one block of up to 4096 periods from the input through the resampler; whatever comes out
  // is appended to pending_.
  void pump() {
    const size_t n = channels_, block = 4096;
    const auto keep = [this](const double *p, size_t k) { pending_.insert(pending_.end(), p, p + k * channels_); };
    doubles_.resize(block * n);
    size_t got = 0;
    if (in_->floating()) {
      got = in_->read(doubles_.data(), block);
    } else {
      ints_.resize(block * n);
      got = in_->read(ints_.data(), block);
      // The watcher gets the integers at the input's own rate, before scaling and resampling. A
      // floating-point input takes the other branch and is not shown to it.
      if (watch_ && got > 0) watch_(ints_.data(), got);
      // Dividing by 2^31 maps the int32 range onto [-1, 1): 1073741824 becomes 0.5.
      for (size_t j = 0; j < got * n; ++j) doubles_[j] = static_cast<double>(ints_[j]) * 0x1.0p-31;
    }
    // Zero periods mean the end of the input. finish hands over what the resampler still holds,
    // and done_ then stops read from pumping again.
    if (got == 0) {
      soxr_.finish(keep);
      done_ = true;
      return;
    }
    soxr_.process(doubles_.data(), got, keep);
  }
  std::unique_ptr<audio_source> in_;
  resampler soxr_;
  watcher watch_;
  std::vector<int32_t> ints_;
  std::vector<double> doubles_, pending_;
  size_t at_ = 0;
  bool done_ = false;
};

// A range is not plain even without an input: "0,1" is, "0-1" is not.
bool channel_map_spec::plain() const {
  for (const map_item &it : items)
    if (it.input >= 0 || it.silent || !it.name.empty() || it.first != it.last) return false;
  return true;
}

// Splits at commas and checks form only; whether the inputs have those channels is left to
// resolve_slots. "0:0-2,-,1:L" gives three items that fill five slots. An empty text still yields
// one empty item, which is refused.
channel_map_spec parse_channel_map_spec(const std::string &text) {
  channel_map_spec spec;
  spec.text = text;
  size_t start = 0;
  size_t slots = 0;
  for (;;) {
    const size_t comma = text.find(',', start);
    const std::string_view item =
        std::string_view(text).substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    map_item it;
    // Tested before the colon and the range, since a lone dash would otherwise read as a range
    // with no start. "0:-" is refused for that reason: silence belongs to no input.
    if (item == "-") {
      it.silent = true;
    } else if (const size_t colon = item.find(':'); colon != std::string_view::npos) {
      unsigned input = 0;
      if (!number_of(item.substr(0, colon), input)) fail_argument(map_usage(text));
      it = channels_item(item.substr(colon + 1), text);
      // Set after channels_item, which returns a fresh item with input -1. number_of's limit of
      // 65534 keeps the cast in range.
      it.input = static_cast<int>(input);
    } else {
      it = channels_item(item, text);
    }
    // The total is checked after every item, so an oversized map is refused before resolve_slots
    // expands it.
    slots += it.silent || !it.name.empty() ? 1 : it.last - it.first + 1;
    if (slots > kMaxSlots) fail_argument(map_usage(text) + " (at most 65535 channels)");
    spec.items.push_back(std::move(it));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return spec;
}

std::vector<input_slot> resolve_slots(const channel_map_spec *spec, const std::vector<input_facts> &inputs) {
  std::vector<input_slot> slots;
  if (spec == nullptr) {
    for (size_t i = 0; i < inputs.size(); ++i)
      for (unsigned c = 0; c < inputs[i].channels; ++c) slots.push_back({static_cast<int>(i), c});
    return slots;
  }
  unsigned total = 0;
  for (const input_facts &in : inputs) total += in.channels;
  for (const map_item &it : spec->items) {
    if (it.silent) {
      slots.push_back({});
      continue;
    }
    // The cast to int keeps the comparison signed: an item without an input (-1) passes here
    // instead of turning into a huge number.
    if (it.input >= static_cast<int>(inputs.size()))
      fail_argument("bad --channel-map: there is no input " + std::to_string(it.input) + " (" +
                    plural(inputs.size(), "input") + ", from 0)");
    if (!it.name.empty()) {
      if (it.input < 0 && inputs.size() > 1)
        fail_argument("bad --channel-map: '" + it.name + "' names a channel of which input? give INPUT:" + it.name);
      // Past the check above, -1 can only mean a name given with a single input, which is then
      // input 0.
      const size_t i = static_cast<size_t>(std::max(it.input, 0));
      slots.push_back({static_cast<int>(i), named_channel(it.name, inputs[i], i)});
      continue;
    }
    for (unsigned c = it.first; c <= it.last; ++c) {
      if (it.input >= 0) {
        const input_facts &in = inputs[static_cast<size_t>(it.input)];
        if (c >= in.channels)
          fail_argument("bad --channel-map: input " + std::to_string(it.input) + " (" + in.name + ") has no channel " +
                        std::to_string(c) + " (it has " + std::to_string(in.channels) + ", from 0)");
        slots.push_back({it.input, c});
        continue;
      }
      if (c >= total)
        fail_argument("bad --channel-map: the inputs have no channel " + std::to_string(c) + " (they have " +
                      std::to_string(total) + ", from 0)");
      // Walks the inputs, taking off each one's channels: with inputs of 6 and 2 channels, channel
      // 7 leaves k = 1 in input 1. The check against total guarantees that the walk stops at an
      // existing input.
      unsigned k = c;
      size_t i = 0;
      while (k >= inputs[i].channels) k -= inputs[i++].channels;
      slots.push_back({static_cast<int>(i), k});
    }
  }
  return slots;
}

// Ranges are written out one by one: "0:0-2" comes back as "0:0,0:1,0:2".
std::string slots_text(const std::vector<input_slot> &slots) {
  std::string s;
  for (const input_slot &sl : slots) {
    if (!s.empty()) s += ',';
    s += sl.input < 0 ? std::string("-") : std::to_string(sl.input) + ":" + std::to_string(sl.channel);
  }
  return s;
}

// Needs at least one input. Resampling comes first, because the rate, type and length gathered
// afterwards must be those of the wrapped inputs. The per-input vectors are sized from the member
// inputs_, which is declared ahead of them.
combined_source::combined_source(std::vector<std::unique_ptr<audio_source>> inputs, std::vector<input_slot> slots,
                                 uint32_t rate)
    : inputs_(std::move(inputs)), slots_(std::move(slots)), ints_(inputs_.size()), doubles_(inputs_.size()),
      read_(inputs_.size(), 0), ended_(inputs_.size(), false), resampled_(inputs_.size(), nullptr) {
  bool one_rate = true;
  for (const std::unique_ptr<audio_source> &in : inputs_) one_rate = one_rate && in->rate() == inputs_[0]->rate();
  // Nothing is resampled when the inputs already agree, even at a rate other than `rate`; with
  // 44100 and 48000 Hz inputs and a rate of 48000, only the first is wrapped.
  for (size_t i = 0; rate != 0 && !one_rate && i < inputs_.size(); ++i) {
    const uint32_t from = inputs_[i]->rate();
    if (from == rate) continue;
    if (from < min_resample_rate || from > max_resample_rate)
      fail(exit_usage, inputs_[i]->name() + ": sample rate " + std::to_string(from) + " Hz cannot be resampled (" +
                           std::to_string(min_resample_rate) + " to " + std::to_string(max_resample_rate) + " Hz)");
    auto r = std::make_unique<resampled_input>(std::move(inputs_[i]), rate);
    // A non-owning pointer: inputs_[i] owns the wrapper from the end of this pass, and both
    // indices must stay in step.
    resampled_[i] = r.get();
    if (!note_.empty()) note_ += "; ";
    note_ += r->name() + " is resampled from " + std::to_string(from) + " Hz to " + std::to_string(rate) +
             " Hz (libsoxr, high quality)";
    inputs_[i] = std::move(r);
  }
  const audio_source &first = *inputs_.front();
  rate_ = first.rate();
  channels_ = static_cast<unsigned>(slots_.size());
  time_reference_ = first.time_reference();
  identity_ = first.identity();
  bool widths_known = true, frames_known = true;
  for (const std::unique_ptr<audio_source> &in : inputs_) {
    if (in->rate() != rate_)
      fail_argument(in->name() + ": " + std::to_string(in->rate()) + " Hz, but " + first.name() + " is at " +
                    std::to_string(rate_) +
                    " Hz: every input must have one rate (--resample converts the others to 48000 Hz, --rate to "
                    "the rate given)");
    if (!name_.empty()) name_ += " + ";
    name_ += in->name();
    // One floating-point input, which includes a resampled one, makes the whole source
    // floating-point; integer inputs are then converted in fill.
    floating_ = floating_ || in->floating();
    widths_known = widths_known && in->bits() > 0;
    bits_ = std::max(bits_, in->bits());
    frames_known = frames_known && in->frames() >= 0;
    frames_ = std::max(frames_, in->frames());
  }
  // The maxima hold only if every input knew its value, so one unknown width or length overrides
  // them. Floating-point output reports no width either.
  if (!widths_known) bits_ = 0;
  if (!frames_known) frames_ = -1;
  if (floating_) bits_ = 0;
  for (const input_slot &s : slots_) {
    // The conditional yields a temporary channel_layout, not a reference into the input; binding
    // it to a const reference keeps it alive for this pass.
    const channel_layout &l = s.input < 0 ? channel_layout{} : inputs_[static_cast<size_t>(s.input)]->layout();
    if (s.input < 0 || l.speakers.size() != inputs_[static_cast<size_t>(s.input)]->channels()) {
      // One silent slot, or one input without a speaker per channel, clears the whole list, as a
      // partial list would no longer line up with the channels.
      layout_.speakers.clear();
      break;
    }
    layout_.speakers.push_back(l.speakers[s.channel]);
    layout_.assumed = layout_.assumed || l.assumed;
  }
}

combined_source::~combined_source() = default;

const audio_source &combined_source::original(size_t input) const {
  return resampled_[input] != nullptr ? resampled_[input]->original() : *inputs_[input];
}

void combined_source::watch(watcher w) {
  // Resampled inputs get a forwarder that adds their input number; it captures `this` and calls
  // watch_, so this object must stay at its address. An empty watcher removes the forwarders as
  // well.
  watch_ = std::move(w);
  for (size_t i = 0; i < resampled_.size(); ++i)
    if (resampled_[i] != nullptr)
      resampled_[i]->watch(watch_ ? resampled_input::watcher([this, i](const int32_t *s, size_t n) { watch_(i, s, n); })
                                  : resampled_input::watcher());
}

// Up to `frames` periods of input `input` into its buffer, reading until
// they are there or the input ends; the rest of the buffer is silence.
size_t combined_source::fill(size_t input, size_t frames) {
  audio_source &in = *inputs_[input];
  const size_t n = in.channels();
  const bool as_double = floating_;
  if (as_double)
    doubles_[input].assign(frames * n, 0.0);
  else
    ints_[input].assign(frames * n, 0);
  size_t got = 0;
  // A short read is not the end; only a read of 0 is. ended_ remembers it, so a finished input is
  // not read again on later calls.
  while (got < frames && !ended_[input]) {
    size_t k = 0;
    if (as_double && in.floating()) {
      k = in.read(doubles_[input].data() + got * n, frames - got);
    } else {
      std::vector<int32_t> &ints = ints_[input];
      // For floating-point output the assign above sized only doubles_, so the integer scratch
      // gets its size here. Only the periods just read are converted, and the tail stays 0.0.
      ints.resize(frames * n);
      k = in.read(ints.data() + got * n, frames - got);
      // A resampled input reports through its own watcher, so it is left out here and no block is
      // shown twice.
      if (watch_ && k > 0 && resampled_[input] == nullptr) watch_(input, ints.data() + got * n, k);
      if (as_double)
        for (size_t j = got * n; j < (got + k) * n; ++j) doubles_[input][j] = static_cast<double>(ints[j]) * 0x1.0p-31;
    }
    if (k == 0) ended_[input] = true;
    got += k;
  }
  // Counts real periods only, without the padding, which is what note_padding compares.
  read_[input] += got;
  return got;
}

template <typename T> size_t combined_source::read_any(T *out, size_t frames) {
  size_t longest = 0;
  // Every input is read, even one no slot uses, so all advance together and each counts towards
  // the length. If one gives 4096 periods and another 1000, 4096 come out and the second is zero
  // from period 1000 on.
  for (size_t i = 0; i < inputs_.size(); ++i) longest = std::max(longest, fill(i, frames));
  if (longest == 0) {
    note_padding();
    return 0;
  }
  const size_t n = slots_.size();
  for (size_t p = 0; p < longest; ++p)
    for (size_t k = 0; k < n; ++k) {
      const input_slot &s = slots_[k];
      T v{};
      if (s.input >= 0) {
        const size_t i = static_cast<size_t>(s.input);
        // The buffers are interleaved by the input's own channel count: period 2, channel 4 of a
        // 6-channel input is sample 16.
        const size_t at = p * inputs_[i]->channels() + s.channel;
        if constexpr (std::is_same_v<T, double>)
          v = doubles_[i][at];
        else
          v = ints_[i][at];
      }
      out[p * n + k] = v;
    }
  return longest;
}

size_t combined_source::read(int32_t *out, size_t frames) {
  // fill picks its buffer by floating_ while read_any picks by T; refusing the other type keeps
  // the two on the same buffer.
  if (floating_) fail(exit_failure, name_ + ": floating-point samples are read as such");
  return read_any(out, frames);
}
size_t combined_source::read(double *out, size_t frames) {
  if (!floating_) fail(exit_failure, name_ + ": integer samples are read as such");
  return read_any(out, frames);
}

// The inputs that ended first, as a note once they all have.
void combined_source::note_padding() {
  // Runs when no input has anything left, so read_ holds final lengths, in periods at the common
  // rate. Reading past the end comes here again and leaves an existing note alone.
  const auto longest = std::max_element(read_.begin(), read_.end());
  if (longest == read_.end() || !note_.empty()) return;
  const size_t l = static_cast<size_t>(longest - read_.begin());
  std::string padded;
  const auto seconds = [&](uint64_t p) {
    char t[40];
    std::snprintf(t, sizeof t, "%.3f s", static_cast<double>(p) / rate_);
    return std::string(t);
  };
  for (size_t i = 0; i < read_.size(); ++i)
    if (read_[i] < *longest) {
      if (!padded.empty()) padded += "; ";
      // At 48000 Hz, 96000 periods against a longest of 144000 read as "(2.000 s) is padded with
      // 1.000 s of silence".
      padded += inputs_[i]->name() + " (" + seconds(read_[i]) + ") is padded with " + seconds(*longest - read_[i]) +
                " of silence";
    }
  if (!padded.empty())
    note_ = padded + " to the length of the longest input, " + inputs_[l]->name() + " (" + seconds(*longest) + ")";
}

} // namespace kxpcm_tool
