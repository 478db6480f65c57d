#include "encode/encode.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>
#include <unistd.h>

#include "encode/aes3_author.h"
#include "encode/align.h"
#include "encode/host.h"
#include "encode/output_stream.h"
#include "encode/resolve.h"
#include "encode/stream_size.h"
#include "files/output.h"
#include "files/safe_file.h"
#include "format/geometry.h"
#include "format/layouts.h"
#include "kx_enc_pcm.h"
#include "media/channels.h"
#include "media/convert.h"
#include "media/inputs.h"
#include "media/lineup.h"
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

// The source of the samples, and the inputs it combines (where it does).
struct opened_source {
  std::unique_ptr<audio_source> src;
  combined_source *combined = nullptr;
  std::vector<input_slot> slots;
  std::vector<data_shift> shifts; // --align-data's
};

// --align-data: the programme's data moved into place, `lead` sample
// periods of line-up before it.
void align_programme(const encode_request &rq, opened_source &o, double lead_seconds) {
  if (!rq.align_offset) return;
  const uint32_t rate = o.src->rate();
  const int32_t fps = rq.fps_code.value_or(parse_fps(default_fps));
  const auto lead = static_cast<uint64_t>(std::llround(lead_seconds * rate));
  o.src = align_data(std::move(o.src), *rq.align_offset, fps, rate, lead, o.shifts);
}

// What --align-data did, for the summary's notes.
void note_shifts(encode_plan &p, const encode_request &rq, const opened_source &o) {
  if (!rq.align_offset) return;
  if (!p.video)
    fail_argument("--align-data goes with the AES3 formats (302m, 331m, 382m), whose frames follow the video frame");
  if (p.resampling) fail_argument("--align-data moves SMPTE 337M data, which resampling would destroy");
  if (o.shifts.empty())
    p.late_notes.push_back("--align-data: no SMPTE 337M data found in the first seconds of " + o.src->name() +
                           "; nothing moved");
  for (const data_shift &d : o.shifts) {
    char ms[32];
    std::snprintf(ms, sizeof ms, "%.3f ms", static_cast<double>(d.delay) * 1000.0 / p.rate);
    p.late_notes.push_back("--align-data: SMPTE 337M data in " + d.channels + " (" + d.type + ") " +
                           (d.delay == 0 ? std::string("already starts ") + std::to_string(*rq.align_offset) +
                                               " sample periods after each video frame's start; not moved"
                                         : "delayed by " + plural(d.delay, "sample period") + " (" + ms +
                                               "): its bursts start " + std::to_string(*rq.align_offset) +
                                               " sample periods after each video frame's start, " + "not " +
                                               std::to_string(d.from)));
  }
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

// The line-up's requests laid onto `channels` channels of `layout` at
// `rate`; an LFE of the layout gets no full-band signal unless named.
lineup::plan lineup_plan(const std::vector<lineup::request> &tones, unsigned channels, uint32_t rate,
                         const channel_layout &layout) {
  std::vector<bool> lfe;
  for (const speaker s : layout.speakers) lfe.push_back(s == speaker::LFE);
  lineup::plan p = lineup::resolve(tones.empty() ? lineup::default_requests(channels) : tones, channels, rate, lfe);
  if (!p.error.empty()) fail_argument(p.error);
  return p;
}

// A line-up alone, of --duration: the stream's channels (--channels, else
// the profile's preset) in their usual layout.
std::unique_ptr<audio_source> open_lineup(const encode_request &rq) {
  if (!kxenc::is_sample_rate(rq.tone_rate))
    fail(exit_usage, "line-up: sample rate " + std::to_string(rq.tone_rate) +
                         " Hz is not supported (48000 or 96000; nothing is resampled)");
  pcm_a_settings preset;
  pcmOutAudioDefaults(&preset, rq.profile);
  const unsigned channels = rq.channels.value_or(preset.num_channels);
  const channel_layout layout = usual_layout(channels);
  const lineup::plan p = lineup_plan(rq.tones, channels, rq.tone_rate, layout);
  const int64_t frames = std::llround(rq.duration.value_or(0) * rq.tone_rate);
  return lineup::make_source(p, rq.tone_rate, std::max<int64_t>(frames, 1), layout);
}

// The line-up in the silent slots of the inputs: a --tone that names a
// slot an input fills is refused; one that names no channels fills the
// silent slots alone.
std::unique_ptr<audio_source> with_slot_lineup(const encode_request &rq, std::unique_ptr<audio_source> programme,
                                               const std::vector<input_slot> &slots) {
  lineup::plan p = lineup_plan(rq.tones, programme->channels(), programme->rate(), programme->layout());
  for (const lineup::request &t : rq.tones)
    for (const unsigned c : t.channels)
      if (c < slots.size() && slots[c].input >= 0)
        fail_argument("--tone " + t.text + ": stream channel " + std::to_string(c + 1) + " carries input " +
                      std::to_string(slots[c].input) + "'s channel " + std::to_string(slots[c].channel) +
                      "; a line-up goes in a silent slot (- in --channel-map) or before the programme (--lineup "
                      "DURATION)");
  bool any = false;
  for (size_t k = 0; k < slots.size(); ++k) {
    if (slots[k].input >= 0) p.channels[k] = lineup::channel_signal{};
    any = any || p.channels[k].kind != lineup::signal_kind::silence;
  }
  if (!any) fail_argument("--tone with INPUT goes in a silent slot: give - in --channel-map, or --lineup DURATION");
  const int64_t frames =
      programme->frames() >= 0 ? programme->frames() : std::llround(max_tone_seconds * programme->rate());
  auto lineup = lineup::make_source(p, programme->rate(), std::max<int64_t>(frames, 1), programme->layout());
  return lineup::make_mix(std::move(lineup), std::move(programme));
}

// The inputs side by side, as --channel-map places them, with the line-up
// before them (--lineup) or in their silent slots (--tone).
opened_source open_inputs(const encode_request &rq) {
  opened_source o;
  std::vector<std::unique_ptr<audio_source>> inputs;
  std::vector<input_facts> facts;
  for (const std::string &name : rq.inputs) {
    inputs.push_back(rq.raw ? open_raw(name, *rq.raw) : open_sound_file(name));
    facts.push_back({inputs.back()->name(), inputs.back()->channels(), inputs.back()->layout()});
  }
  o.slots = resolve_slots(rq.map_spec ? &*rq.map_spec : nullptr, facts);
  // Inputs of several rates: each one resampled to --rate, else with
  // --resample to 48000 Hz.
  const uint32_t rate = rq.rate ? *rq.rate : rq.resample ? kxenc::kSampleRates[0] : 0;
  auto combined = std::make_unique<combined_source>(std::move(inputs), o.slots, rate);
  o.combined = combined.get();
  o.src = std::move(combined);
  align_programme(rq, o, rq.lineup_seconds.value_or(0));
  if (rq.lineup_seconds) {
    const lineup::plan p = lineup_plan(rq.tones, o.src->channels(), o.src->rate(), o.src->layout());
    const int64_t frames = std::llround(*rq.lineup_seconds * o.src->rate());
    auto lead = lineup::make_source(p, o.src->rate(), std::max<int64_t>(frames, 1), o.src->layout());
    o.src = lineup::make_lead_in(std::move(lead), std::move(o.src));
  } else if (!rq.tones.empty()) {
    o.src = with_slot_lineup(rq, std::move(o.src), o.slots);
  }
  return o;
}

// Whether the inputs go through combined_source: several of them, a map
// that places them, or a line-up with them. A single input otherwise is
// read as it always has been.
bool combines(const encode_request &rq) {
  return rq.inputs.size() > 1 || rq.map_spec || (!rq.inputs.empty() && (!rq.tones.empty() || rq.lineup_seconds));
}

// The source: a tone (of the profile's preset channels unless given), a
// line-up, raw PCM or a sound file, or several; then nothing is ever
// written over any of them, whatever -y says.
opened_source open_source(const encode_request &rq, encode_outputs &o) {
  opened_source opened;
  if (rq.tone_seconds) {
    if (!kxenc::is_sample_rate(rq.tone_rate))
      fail(exit_usage, "tone: sample rate " + std::to_string(rq.tone_rate) +
                           " Hz is not supported (48000 or 96000; nothing is resampled)");
    pcm_a_settings preset;
    pcmOutAudioDefaults(&preset, rq.profile);
    opened.src = make_tone(*rq.tone_seconds, rq.tone_rate, rq.channels.value_or(preset.num_channels));
  } else if (rq.inputs.empty()) {
    opened.src = open_lineup(rq);
  } else if (combines(rq)) {
    opened = open_inputs(rq);
  } else {
    opened.src = rq.raw ? open_raw(rq.input, *rq.raw) : open_sound_file(rq.input);
    align_programme(rq, opened, 0);
  }
  std::vector<const audio_source *> read;
  if (opened.combined != nullptr)
    for (const std::unique_ptr<audio_source> &in : opened.combined->inputs()) read.push_back(in.get());
  else
    read.push_back(opened.src.get());
  for (const audio_source *src : read) {
    admit_output(o.out, o.policy, {src->identity(), src->name(), o.out.name == src->name()});
    if (o.index) {
      output_policy index = o.policy;
      index.what = "index";
      admit_output(*o.index, index, {src->identity(), src->name(), o.index->name == src->name()});
    }
  }
  return opened;
}

// The settings, resolved; a refusal by the check shows its failing rules
// first.
encode_plan resolve(const encode_request &rq, const audio_source &src, const std::string &output_name) {
  try {
    return resolve_encode(rq, facts_of(src, rq.inputs.empty()), output_name);
  } catch (const settings_refused &refused) {
    for (const std::string &m : refused.check()) check_message(m);
    throw;
  }
}

// The summary's channels of combined inputs: each stream channel as
// INPUT:CHANNEL, - for a silent slot, and what plays before or in them.
void name_slots(encode_plan &p, const std::vector<input_slot> &slots, const encode_request &rq) {
  std::vector<input_slot> placed;
  for (const int k : p.channels.source) placed.push_back(k >= 0 ? slots[static_cast<size_t>(k)] : input_slot{});
  const size_t why = p.channels.text.find(" (");
  std::string tail = why == std::string::npos ? std::string() : p.channels.text.substr(why);
  if (rq.lineup_seconds)
    tail += ", after a line-up lead-in (--lineup)";
  else if (!rq.tones.empty())
    tail += ", line-up in the silent slots (--tone)";
  p.channels.text = slots_text(placed) + tail;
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
  if (p.channels.assignment != 0) {
    r.assignment = p.channels.assignment_name;
    const kxenc::hdmv_layout *library = kxenc::hdmv_layout_of(kxenc::hdmv_assignment_of_channels(r.channels));
    r.library_assignment = library != nullptr ? library->name : "none";
  }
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
  encoding(const encode_request &rq, encode_outputs &outputs, opened_source &src, const encode_plan &plan)
      : rq_(rq), outputs_(outputs), src_(*src.src), combined_(src.combined), plan_(plan),
        result_(result_of(plan, src_)) {
    stream_.stats = &result_;
  }
  void set_up();
  void feed();
  encode_result finish(clock_type::time_point t0);

private:
  [[noreturn]] void library_failure(const char *what);
  void set_up_aes3();
  void put_bytes(const uint8_t *bytes, size_t periods);
  void feed_direct(data_guard &guard);
  void feed_converted(data_guard &guard);

  const encode_request &rq_;
  encode_outputs &outputs_;
  audio_source &src_;
  combined_source *combined_;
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
  std::unique_ptr<aes3_author> aes3_;
  // While feeding: the data streams the input was found to carry, in the
  // source's channels (of every input, one after another).
  std::function<std::vector<data_stream>()> found_;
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
  const bool transport = plan_.box == container_kind::ts || plan_.box == container_kind::m2ts;
  if (!transport && rq_.service.given())
    fail_argument("--service-name, --service-provider, --program-number, --pid, --pmt-pid and --language apply to "
                  "MPEG-TS and M2TS (-o NAME.ts or NAME.m2ts, or --container)");
  if (plan_.box == container_kind::m2ts && rq_.service.pmt_pid)
    fail_argument("--pmt-pid: M2TS carries its PMT on PID 0x0100, as Blu-ray players look for it; give it for "
                  "MPEG-TS only");
  set_up_aes3();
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
    cs.service = rq_.service;
    box_ = std::make_unique<container_output>(plan_.box, cs, *out_);
    stream_.box = box_.get();
  }
  stream_.out = &*out_;
  // An assignment that names the input's layout where the library writes
  // another for the count: set in every frame header on the way out.
  if (const kxenc::hdmv_layout *l = kxenc::hdmv_layout_of(plan_.channels.assignment);
      l != nullptr && s.pcm_type == PCM_TYPE_HDMV)
    stream_.patch.emplace(l->code, l->channels);
  if (plan_.dvd_fours)
    stream_.regroup = tool_stream::dvd_fours{s.num_channels, static_cast<uint32_t>(bits_of(s.bits_code))};
  stream_.index = index_.get();
  packer_.emplace(s.bits_code, rq_.big_endian, plan_.channels.source, plan_.dither);
  bar_ = std::make_unique<progress_bar>(rq_.progress && !quiet() && ::isatty(2),
                                        plan_.periods >= 0 ? static_cast<int64_t>(plan_.periods) : -1, plan_.rate);
}

// The AES3 status the tool writes into 302M and 331M frames: from the
// stream's facts now, and the data pairs once the first samples are
// scanned (put_bytes).
void encoding::set_up_aes3() {
  const pcm_a_settings &s = plan_.settings;
  aes3_stream a;
  a.pcm_type = s.pcm_type;
  a.rate = plan_.rate;
  a.channels = s.num_channels;
  a.stream_bits = static_cast<unsigned>(bits_of(s.bits_code));
  const bool full = plan_.reduced || plan_.resampling || plan_.dither || src_.floating() || src_.bits() <= 0;
  a.source_bits = full ? 0u : std::min(static_cast<unsigned>(src_.bits()), a.stream_bits);
  a.source = plan_.channels.source;
  const std::vector<speaker> &sp = src_.layout().speakers;
  a.stereo = a.channels == 2 && a.source == std::vector<int>{0, 1} && sp.size() == 2 && sp[0] == speaker::FL &&
             sp[1] == speaker::FR;
  if (rq_.start) a.time = time_of_day_periods(plan_.start_ticks, plan_.rate);
  aes3_ = aes3_author::make(rq_.aes3, a);
  if (aes3_ && aes3_->edits()) stream_.editor = aes3_.get();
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
  if (frames_out_ == 0 && aes3_ && found_) aes3_->begin(found_());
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

// What the run does to an input's samples, for its own guard: rounding
// leaves alone an input no wider than the stream.
std::string input_change(const encode_plan &p, const audio_source &in) {
  if (p.change.empty() || p.resampling || p.dither) return p.change;
  const bool loses = in.floating() || in.bits() == 0 || in.bits() > bits_of(p.settings.bits_code);
  return loses ? p.change : std::string();
}

// Each input of a combined source watched by its own guard, so that a
// channel pair of one input is seen as a pair wherever it lands.
struct input_guards {
  input_guards(combined_source *c, const encode_plan &p, bool force) : combined(c) {
    if (combined == nullptr) return;
    for (size_t i = 0; i < combined->inputs().size(); ++i) {
      const audio_source &in = combined->original(i);
      guards.emplace_back(in, combined->resampled(i) ? std::string("resampling") : input_change(p, in), force);
    }
    combined->watch([this](size_t i, const int32_t *s, size_t n) { guards[i].scan(s, n); });
  }
  ~input_guards() {
    if (combined != nullptr) combined->watch(nullptr);
  }
  input_guards(const input_guards &) = delete;
  input_guards &operator=(const input_guards &) = delete;
  combined_source *combined;
  std::vector<data_guard> guards;
};

void encoding::feed() {
  input_guards per_input(combined_, plan_, rq_.force_pcm);
  data_guard guard(src_, plan_.change, rq_.force_pcm, combined_ == nullptr);
  found_ = [&]() {
    if (combined_ == nullptr) return guard.streams();
    std::vector<data_stream> all;
    unsigned first = 0;
    for (size_t i = 0; i < per_input.guards.size(); ++i) {
      for (data_stream d : per_input.guards[i].streams()) {
        d.channel += first;
        all.push_back(d);
      }
      first += combined_->inputs()[i]->channels();
    }
    return all;
  };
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
  if (combined_ != nullptr) {
    for (size_t i = 0; i < combined_->inputs().size(); ++i)
      if (const std::string cut = short_input_text(*combined_->inputs()[i], combined_->periods_read()[i]);
          !cut.empty() && plan_.in_limit < 0)
        tool_warning(cut);
  } else if (const std::string cut = short_input_text(src_, frames_in_); !cut.empty() && plan_.in_limit < 0) {
    tool_warning(cut);
  }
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
  for (const data_guard &g : per_input.guards) g.finish(outputs_.out.name);
  if (aes3_) {
    if (const std::string late = aes3_->late_data(found_()); !late.empty()) tool_warning(late);
    result_.aes3_status = aes3_->summary();
  }
  found_ = nullptr;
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
  const std::string what = rq.tone_seconds        ? std::string("a tone")
                           : rq.inputs.empty()    ? std::string("a line-up")
                           : rq.inputs.size() > 1 ? plural(rq.inputs.size(), "input")
                                                  : rq.input;
  const activity doing("encoding " + what + " to " + rq.output);
  encode_outputs outputs = plan_outputs(rq);
  opened_source src = open_source(rq, outputs);
  encode_plan plan = resolve(rq, *src.src, outputs.out.name);
  if (src.combined != nullptr) name_slots(plan, src.slots, rq);
  note_shifts(plan, rq, src);
  if (!src.src->note().empty()) note(src.src->note());
  for (const diagnostic &d : plan.said) d.warning ? tool_warning(d.text) : note(d.text);
  encoding run(rq, outputs, src, plan);
  run.set_up();
  run.feed();
  return run.finish(t0);
}

} // namespace kxpcm_tool
