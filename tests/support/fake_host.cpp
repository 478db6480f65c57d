/*
 * Plays the host's side of the encoder interface and drives the encoder through it. Lookup,
 * allocation and message callbacks find their state through the current host, while the stream
 * callbacks find theirs through host_data. Both record what they are given, and fault settings
 * change their answers at chosen calls. encode and session wrap the calls in the order New, Init,
 * PutBytes, Done or Free around these fakes, and the remaining helpers build input or convert
 * samples for comparison.
 */
#include "fake_host.h"

#include <algorithm>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

namespace kxtest {
namespace {

// Allocation and lookup need a live host here; record and host_free also accept null.
fake_host *g_current = nullptr;
std::vector<fake_host *> g_hosts; // every live host, newest last

// Arguments are taken from ap in step with each %d found. Any other conversion would be skipped
// without taking its argument, shifting those after it. A null format is stored as empty text.
void record(const char *level, const char *format, va_list ap) {
  message m{level, format ? format : "", {}};
  // The library passes %d conversions only.
  for (const char *p = format; p && *p; ++p)
    if (p[0] == '%' && p[1] == 'd') {
      m.args.push_back(va_arg(ap, int));
      ++p;
    }
  if (g_current) g_current->messages.push_back(std::move(m));
}

// Indexed by the template argument of message_fn_of. The callbacks get no user pointer, so each
// level needs a function of its own.
constexpr const char *kLevels[] = {"err", "wrn", "inf"};

// The host's err_printf (0), wrn_printf (1) and inf_printf (2).
template <int Level> int message_fn_of(const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  record(kLevels[Level], format, ap);
  va_end(ap);
  return 0;
}

void *host_malloc(uint32_t size) {
  fake_host *h = g_current;
  // Size and call number are recorded before the fault check, so a refused request still counts.
  // With fail_alloc_at 3, calls 1 and 2 succeed and call 3 returns null; 0 turns the fault off.
  h->alloc_sizes.push_back(size);
  ++h->alloc_calls;
  if (h->fail_alloc_at != 0 &&
      (h->alloc_calls == h->fail_alloc_at || (h->fail_allocs_onwards && h->alloc_calls > h->fail_alloc_at)))
    return nullptr;
  // A zero-size request still asks for one byte, since malloc(0) may return null and look like a
  // failure.
  void *p = std::malloc(size ? size : 1);
  h->live[p] = size;
  return p;
}

// A block goes back to whichever live host handed it out.
void host_free(void *p) {
  if (p == nullptr) return;
  // The owner may no longer be the current host, so all live ones are searched. Erasing the entry
  // means a second free of the same block is counted below and never reaches std::free.
  for (fake_host *h : g_hosts) {
    auto it = h->live.find(p);
    if (it != h->live.end()) {
      h->live.erase(it);
      std::free(p);
      return;
    }
  }
  if (g_current) ++g_current->bad_frees;
}

pcm_resource_fn lookup_fn(const char *name) {
  fake_host *h = g_current;
  // Recorded before the answer is chosen, so names answered with null are listed too.
  h->lookups.emplace_back(name);
  const std::string n = name;
  if (n == "malloc" && h->has_malloc) return reinterpret_cast<pcm_resource_fn>(host_malloc);
  if (n == "free" && h->has_free) return reinterpret_cast<pcm_resource_fn>(host_free);
  if (n == "err_printf" && h->has_err) return reinterpret_cast<pcm_resource_fn>(message_fn_of<0>);
  if (n == "wrn_printf" && h->has_wrn) return reinterpret_cast<pcm_resource_fn>(message_fn_of<1>);
  if (n == "inf_printf" && h->has_inf) return reinterpret_cast<pcm_resource_fn>(message_fn_of<2>);
  return nullptr;
}

} // namespace

fake_host::fake_host() {
  g_hosts.push_back(this);
  g_current = this;
}

// An encoder must be freed before its host goes, or its blocks are reported here as a test
// failure. Blocks still listed are then released.
fake_host::~fake_host() {
  EXPECT_TRUE(live.empty()) << live.size() << " block(s) not given back";
  EXPECT_EQ(bad_frees, 0);
  for (auto &[p, size] : live) std::free(p);
  std::erase(g_hosts, this);
  // The newest remaining host takes over; destroying an older one leaves the current host as it
  // is.
  if (g_current == this) g_current = g_hosts.empty() ? nullptr : g_hosts.back();
}

resource_lookup fake_host::lookup() const { return lookup_fn; }

fake_host *fake_host::current() { return g_current; }

std::vector<message> fake_host::errors() const {
  std::vector<message> out;
  for (const message &m : messages)
    if (m.level == "err") out.push_back(m);
  return out;
}

std::vector<std::string> fake_host::formats() const {
  std::vector<std::string> out;
  for (const message &m : messages) out.push_back(m.format);
  return out;
}

// Members not set here stay zero. host_data holds this object's address, which a copy would leave
// pointing at the original.
fake_stream::fake_stream() : bs_{} {
  bs_.write_bytes = write_bytes;
  bs_.side_info = side_info;
  bs_.host_data = this;
}

uint32_t fake_stream::write_bytes(bufstream_tt *bs, const uint8_t *bytes, uint32_t count) {
  auto *s = static_cast<fake_stream *>(bs->host_data);
  // What is stored and what is reported differ for some faults. Asked for 512 bytes, short_by_one
  // stores and reports 511, zero stores and reports 0, and one_more stores nothing but reports
  // 513.
  uint32_t taken = count, answer = count;
  ++s->write_calls;
  if (s->short_write_at != 0 &&
      (s->write_calls == s->short_write_at || (s->fail_writes_onwards && s->write_calls > s->short_write_at))) {
    switch (s->write_fault_kind) {
    case write_fault::short_by_one: taken = answer = count > 1 ? count - 1 : 0; break;
    case write_fault::zero: taken = answer = 0; break;
    case write_fault::one_more: taken = 0, answer = count + 1; break;
    case write_fault::all_ones: taken = 0, answer = UINT32_MAX; break;
    }
  }
  // The bytes are copied now, as the caller may reuse its buffer; the address is kept only as a
  // value.
  stream_event e{stream_event::write, 0, taken, bytes, std::vector<uint8_t>(bytes, bytes + taken), count};
  s->bytes.insert(s->bytes.end(), bytes, bytes + taken);
  s->events.push_back(std::move(e));
  return answer;
}

uint32_t fake_stream::side_info(bufstream_tt *bs, uint32_t offset, uint32_t id, void *info, uint32_t size) {
  auto *s = static_cast<fake_stream *>(bs->host_data);
  EXPECT_EQ(offset, 0u);
  stream_event e{stream_event::side_info, id, size, info, {}};
  if (info != nullptr && size != 0) {
    const auto *p = static_cast<const uint8_t *>(info);
    e.data.assign(p, p + size);
  }
  s->events.push_back(std::move(e));
  // The event has been recorded by now, so a refused record still shows in events.
  return (id == STREAM_FORMAT_INFO && s->refuse_stream_format) ? 1u : 0u;
}

std::vector<frame_info_tt> fake_stream::frame_infos() const {
  std::vector<frame_info_tt> out;
  for (const stream_event &e : events)
    if (e.kind == stream_event::side_info && e.id == FRAME_INFO) {
      frame_info_tt fi{};
      EXPECT_EQ(e.data.size(), sizeof fi);
      std::memcpy(&fi, e.data.data(), sizeof fi);
      out.push_back(fi);
    }
  return out;
}

std::vector<std::vector<uint8_t>> fake_stream::writes() const {
  std::vector<std::vector<uint8_t>> out;
  for (const stream_event &e : events)
    if (e.kind == stream_event::write) out.push_back(e.data);
  return out;
}

int fake_stream::count(uint32_t side_id) const {
  int n = 0;
  for (const stream_event &e : events)
    if (e.kind == stream_event::side_info && e.id == side_id) ++n;
  return n;
}

pcm_a_settings make_settings(int32_t pcm_type, uint16_t channels, int32_t bits_code) {
  pcm_a_settings s;
  // Clears padding as well as fields, so everything not assigned below is zero.
  std::memset(&s, 0, sizeof s);
  s.pcm_type = pcm_type;
  s.drc_code = 128;
  s.num_channels = channels;
  s.bits_code = bits_code;
  return s;
}

// Needs a live fake_host, whose lookup the encoder is created with.
encoded encode(const pcm_a_settings &settings, uint32_t options, int32_t frame_rate_code, uint32_t sample_rate,
               const std::vector<uint8_t> &input, size_t chunk, void (*prepare)(pcm_encoder_tt *)) {
  encoded out;
  fake_stream stream;
  pcm_encoder_tt *enc =
      pcmOutAudioNew(fake_host::current()->lookup(), &settings, options, frame_rate_code, sample_rate);
  EXPECT_NE(enc, nullptr);
  if (enc == nullptr) return out;
  if (prepare != nullptr) prepare(enc);
  EXPECT_EQ(pcmOutAudioInit(enc, stream.bs()), 0);
  // With chunk 0 the whole input goes in one call. If the input is empty too, step is 0 but the
  // loop never runs. Ten bytes in chunks of 4 go as 4, 4 and 2.
  const size_t step = chunk == 0 ? input.size() : chunk;
  for (size_t pos = 0; pos < input.size(); pos += step) {
    const size_t n = std::min(step, input.size() - pos);
    // Feeding goes on after an error, and the OR keeps an early failure visible behind later
    // successes.
    out.result |= pcmOutAudioPutBytes(enc, input.data() + pos, static_cast<uint32_t>(n));
  }
  out.result |= pcmOutAudioDone(enc, 0);
  pcmOutAudioFree(enc);
  out.bytes = stream.bytes;
  out.frames = stream.frame_infos();
  out.writes = stream.writes();
  return out;
}

std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
  std::vector<uint8_t> out(n);
  // Xorshift never leaves state 0, so the added constant gives seed 0 a usable start of 12345.
  uint32_t x = seed * 2654435761u + 12345u;
  for (uint8_t &b : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<uint8_t>(x >> 11);
  }
  return out;
}

std::vector<uint8_t> ramp(size_t n) {
  std::vector<uint8_t> b(n);
  // The cast wraps modulo 256: byte 36 is 253 and byte 37 is 260 - 256 = 4. As 7 is odd, the
  // pattern repeats only after 256 bytes.
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + 1);
  return b;
}

// from + n must not exceed b.size(); no check is made.
std::vector<uint8_t> slice(const std::vector<uint8_t> &b, size_t from, size_t n) {
  return std::vector<uint8_t>(b.begin() + static_cast<std::ptrdiff_t>(from),
                              b.begin() + static_cast<std::ptrdiff_t>(from + n));
}

unsigned sample_width(int32_t bits_code) { return bits_code == PCM_BITS_16 ? 2 : 3; }

unsigned sample_bits(int32_t bits_code) { return bits_code == PCM_BITS_16 ? 16 : bits_code == PCM_BITS_20 ? 20 : 24; }

std::vector<uint8_t> reversed_samples(std::vector<uint8_t> input, unsigned width) {
  // An incomplete sample at the end stays as it is: with width 3, seven bytes give two reversed
  // samples and one untouched byte.
  for (size_t i = 0; i + width <= input.size(); i += width)
    std::reverse(input.begin() + static_cast<std::ptrdiff_t>(i),
                 input.begin() + static_cast<std::ptrdiff_t>(i + width));
  return input;
}

std::vector<uint32_t> input_samples(const std::vector<uint8_t> &input, int32_t bits_code, bool big_endian) {
  const unsigned w = sample_width(bits_code);
  std::vector<uint32_t> out;
  for (size_t i = 0; i + w <= input.size(); i += w) {
    uint32_t v = 0;
    // k is the significance of the byte, lowest first. Bytes 12 34 56 (hex) give 0x563412 in
    // little-endian order and 0x123456 in big-endian order. An incomplete sample at the end is
    // dropped.
    for (unsigned k = 0; k < w; ++k) v |= uint32_t{input[i + (big_endian ? w - 1 - k : k)]} << (8 * k);
    out.push_back(v);
  }
  return out;
}

std::vector<uint8_t> input_bytes(const std::vector<uint32_t> &samples, int32_t bits_code, bool big_endian) {
  const unsigned w = sample_width(bits_code);
  std::vector<uint8_t> out;
  out.reserve(samples.size() * w);
  for (uint32_t v : samples)
    for (unsigned k = 0; k < w; ++k) out.push_back(static_cast<uint8_t>(v >> (8 * (big_endian ? w - 1 - k : k))));
  return out;
}

std::vector<uint32_t> frame_sizes(const std::vector<frame_info_tt> &frames) {
  std::vector<uint32_t> out;
  for (const frame_info_tt &f : frames) out.push_back(f.bytes);
  return out;
}

session::session(const pcm_a_settings &s, uint32_t rate, uint32_t options, int32_t frame_rate_code) {
  // host and stream are declared before enc, so this session's host is already the current one
  // here.
  enc = pcmOutAudioNew(host.lookup(), &s, options, frame_rate_code, rate);
  EXPECT_NE(enc, nullptr);
  EXPECT_EQ(pcmOutAudioInit(enc, stream.bs()), 0);
}

// Runs before the members are destroyed, so the encoder can still reach its stream and give its
// blocks back before the host checks for leaks.
session::~session() { pcmOutAudioFree(enc); }

int32_t session::put(const std::vector<uint8_t> &b) {
  return pcmOutAudioPutBytes(enc, b.data(), static_cast<uint32_t>(b.size()));
}

int32_t session::put_at(const std::vector<uint8_t> &b, uint64_t timestamp, int32_t timebase) {
  return pcmOutAudioPutBytesEx(enc, b.data(), static_cast<uint32_t>(b.size()), timestamp, timebase);
}

std::vector<int64_t> session::timestamps() const {
  std::vector<int64_t> out;
  for (const frame_info_tt &f : stream.frame_infos()) out.push_back(f.timestamp);
  return out;
}

std::vector<uint32_t> session::counts() const { return frame_sizes(stream.frame_infos()); }

} // namespace kxtest
