/*
 * Turns the AES3 options and the facts of a stream into channel status and V bits for SMPTE 302M
 * and 331M frames. make checks the options and gives an object for those two formats only. begin
 * then plans the fields per channel, once, and sets up one of two status writers, to which edit
 * hands each frame. With the library's own blocks kept, there is no writer and edit touches at
 * most the V bits of 302M. late_data and summary work from the fields that begin fixed.
 */
#include "encode/aes3_author.h"

#include <algorithm>

#include "format/frame_tables.h"
#include "kx_enc_pcm.h"
#include "support/error.h"
#include "support/names.h"

namespace kxpcm_tool {

aes3::alignment_level parse_alignment_level(const std::string &text) {
  if (text == "none") return aes3::alignment_level::not_indicated;
  if (text == "rp155") return aes3::alignment_level::smpte_rp155;
  if (text == "r68") return aes3::alignment_level::ebu_r68;
  fail_argument("bad --alignment-level '" + text +
                "': give rp155 (line-up 20 dB below full scale), r68 (18.06 dB below) or none");
}

bool parse_library_status(const std::string &text) {
  if (text == "authored") return false;
  if (text == "library") return true;
  fail_argument("bad --channel-status '" + text + "': give authored or library");
}

// A start at or before zero counts as midnight. With 27,000,000 ticks a second, 40,500,000 ticks
// at 48000 Hz give 48000 for the whole second plus 13,500,000 * 48000 / 27,000,000 = 24000, so
// 72000. The rate must not be 0, as the last step divides by a day's periods.
uint64_t time_of_day_periods(int64_t ticks, uint32_t rate) {
  if (ticks <= 0) return 0;
  const uint64_t t = static_cast<uint64_t>(ticks);
  const uint64_t per_second = static_cast<uint64_t>(kxenc::kTicksPerSecondInt);
  // Whole seconds and the rest apart, so that nothing overflows.
  const uint64_t periods = t / per_second * rate + t % per_second * rate / per_second;
  return periods % (uint64_t{86400} * rate);
}

std::unique_ptr<aes3_author> aes3_author::make(const aes3_options &o, const aes3_stream &s) {
  const bool is302 = s.pcm_type == PCM_TYPE_AES3_302M, is331 = s.pcm_type == PCM_TYPE_AES3_331M;
  if (!is302 && o.validity) fail_argument("--validity applies to SMPTE 302M only");
  if (!is302 && !is331) {
    if (o.library_status || !o.data_pairs.empty() || o.alignment != aes3::alignment_level::not_indicated)
      fail_argument("--channel-status, --data-pair and --alignment-level apply to SMPTE 302M and 331M only");
    return nullptr;
  }
  // An odd last channel makes a pair of its own: 5 channels have (5 + 1) / 2 = 3 pairs.
  // data_channels relies on this range, since it computes 2 * (p - 1) unsigned.
  for (unsigned p : o.data_pairs)
    if (p == 0 || p > (s.channels + 1) / 2)
      fail_argument("--data-pair " + std::to_string(p) + ": the stream has " + plural((s.channels + 1) / 2, "pair") +
                    " of channels (1 to " + std::to_string((s.channels + 1) / 2) + ")");
  return std::unique_ptr<aes3_author>(new aes3_author(o, s));
}

std::vector<unsigned> aes3_author::data_channels(const std::vector<data_stream> &found) const {
  std::vector<unsigned> bits(stream_.channels, 0);
  for (unsigned p : options_.data_pairs)
    for (unsigned k = 2 * (p - 1); k < 2 * p && k < stream_.channels; ++k) bits[k] = stream_.stream_bits;
  // Found data comes after the named pairs, so its own word length replaces the stream's width. It
  // is listed by input channel, hence the lookup through source.
  for (unsigned k = 0; k < stream_.channels && k < stream_.source.size(); ++k) {
    const int in = stream_.source[k];
    if (in < 0) continue;
    const auto c = static_cast<unsigned>(in);
    for (const data_stream &d : found)
      if (c == d.channel || (d.pair && c == d.channel + 1)) bits[k] = d.word_bits;
  }
  return bits;
}

// Each channel's block: a channel of SMPTE 337M data non-audio with its
// data word length; a PCM channel beside one (subframe mode) keeps the
// fields of audio.
void aes3_author::begin(const std::vector<data_stream> &found) {
  if (begun_) return;
  begun_ = true;
  if (options_.library_status) return;
  aes3::stream_facts f;
  f.rate = stream_.rate;
  f.channels = stream_.channels;
  f.stream_bits = stream_.stream_bits;
  f.source_bits = stream_.source_bits;
  f.stereo = stream_.stereo;
  f.alignment = options_.alignment;
  f.local_address = true;
  f.time_of_day = stream_.time;
  // Planned while data_pairs is still empty, so these are audio fields for every channel; the PCM
  // channel of a mixed pair gets them back below.
  const std::vector<aes3::status_fields> audio = aes3::plan_stream_status(f);
  const std::vector<unsigned> data = data_channels(found);
  f.data_pairs.assign((f.channels + 1) / 2, false);
  f.data_bits.assign(f.data_pairs.size(), 0);
  for (unsigned k = 0; k < f.channels; ++k)
    if (data[k] != 0) {
      f.data_pairs[k / 2] = true;
      // The pair takes the longer word of its two channels: 16 and 20 bits plan 20.
      f.data_bits[k / 2] = std::max(f.data_bits[k / 2], data[k]);
    }
  fields_ = aes3::plan_stream_status(f);
  for (unsigned k = 0; k < f.channels; ++k)
    if (data[k] == 0) fields_[k] = audio[k];
  if (stream_.pcm_type == PCM_TYPE_AES3_302M)
    w302_.emplace(fields_, validity());
  else
    w331_.emplace(fields_);
}

bool aes3_author::edit(uint8_t *frame, size_t size) {
  // Even with nothing found, the pairs named by --data-pair are flagged, as data_channels reads
  // them from the options.
  if (!begun_) begin({});
  if (w302_) return w302_->write(frame, size);
  if (w331_) return w331_->write(frame, size);
  // Reached when the library's blocks are kept: a 331M frame passes unchanged, a 302M frame gets
  // its V bits alone, and false means it could not be parsed.
  return stream_.pcm_type != PCM_TYPE_AES3_302M || aes3::set_302m_validity(frame, size, validity());
}

std::string aes3_author::late_data(const std::vector<data_stream> &found) const {
  if (options_.library_status || !begun_) return {};
  std::string pairs;
  const std::vector<unsigned> now = data_channels(found);
  // Pair numbers only rise here, so ends_with can match just the pair added last, which keeps its
  // second channel from listing it twice.
  for (size_t k = 0; k < now.size() && k < fields_.size(); ++k)
    if (now[k] != 0 && !fields_[k].non_audio && !pairs.ends_with(std::to_string(k / 2 + 1)))
      pairs += (pairs.empty() ? "" : ", ") + std::to_string(k / 2 + 1);
  if (pairs.empty()) return {};
  return "SMPTE 337M data in " + data_streams_text(found) + " begins after the channel status went out as audio; " +
         "--data-pair " + pairs + " flags it non-audio from the start";
}

std::string aes3_author::summary() const {
  std::string s;
  if (stream_.pcm_type == PCM_TYPE_AES3_302M)
    s = validity() == 0 ? "V 0 (valid) in every subframe"
                        : "V 1 (not valid) in every subframe, as the encoder marks it";
  if (!s.empty()) s += "; ";
  if (options_.library_status || fields_.empty()) return s + "channel status as the encoder writes it";
  s += "channel status authored: professional, " + std::to_string(stream_.rate) + " Hz";
  // Runs of channels alike: "channels 1 to 2 audio, 24-bit words".
  for (size_t k = 0; k < fields_.size();) {
    // end is one past the run's last index and so equals that channel's number from 1: k = 2 and
    // end = 4 print "channels 3 to 4".
    size_t end = k + 1;
    while (end < fields_.size() && fields_[end].non_audio == fields_[k].non_audio &&
           fields_[end].word_length == fields_[k].word_length)
      ++end;
    s += "; channel" + std::string(end - k == 1 ? " " : "s ") + std::to_string(k + 1) +
         (end - k == 1 ? "" : " to " + std::to_string(end)) +
         (fields_[k].non_audio ? " non-audio (SMPTE 337M data), " : " audio, ") +
         std::to_string(fields_[k].word_length) + "-bit words";
    k = end;
  }
  const aes3::status_fields &f = fields_.front();
  if (f.alignment == aes3::alignment_level::smpte_rp155) s += "; alignment level 20 dB below full scale";
  if (f.alignment == aes3::alignment_level::ebu_r68) s += "; alignment level 18.06 dB below full scale";
  if (f.time_of_day) s += "; time of day " + std::to_string(*f.time_of_day) + " sample periods";
  return s;
}

} // namespace kxpcm_tool
