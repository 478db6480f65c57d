// Sequences of calls over all 13 exports from fuzzer bytes, with a host of
// its own: an allocator that counts, fills fresh blocks with garbage and
// fails on demand (once or from then on), message functions that count, and
// a recording output stream whose writes fail on demand in every way a
// stream can answer wrongly (0, one byte short, one byte more, UINT32_MAX).
// Misuse is part of the sequence: calls before Init, after Done, twice,
// null arguments, streams without their slots, and calls into the encoder
// from inside its own callbacks.
//
// After every step the invariants below must hold; any breach aborts:
//   I1  after Free, every block the library took has been given back;
//   I2  nothing is allocated outside New and Init;
//   I3  every FRAME_INFO count equals the bytes written since the record
//       before it (a failed write starts the count afresh);
//   I4  STREAM_FORMAT_INFO comes before the first byte is written;
//   I5  nothing is written after END_OF_STREAM_INFO until an Init succeeds;
//   I6  without a host timestamp in between, a frame's timestamp is the one
//       before it plus that frame's duration (to the tick that truncation
//       takes);
//   I7  a call that fails on a live encoder has sent an error message, and a
//       refused re-entrant call sends exactly the re-entry message;
//   I8  the information queries write exactly their answer;
// and, for the settings of the sequence, run twice without faults:
//   I9  the output does not depend on how the input is cut, on garbage in
//       the blocks the library is given, on the reserved bytes of the
//       settings or on option bits beyond PCM_OPT_BIG_ENDIAN.
// The kernels are forced, by the fuzzer's input, to any level: reference,
// scalar, SSSE3, AVX2, AVX-512 (lowered to what the CPU runs) or the CPU's best.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include "api/encoder.h"
#include "format/formats.h"
#include "format/frame_tables.h"
#include "fuzz_input.h"
#include "kx_enc_pcm.h"

namespace {

// A breached invariant names itself before the fuzzer sees the abort.
#define require(ok, what)                                                                                              \
  do {                                                                                                                 \
    if (!(ok)) {                                                                                                       \
      std::fprintf(stderr, "invariant %s breached: %s\n", what, #ok);                                                  \
      std::abort();                                                                                                    \
    }                                                                                                                  \
  } while (0)

// ------------------------------------------------------------------ input

using kxfuzz::reader;

uint32_t next_random(uint32_t &x) {
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  return x;
}

// ------------------------------------------------------------------- host

enum class write_fault : uint8_t { none, zero, short_by_one, one_more, all_ones };

struct host {
  // allocator
  std::map<void *, uint32_t> live;
  int allocs = 0;
  int fail_alloc_at = 0; // 1-based; 0: never
  bool fail_allocs_after = false;
  uint8_t garbage = 0;
  bool allocation_allowed = false; // inside New or Init
  // messages
  int errors = 0;
  int reentry_errors = 0;
  // stream
  int writes = 0;
  int fail_write_at = 0;
  bool fail_writes_after = false;
  write_fault fault = write_fault::none;
  uint64_t since_record = 0;
  bool announced = false, ended = false, any_written = false;
  bool lpcm_header_pending = false;
  // timestamps
  bool host_timestamp = true; // the next frame follows a host timestamp (or is the first)
  int64_t last_ts = 0;
  uint64_t frames = 0; // frames reported since the stream began (cadence slot)
  const double *durations = nullptr;
  bool video_frames = false;
  // recorded output, for I9
  std::vector<uint8_t> bytes;
  std::vector<frame_info_tt> records;
  // re-entry
  int reenter_op = -1; // call to make from the next callback of the armed kind
  uint32_t reenter_where = 0;
  pcm_encoder_tt *enc = nullptr;
  bool freed_from_callback = false;
};

host *g = nullptr;
constexpr char kReentrant[] = "Encoder called from inside one of its own callbacks; the call is refused";

int on_error(const char *format, ...) {
  ++g->errors;
  if (std::strcmp(format, kReentrant) == 0) ++g->reentry_errors;
  return 0;
}
int on_other_message(const char *, ...) { return 0; }

void *on_malloc(uint32_t size) {
  require(g->allocation_allowed, "I2");
  ++g->allocs;
  if (g->allocs == g->fail_alloc_at || (g->fail_allocs_after && g->fail_alloc_at != 0 && g->allocs > g->fail_alloc_at))
    return nullptr;
  if (size > (64u << 20)) return nullptr; // this host's limit
  void *p = std::malloc(size == 0 ? 1 : size);
  std::memset(p, g->garbage, size);
  g->live[p] = size;
  return p;
}

void on_free(void *p) {
  if (p == nullptr) return;
  require(g->live.erase(p) == 1, "I1"); // only blocks this host handed out
  std::free(p);
}

pcm_resource_fn lookup(const char *name) {
  if (std::strcmp(name, "malloc") == 0) return reinterpret_cast<pcm_resource_fn>(on_malloc);
  if (std::strcmp(name, "free") == 0) return reinterpret_cast<pcm_resource_fn>(on_free);
  if (std::strcmp(name, "err_printf") == 0) return reinterpret_cast<pcm_resource_fn>(on_error);
  return reinterpret_cast<pcm_resource_fn>(on_other_message);
}

void reenter(uint32_t where);

uint32_t write_bytes(bufstream_tt *, const uint8_t *bytes, uint32_t count) {
  reenter(0);
  require(g->announced, "I4");
  require(!g->ended, "I5");
  ++g->writes;
  const bool fail = g->fault != write_fault::none &&
                    (g->writes == g->fail_write_at || (g->fail_writes_after && g->writes > g->fail_write_at));
  if (fail) {
    g->since_record = 0; // a failed write reports nothing; the count starts afresh
    switch (g->fault) {
    case write_fault::zero: return 0;
    case write_fault::short_by_one: return count - 1;
    case write_fault::one_more: return count + 1;
    default: return UINT32_MAX;
    }
  }
  g->since_record += count;
  g->any_written = true;
  g->bytes.insert(g->bytes.end(), bytes, bytes + count);
  return count;
}

uint32_t side_info(bufstream_tt *, uint32_t offset, uint32_t id, void *info, uint32_t size) {
  reenter(id);
  require(offset == 0, "stream");
  if (id == STREAM_FORMAT_INFO) {
    require(size == sizeof(stream_format_tt) && info != nullptr, "calls");
    g->announced = true;
  } else if (id == FRAME_INFO) {
    require(size == sizeof(frame_info_tt) && info != nullptr, "calls");
    frame_info_tt fi;
    std::memcpy(&fi, info, sizeof fi);
    require(fi.bytes == g->since_record, "I3");
    g->since_record = 0;
    g->records.push_back(fi);
    if (g->lpcm_header_pending && fi.bytes == 8 && fi.timestamp == -1) {
      g->lpcm_header_pending = false;
      return 0;
    }
    // I6: one frame's duration after the frame before, unless a host
    // timestamp re-based it; truncation toward zero may take a tick more.
    if (!g->host_timestamp && std::llabs(g->last_ts) < (int64_t{1} << 52) &&
        std::llabs(fi.timestamp) < (int64_t{1} << 52)) {
      const double d = g->durations[g->video_frames ? (g->frames - 1) % 5 : 0];
      const int64_t step = fi.timestamp - g->last_ts;
      require(step >= static_cast<int64_t>(std::floor(d)) - 1 && step <= static_cast<int64_t>(std::ceil(d)) + 1, "I6");
    }
    g->host_timestamp = false;
    g->last_ts = fi.timestamp;
    ++g->frames;
  } else {
    require(id == END_OF_STREAM_INFO && info == nullptr && size == 0, "calls");
    g->ended = true;
  }
  return 0;
}

bufstream_tt g_stream = {nullptr, nullptr, nullptr, write_bytes, nullptr, side_info, nullptr, nullptr, nullptr};

// A call into the encoder from inside one of its callbacks: refused with
// the re-entry message, or, for Free, carried out when the outer call
// returns.
void reenter(uint32_t where) {
  if (g->reenter_op < 0 || where != g->reenter_where || g->enc == nullptr) return;
  const int op = g->reenter_op;
  g->reenter_op = -1;
  const uint8_t pcm[6] = {1, 2, 3, 4, 5, 6};
  const int before = g->reentry_errors, errors = g->errors;
  int32_t r = 1;
  switch (op % 5) {
  case 0: r = pcmOutAudioPutBytes(g->enc, pcm, sizeof pcm); break;
  case 1: r = pcmOutAudioPutBytesEx(g->enc, pcm, sizeof pcm, 1, 1); break;
  case 2: r = pcmOutAudioInit(g->enc, &g_stream); break;
  case 3: r = pcmOutAudioDone(g->enc, op & 8); break;
  default:
    pcmOutAudioFree(g->enc);
    g->freed_from_callback = true;
    return;
  }
  require(r == 1 && g->reentry_errors == before + 1 && g->errors == errors + 1, "I7");
}

// ----------------------------------------------------------------- driver

struct settings_choice {
  pcm_a_settings s;
  uint32_t rate, options;
  int32_t frc;
  kxenc::kernel_level level;
};

settings_choice choose_settings(reader &r) {
  settings_choice c{};
  std::memset(&c.s, 0, sizeof c.s);
  const uint8_t t = r.take<uint8_t>();
  // A format by its code's place; now and then no format at all.
  c.s.pcm_type = t < 250 ? kxfuzz::kFormatsByCode[t % kxfuzz::kFormatsByCode.size()] : t;
  const uint8_t n = r.take<uint8_t>();
  c.s.num_channels = static_cast<uint16_t>(n < 240 ? n % 9 : n * 97u);
  c.s.channel_mode = r.take<int8_t>() % 4;
  c.s.bits_code = r.take<uint8_t>() % 3;
  c.s.emphasis = r.take<uint8_t>() % 2;
  c.s.mute_flag = r.take<uint8_t>() % 2;
  c.s.drc_code = r.take<int32_t>();
  c.s.time_offset = r.take<int32_t>();
  c.s.time_scale = r.take<int32_t>();
  c.rate = r.take<uint8_t>() % 2 ? 96000 : 48000;
  c.frc = r.take<uint8_t>() % 10;
  c.options = r.take<uint8_t>() & 1u;
  c.level = static_cast<kxenc::kernel_level>(r.take<uint8_t>() % 6);
  return c;
}

const double *durations_of(const settings_choice &c, bool &video_frames) {
  const kxenc::format_desc *f = kxenc::find_format(c.s.pcm_type);
  video_frames = f != nullptr && f->video_frames;
  if (video_frames) return kxenc::kAes3Ticks[kxenc::is_frame_rate_code(c.frc) ? c.frc - 1 : 0].data();
  // A code that is no format makes no encoder: any durations serve.
  return kxenc::fixed_frame_ticks(f != nullptr ? f : kxenc::find_format(PCM_TYPE_DVD)).data();
}

pcm_encoder_tt *create(host &h, const settings_choice &c, uint32_t extra_options) {
  h.allocation_allowed = true;
  const int errors = h.errors;
  pcm_encoder_tt *enc = pcmOutAudioNew(lookup, &c.s, c.options | extra_options, c.frc, c.rate);
  h.allocation_allowed = false;
  if (enc == nullptr) require(h.errors > errors, "I7");
  if (enc != nullptr) kxenc::force_kernel_level(enc, c.level);
  return enc;
}

int32_t init(host &h, pcm_encoder_tt *enc, bufstream_tt *bs) {
  h.allocation_allowed = true;
  const int32_t r = pcmOutAudioInit(enc, bs);
  h.allocation_allowed = false;
  if (r == 0 && bs == &g_stream) h.ended = false;
  return r;
}

// I8: the information queries.
void ask_information(reader &r) {
  require(pcmOutAudioGetLastErrString() != nullptr && pcmOutAudioGetLastErrString()[0] == '\0', "I8");
  const int32_t id = r.take<int8_t>();
  const pcm_api_info_fn fn = pcmOutAudioGetAPIExt(id);
  require((fn != nullptr) == (id == PCM_API_INFO_FN), "I8");
  const pcm_api_info_fn info = pcmOutAudioGetAPIExt(PCM_API_INFO_FN);
  uint8_t buffer[32];
  std::memset(buffer, 0xEE, sizeof buffer);
  const int32_t which = r.take<int8_t>();
  const size_t answer = which == 3 ? 4 : which == 4 ? 12 : which == 5 ? 14 : 0;
  require(info(which, buffer) == (answer != 0 ? 0 : 1), "I8");
  for (size_t i = answer; i < sizeof buffer; ++i) require(buffer[i] == 0xEE, "I8");
  require(info(which, nullptr) == 1, "I8");
}

void check_settings_calls(reader &r, const settings_choice &c) {
  pcm_a_settings s = c.s;
  const int32_t profile = r.take<int32_t>() & 0x1FFFF;
  const int32_t a = pcmOutAudioChkSettings(lookup, &s, profile, c.rate, r.take<uint8_t>());
  require(a >= 0, "calls");
  require(pcmOutAudioCheckSettings(&s, profile, c.rate) == pcmOutAudioCheckFirst(lookup, &s, profile, c.rate), "calls");
  require(pcmOutAudioCheckNext() == PCM_CHECK_OK, "calls");
  if (pcmOutAudioDefaults(&s, profile) != nullptr) require(pcmOutAudioCheckSettings(&s, profile, 48000) == 0, "calls");
}

// I9: the same settings fed one way and another, with no fault.
void independence(const settings_choice &c, uint32_t seed, const std::vector<uint32_t> &cuts) {
  std::vector<uint8_t> input(24 * 1024 + seed % 4096);
  uint32_t x = seed | 1u;
  for (uint8_t &b : input) b = static_cast<uint8_t>(next_random(x));
  auto run = [&](bool noisy) {
    host h;
    g = &h;
    h.garbage = noisy ? static_cast<uint8_t>(seed) : 0;
    settings_choice d = c;
    if (noisy)
      d.level = static_cast<kxenc::kernel_level>((static_cast<int>(c.level) + 1 + seed % 5) % 6); // and other kernels
    if (noisy)
      for (size_t i = 0; i < sizeof d.s.reserved; i += 97) d.s.reserved[i] = static_cast<uint8_t>(i + seed);
    h.durations = durations_of(d, h.video_frames);
    h.lpcm_header_pending = !h.video_frames;
    pcm_encoder_tt *enc = create(h, d, noisy ? (seed & ~1u) : 0u);
    std::vector<uint8_t> out;
    if (enc == nullptr) return out;
    if (init(h, enc, &g_stream) == 0) {
      size_t pos = 0;
      for (size_t k = 0; pos < input.size(); ++k) {
        size_t n = noisy && !cuts.empty() ? cuts[k % cuts.size()] % 5000 + 1 : input.size();
        if (n > input.size() - pos) n = input.size() - pos;
        require(pcmOutAudioPutBytes(enc, input.data() + pos, static_cast<uint32_t>(n)) == 0, "calls");
        pos += n;
      }
      require(pcmOutAudioDone(enc, 0) == 0, "calls");
    }
    pcmOutAudioFree(enc);
    require(h.live.empty(), "I1");
    out = h.bytes;
    for (const frame_info_tt &f : h.records) {
      const auto *p = reinterpret_cast<const uint8_t *>(&f.bytes);
      out.insert(out.end(), p, p + 4);
      const auto *t = reinterpret_cast<const uint8_t *>(&f.timestamp);
      out.insert(out.end(), t, t + 8);
    }
    return out;
  };
  require(run(true) == run(false), "I9");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  reader r{data, size};
  const settings_choice c = choose_settings(r);
  const uint32_t seed = r.take<uint32_t>();
  std::vector<uint32_t> cuts;

  host h;
  g = &h;
  h.garbage = r.take<uint8_t>();
  h.durations = durations_of(c, h.video_frames);
  h.lpcm_header_pending = !h.video_frames;
  pcm_encoder_tt *enc = nullptr;
  std::vector<uint8_t> pcm(1 << 17);
  uint32_t x = seed | 1u;
  for (uint8_t &b : pcm) b = static_cast<uint8_t>(next_random(x));

  for (int step = 0; step < 64 && r.n > 0; ++step) {
    const uint8_t op = r.take<uint8_t>();
    h.enc = enc;
    h.freed_from_callback = false;
    const int errors = h.errors;
    int32_t result = 0;
    bool judged = false; // the result of a call on a live encoder
    switch (op % 12) {
    case 0:
      if (enc == nullptr) {
        enc = create(h, c, 0);
        // A new encoder writes a new stream: its own announcement, stream
        // header, first timestamp and cadence.
        h.announced = h.ended = false;
        h.lpcm_header_pending = !h.video_frames;
        h.host_timestamp = true;
        h.frames = 0;
        h.since_record = 0;
      }
      break;
    case 1: {
      const uint8_t k = r.take<uint8_t>();
      bufstream_tt partial = g_stream;
      if (k & 1) partial.write_bytes = nullptr;
      if (k & 2) partial.side_info = nullptr;
      result = init(h, enc, k % 5 == 4 ? nullptr : (k & 3) != 0 ? &partial : &g_stream);
      judged = enc != nullptr;
      break;
    }
    case 2:
    case 3: {
      const uint32_t n = r.take<uint16_t>() % (1u << 17);
      cuts.push_back(n);
      const uint8_t *p = (op & 16) ? nullptr : pcm.data();
      if (op % 12 == 2) {
        result = pcmOutAudioPutBytes(enc, p, n);
      } else {
        const uint64_t ts = r.take<uint32_t>();
        const int32_t base = r.take<int16_t>();
        // The timestamp re-bases the frames this very call writes.
        if (enc != nullptr && p != nullptr && n != 0) h.host_timestamp = true;
        result = pcmOutAudioPutBytesEx(enc, p, n, ts, base);
      }
      judged = enc != nullptr;
      break;
    }
    case 4:
      result = pcmOutAudioDone(enc, r.take<uint8_t>() % 3 == 0 ? 1 : 0);
      judged = enc != nullptr;
      break;
    case 5:
      pcmOutAudioFree(enc);
      enc = nullptr;
      require(h.live.empty(), "I1");
      break;
    case 6: check_settings_calls(r, c); break;
    case 7: ask_information(r); break;
    case 8:
      h.reenter_op = r.take<uint8_t>();
      h.reenter_where = (r.take<uint8_t>() % 4 == 0) ? 0u
                        : (op & 32)                  ? FRAME_INFO
                        : (op & 64)                  ? END_OF_STREAM_INFO
                                                     : STREAM_FORMAT_INFO;
      break;
    case 9: {
      const uint8_t k = r.take<uint8_t>();
      h.fault = static_cast<write_fault>(k % 5);
      h.fail_write_at = h.writes + 1 + (k >> 4);
      h.fail_writes_after = (op & 32) != 0;
      break;
    }
    case 10:
      h.fail_alloc_at = h.allocs + 1 + r.take<uint8_t>() % 3;
      h.fail_allocs_after = (op & 32) != 0;
      break;
    default:
      h.fault = write_fault::none;
      h.fail_alloc_at = 0;
      break;
    }
    if (judged && result != 0 && !h.freed_from_callback) require(h.errors > errors, "I7");
    if (h.freed_from_callback) {
      enc = nullptr; // released when the call returned
      require(h.live.empty(), "I1");
    }
  }
  pcmOutAudioFree(enc);
  require(h.live.empty(), "I1");
  g = nullptr;

  h.fault = write_fault::none;
  if (c.s.pcm_type != 0) independence(c, seed, cuts);
  return 0;
}
