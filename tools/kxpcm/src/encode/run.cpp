#include "encode/encode.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>
#include <unistd.h>

#include "encode/host.h"
#include "encode/output_stream.h"
#include "encode/resolve.h"
#include "encode/stream_size.h"
#include "files/output.h"
#include "files/safe_file.h"
#include "format/geometry.h"
#include "kx_enc_pcm.h"
#include "media/channels.h"
#include "media/convert.h"
#include "media/sample_kernels.h"
#include "qc/smpte337.h"
#include "support/activity.h"
#include "support/diagnostics.h"
#include "support/error.h"
#include "support/names.h"
#include "support/progress.h"

namespace kxpcm_tool {
namespace {

using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point t0) {
  return std::chrono::duration<double>(clock_type::now() - t0).count();
}

bool ends_with(const std::string &s, const std::string &tail) {
  if (s.size() < tail.size()) return false;
  return lower(s.substr(s.size() - tail.size())) == tail;
}

// The outputs, planned before anything is read or written.
struct encode_outputs {
  output_policy policy;
  output_plan out;
  std::optional<output_plan> index;
};

encode_outputs plan_outputs(const encode_request &rq) {
  if (rq.index_path.size() > 0 && !ends_with(rq.index_path, ".csv") && !ends_with(rq.index_path, ".json"))
    fail_argument(rq.index_path + ": the index file name must end in .csv or .json");
  encode_outputs o;
  o.policy.replace_existing = o.policy.overwrite = rq.overwrite;
  o.policy.no_wait = rq.no_wait;
  o.out = plan_output(rq.output, o.policy);
  if (!rq.index_path.empty()) {
    output_policy index = o.policy;
    index.option = "--index";
    o.index = plan_output(rq.index_path, index);
  }
  if (o.index && o.index->id.known && o.index->id == o.out.id)
    fail(exit_usage, rq.index_path + ": the index is the output file" +
                         (rq.index_path == rq.output ? "" : " " + o.out.name) + "; choose another index name");
  return o;
}

// The source: a tone (of the profile's preset channels unless given), raw
// PCM or a sound file; then nothing is ever written over it, whatever -y
// says.
std::unique_ptr<audio_source> open_source(const encode_request &rq, encode_outputs &o) {
  std::unique_ptr<audio_source> src;
  if (rq.tone_seconds) {
    if (!kxenc::is_sample_rate(rq.tone_rate))
      fail(exit_usage, "tone: sample rate " + std::to_string(rq.tone_rate) +
                           " Hz is not supported (48000 or 96000; nothing is resampled)");
    pcm_a_settings preset;
    pcmOutAudioDefaults(&preset, rq.profile);
    src = make_tone(*rq.tone_seconds, rq.tone_rate, rq.channels.value_or(preset.num_channels));
  } else if (rq.raw) {
    src = open_raw(rq.input, *rq.raw);
  } else {
    src = open_sound_file(rq.input);
  }
  admit_output(o.out, o.policy, {src->identity(), src->name(), o.out.name == src->name()});
  if (o.index) {
    output_policy index = o.policy;
    index.what = "index";
    admit_output(*o.index, index, {src->identity(), src->name(), o.index->name == src->name()});
  }
  return src;
}

// The settings, resolved; a refusal by the check shows its failing rules
// first.
encode_plan resolve(const encode_request &rq, const audio_source &src, const std::string &output_name) {
  try {
    return resolve_encode(rq, facts_of(src, rq.tone_seconds.has_value()), output_name);
  } catch (const settings_refused &refused) {
    for (const std::string &m : refused.check()) check_message(m);
    throw;
  }
}

encode_result result_of(const encode_plan &p, const audio_source &src) {
  encode_result r;
  r.from = p.from;
  r.start_ticks = p.start_ticks;
  r.input_name = src.name();
  r.pcm_type = p.settings.pcm_type;
  r.bits_code = p.settings.bits_code;
  r.channels = p.settings.num_channels;
  r.rate = p.rate;
  r.channels_text = p.channels.text;
  r.fps_code = p.video ? p.fps_code : 0;
  if (p.resampling) r.resampled_from = src.rate();
  r.container = p.box;
  r.container_timing = container_timing_text(p.box, p.timing);
  return r;
}

// One run of the encoder: the library's object, its output stream and the
// files, declared so that the encoder goes first, then the container
// (whose last packets the encoder's last calls reach), then the files.
class encoding {
public:
  encoding(const encode_request &rq, encode_outputs &outputs, audio_source &src, const encode_plan &plan)
      : rq_(rq), outputs_(outputs), src_(src), plan_(plan), result_(result_of(plan, src)) {
    stream_.stats = &result_;
  }
  void set_up();
  void feed();
  encode_result finish(clock_type::time_point t0);

private:
  [[noreturn]] void library_failure(const char *what);
  void put_bytes(const uint8_t *bytes, size_t periods);
  void feed_direct(data_guard &guard);
  void feed_converted(data_guard &guard);

  const encode_request &rq_;
  encode_outputs &outputs_;
  audio_source &src_;
  const encode_plan &plan_;
  encode_result result_;
  tool_stream stream_;
  message_capture capture_;
  std::optional<safe_file> out_;
  std::unique_ptr<index_writer> index_;
  std::unique_ptr<container_output> box_;
  std::optional<resampler> resample_;
  std::optional<sample_packer> packer_;
  std::unique_ptr<progress_bar> bar_;
  uint64_t frames_in_ = 0, frames_out_ = 0;
  // Freed first: abandons the stream unless it was finished.
  struct encoder_handle {
    pcm_encoder_tt *enc = nullptr;
    bool finished = false;
    ~encoder_handle() {
      if (enc == nullptr) return;
      if (!finished) (void)pcmOutAudioDone(enc, 1); // abandoned: nothing more to say
      pcmOutAudioFree(enc);
    }
  } enc_;
};

// The encoder is created and set up before any file is: a refusal there
// (a frame too large for its format, say) is a settings error and leaves
// nothing behind. Set-up writes nothing to the stream. The resampler too
// comes before any file is made: libsoxr does not survive every failed
// allocation.
void encoding::set_up() {
  const pcm_a_settings &s = plan_.settings;
  const std::string described = describe_settings(s.pcm_type, plan_.rate, s.num_channels, s.bits_code, plan_.fps_code);
  const uint64_t refused = library_blocks_refused();
  enc_.enc = pcmOutAudioNew(host_lookup(), &s, rq_.big_endian ? PCM_OPT_BIG_ENDIAN : 0u, plan_.fps_code, plan_.rate);
  if (enc_.enc == nullptr || pcmOutAudioInit(enc_.enc, &stream_.bs) != 0) {
    const std::string why = capture_.messages().empty() ? std::string("no reason given") : capture_.joined();
    // A block the library did not get is memory, not the settings.
    if (library_blocks_refused() != refused)
      fail(exit_failure,
           "out of memory while setting up the encoder for " + rq_.output + " (" + described + "): " + why);
    fail(exit_usage, rq_.output + ": the encoder refused the settings (" + described + "): " + why);
  }
  capture_.clear();
  if (s.pcm_type == PCM_TYPE_AES3_302M && plan_.rate == kxenc::kSampleRates[1] && plan_.box == container_kind::none)
    tool_warning(outputs_.out.name +
                 ": SMPTE 302M at 96000 Hz: FFmpeg's s302m and most receivers read 302M as 48000 Hz");
  if (plan_.resampling) {
    const activity setting_up("setting up the resampler (libsoxr) for " + std::to_string(src_.channels()) +
                              " channels from " + std::to_string(src_.rate()) + " Hz");
    resample_.emplace(src_.rate(), plan_.rate, src_.channels());
  }
  out_.emplace(outputs_.out);
  if (outputs_.index) index_ = std::make_unique<index_writer>(*outputs_.index, ends_with(rq_.index_path, ".json"));
  if (plan_.box != container_kind::none) {
    container_stream cs;
    cs.pcm_type = s.pcm_type;
    cs.rate = plan_.rate;
    cs.channels = s.num_channels;
    cs.bits_code = s.bits_code;
    cs.emphasis = s.emphasis;
    cs.mute = s.mute_flag;
    cs.timing = plan_.timing;
    box_ = std::make_unique<container_output>(plan_.box, cs, *out_);
    stream_.box = box_.get();
  }
  stream_.out = &*out_;
  stream_.index = index_.get();
  packer_.emplace(s.bits_code, rq_.big_endian, plan_.channels.source, plan_.dither);
  bar_ = std::make_unique<progress_bar>(rq_.progress && !quiet() && ::isatty(2),
                                        plan_.periods >= 0 ? static_cast<int64_t>(plan_.periods) : -1, plan_.rate);
}

// Explains a failed library call: our own write error first, else the
// library's messages.
void encoding::library_failure(const char *what) {
  if (stream_.box_failure) throw *stream_.box_failure;
  out_->throw_if_failed();
  if (index_) index_->file().throw_if_failed();
  fail(exit_failure, rq_.output + ": " + what + ": " +
                         (capture_.messages().empty() ? std::string("the encoder gave no reason") : capture_.joined()));
}

// `periods` sample periods of the stream's samples to the encoder, and
// what became of them: a container's or the index's failure ends the run.
void encoding::put_bytes(const uint8_t *bytes, size_t periods) {
  if (pcmOutAudioPutBytes(enc_.enc, bytes, static_cast<uint32_t>(periods * packer_->period_bytes())) != 0)
    library_failure("encoding failed");
  if (stream_.box_failure) throw *stream_.box_failure;
  if (index_ && (stream_.index_failed || index_->file().error() != 0)) {
    index_->file().throw_if_failed();
    fail(exit_failure, rq_.index_path + ": cannot write the index");
  }
  frames_out_ += periods;
}

// The direct path: samples that already have the stream's width and the
// byte order the encoder is fed go to it as the file stores them, in
// blocks of about 1 MiB, only their channel order changed (in place) where
// the channel plan reorders them. Rounding a sample to its own width
// changes nothing, so the stream is the same as through the packer.
// 24-bit little-endian samples into a 16-bit little-endian stream are
// rounded on the way, block by block, as the packer rounds them.
struct direct_path {
  unsigned in_width = 0, out_width = 0;
  bool narrowing = false;
};

std::optional<direct_path> direct_path_of(const encode_request &rq, const audio_source &src, const encode_plan &p,
                                          bool resampling) {
  direct_path d;
  const int32_t bits_code = p.settings.bits_code;
  d.out_width = bits_code == PCM_BITS_16 ? 2u : bits_code == PCM_BITS_24 ? 3u : 0u;
  d.in_width = src.raw_width();
  const bool same_width =
      d.in_width == d.out_width && src.bits() == bits_of(bits_code) && src.raw_big_endian() == rq.big_endian;
  d.narrowing = d.in_width == 3 && d.out_width == 2 && src.bits() == 24 && !src.raw_big_endian() && !rq.big_endian;
  if (p.dither || resampling || src.floating() || d.out_width == 0 || !(same_width || d.narrowing) ||
      !is_channel_permutation(p.channels.source, src.channels()))
    return std::nullopt;
  return d;
}

// Periods a read may take: a block, less what --duration leaves.
size_t wanted(size_t step, int64_t limit, uint64_t done) {
  if (limit < 0) return step;
  return static_cast<size_t>(std::min<uint64_t>(step, static_cast<uint64_t>(limit) - done));
}

// About 1 MB a block, by the wider of a stream period and an input one.
size_t block_periods(size_t unit, unsigned in_channels) {
  return std::max<size_t>(
      1, std::min<size_t>(8192, (1u << 20) / std::max<size_t>({unit, size_t{in_channels} * sizeof(double), 1})));
}

void encoding::feed_direct(data_guard &guard) {
  const direct_path d = *direct_path_of(rq_, src_, plan_, plan_.resampling);
  channel_shuffle shuffle(plan_.channels.source, d.out_width);
  const narrow_fn narrow = d.narrowing ? narrow_24_to_16_kernel(kxenc::kernel_level::best) : nullptr;
  const unsigned in_channels = src_.channels();
  const size_t block = block_periods(packer_->period_bytes(), in_channels);
  // Its blocks: about 1 MiB of whole sample periods of the input.
  const size_t in_unit = size_t{in_channels} * d.in_width;
  const size_t raw_block = std::max<size_t>(1, (size_t{1} << 20) / in_unit);
  std::vector<uint8_t> raw(raw_block * in_unit);
  std::vector<uint8_t> rounded(narrow != nullptr ? raw_block * packer_->period_bytes() : 0);
  for (;;) {
    const size_t want = wanted(raw_block, plan_.in_limit, frames_in_);
    if (want == 0) break;
    const size_t n = src_.read_raw(raw.data(), want);
    if (n == 0) break;
    frames_in_ += n;
    // The guard sees the samples as the file stores them, in the pieces
    // the packer's path reads (its verdict comes at the same places).
    for (size_t done = 0; done < n && guard.scanning();) {
      const uint64_t at = frames_in_ - n + done;
      const size_t piece = static_cast<size_t>(std::min<uint64_t>(n - done, block - at % block));
      guard.scan_raw(raw.data() + done * in_unit, piece, d.in_width, rq_.big_endian);
      done += piece;
    }
    uint8_t *samples = raw.data();
    if (narrow != nullptr) {
      narrow(rounded.data(), raw.data(), n * in_channels);
      samples = rounded.data();
    }
    shuffle.apply(samples, n);
    put_bytes(samples, n);
    bar_->update(frames_out_, out_->bytes());
  }
}

// Every other path: the samples as 32-bit integers or doubles, resampled
// where the rate changes, packed into the stream's width and order.
void encoding::feed_converted(data_guard &guard) {
  const unsigned in_channels = src_.channels();
  const size_t block = block_periods(packer_->period_bytes(), in_channels);
  const bool floating = src_.floating();
  std::vector<int32_t> ints(floating ? 0 : block * in_channels);
  std::vector<double> doubles(floating || plan_.resampling ? block * in_channels : 0);
  std::vector<uint8_t> packed;
  const auto put = [&](const auto *samples, size_t n) {
    if (n == 0) return;
    packed.resize(n * packer_->period_bytes());
    packer_->pack(samples, n, in_channels, packed.data());
    put_bytes(packed.data(), n);
  };
  for (;;) {
    const size_t want = wanted(block, plan_.in_limit, frames_in_);
    if (want == 0) break;
    const size_t n = floating ? src_.read(doubles.data(), want) : src_.read(ints.data(), want);
    if (n == 0) break;
    if (!floating) guard.scan(ints.data(), n);
    frames_in_ += n;
    if (resample_) {
      if (!floating)
        for (size_t i = 0; i < n * in_channels; ++i) doubles[i] = static_cast<double>(ints[i]) * 0x1.0p-31;
      resample_->process(doubles.data(), n, [&](const double *p, size_t k) { put(p, k); });
    } else if (floating) {
      put(doubles.data(), n);
    } else {
      put(ints.data(), n);
    }
    bar_->update(frames_out_, out_->bytes());
  }
  if (resample_ && frames_in_ > 0) resample_->finish([&](const double *p, size_t k) { put(p, k); });
}

void encoding::feed() {
  data_guard guard(src_, plan_.change, rq_.force_pcm);
  const std::string note_at_start = src_.note();
  if (direct_path_of(rq_, src_, plan_, plan_.resampling))
    feed_direct(guard);
  else
    feed_converted(guard);
  bar_->clear();
  // An empty input makes no output: the temporary files go with `out`.
  if (frames_in_ == 0) fail(exit_failure, "no audio in " + src_.name() + "; " + outputs_.out.name + " is empty");
  if (src_.note() != note_at_start && !src_.note().empty()) note(src_.note());
  // An input that ended before its header's length: both lengths said.
  if (const std::string cut = short_input_text(src_, frames_in_); !cut.empty() && plan_.in_limit < 0) tool_warning(cut);
  result_.input_periods = frames_in_;
  result_.declared_periods = src_.declared_frames();
  const uint64_t clipped = packer_->clipped(), nan = packer_->not_numbers();
  if (clipped > 0)
    tool_warning(src_.name() + ": " + plural(clipped, "sample") + " beyond full scale " +
                 (clipped == 1 ? "was" : "were") + " clipped");
  if (nan > 0)
    tool_warning(src_.name() + ": " + plural(nan, "sample") + " " + (nan == 1 ? "was" : "were") +
                 " not a number (NaN) and " + (nan == 1 ? "was" : "were") + " encoded as 0");
  guard.finish(outputs_.out.name);
}

// Both files complete, both names checked, before either takes its name;
// then the index is put in place first and the output last, so that a new
// output never stands beside an old index. (Finishing reports a failed
// write as throw_if_failed() would.) The stream's own length: the last
// frame is padded with silence.
encode_result encoding::finish(clock_type::time_point t0) {
  enc_.finished = true;
  if (pcmOutAudioDone(enc_.enc, 0) != 0) library_failure("encoding failed");
  if (stream_.box_failure) throw *stream_.box_failure;
  if (box_) box_->finish();
  const uint64_t held =
      stream_periods(plan_.settings.pcm_type, plan_.rate, plan_.fps_code, result_.frames, frames_out_);
  if (index_) index_->finish(held - frames_out_);
  publish_together({index_ ? &index_->file() : nullptr, &*out_});
  if (!quiet()) {
    note_in_place(*out_);
    if (index_) note_in_place(index_->file());
  }
  for (const std::string &n : plan_.late_notes) note(n);
  // Messages of a run that went well (a warning) still reach stderr.
  for (const host_message &m : capture_.messages()) tool_warning("library " + m.level + ": " + m.text);
  result_.bytes = out_->bytes();
  result_.padding = held - frames_out_;
  result_.periods = held;
  result_.audio_seconds = static_cast<double>(held) / static_cast<double>(plan_.rate);
  result_.wall_seconds = seconds_since(t0);
  return result_;
}

} // namespace

int64_t time_offset_ticks(double seconds) { return seconds_ticks(seconds); }

encode_result run_encode(const encode_request &rq) {
  const auto t0 = clock_type::now();
  const activity doing("encoding " + (rq.tone_seconds ? std::string("a tone") : rq.input) + " to " + rq.output);
  encode_outputs outputs = plan_outputs(rq);
  const std::unique_ptr<audio_source> src = open_source(rq, outputs);
  const encode_plan plan = resolve(rq, *src, outputs.out.name);
  if (!src->note().empty()) note(src->note());
  for (const diagnostic &d : plan.said) d.warning ? tool_warning(d.text) : note(d.text);
  encoding run(rq, outputs, *src, plan);
  run.set_up();
  run.feed();
  return run.finish(t0);
}

} // namespace kxpcm_tool
