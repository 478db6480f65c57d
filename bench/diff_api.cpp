// Differential host: one table of calls through the 13 exports of a shared
// library loaded by path, with everything the library does at the boundary
// written to standard output, one event a line: every name it looks up,
// every allocation (its size and order) and which block it gives back, every
// message with its arguments, every write (its size and a hash of its
// bytes), every FRAME_INFO, STREAM_FORMAT_INFO and END_OF_STREAM_INFO with
// their fields, and every result. Two builds of the library that behave
// alike print the same text:
//
//   kx_diff_api OLD/libkx_enc_pcm.so >old.log
//   kx_diff_api NEW/libkx_enc_pcm.so >new.log
//   cmp old.log new.log
//
// The table: every format code (and one that is none) at every width, 1 to
// 8 channels (SMPTE 382M also 9, 17 and 64), both rates, both byte orders,
// every frameRateCode (and 0 and 10), input in uneven pieces through both
// puts with timestamps of several timebases, start offsets, the flags of
// the LPCM headers; with allocations, writes and the stream format record
// refused at each place; calls out of order and from inside callbacks; the
// checks and presets over every profile code range; the information query.
#include <dlfcn.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "kx_enc_pcm.h"

namespace {

// ---------------------------------------------------------------------------
// The library, by name
// ---------------------------------------------------------------------------

struct library {
  decltype(&pcmOutAudioNew) New;
  decltype(&pcmOutAudioInit) Init;
  decltype(&pcmOutAudioPutBytes) Put;
  decltype(&pcmOutAudioPutBytesEx) PutEx;
  decltype(&pcmOutAudioDone) Done;
  decltype(&pcmOutAudioFree) Free;
  decltype(&pcmOutAudioDefaults) Defaults;
  decltype(&pcmOutAudioChkSettings) ChkSettings;
  decltype(&pcmOutAudioCheckSettings) CheckSettings;
  decltype(&pcmOutAudioCheckFirst) CheckFirst;
  decltype(&pcmOutAudioCheckNext) CheckNext;
  decltype(&pcmOutAudioGetAPIExt) GetAPIExt;
  decltype(&pcmOutAudioGetLastErrString) GetLastErrString;
};

// F is deduced from the field passed in, so the pointer gets the type the header declares for that
// export. A missing name ends the run with status 2 before any event is logged, because load binds
// every field before main calls the library.
template <typename F> void bind(void *so, const char *name, F &f) {
  void *p = dlsym(so, name);
  if (p == nullptr) {
    std::fprintf(stderr, "kx_diff_api: the library has no %s\n", name);
    std::exit(2);
  }
  f = reinterpret_cast<F>(p);
}

library load(const char *path) {
  // RTLD_NOW resolves the library's own undefined symbols here, so a broken build fails at load
  // and not halfway through a log. The handle is not closed, since the pointers in lib must stay
  // valid until the process ends.
  void *so = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (so == nullptr) {
    std::fprintf(stderr, "kx_diff_api: %s\n", dlerror());
    std::exit(2);
  }
  library l{};
  bind(so, "pcmOutAudioNew", l.New);
  bind(so, "pcmOutAudioInit", l.Init);
  bind(so, "pcmOutAudioPutBytes", l.Put);
  bind(so, "pcmOutAudioPutBytesEx", l.PutEx);
  bind(so, "pcmOutAudioDone", l.Done);
  bind(so, "pcmOutAudioFree", l.Free);
  bind(so, "pcmOutAudioDefaults", l.Defaults);
  bind(so, "pcmOutAudioChkSettings", l.ChkSettings);
  bind(so, "pcmOutAudioCheckSettings", l.CheckSettings);
  bind(so, "pcmOutAudioCheckFirst", l.CheckFirst);
  bind(so, "pcmOutAudioCheckNext", l.CheckNext);
  bind(so, "pcmOutAudioGetAPIExt", l.GetAPIExt);
  bind(so, "pcmOutAudioGetLastErrString", l.GetLastErrString);
  return l;
}

// Filled once by main before the first run. It is global because write_fn, which gets no context
// of its own from the host, calls back through it.
library lib;

// ---------------------------------------------------------------------------
// The logging host
// ---------------------------------------------------------------------------

uint64_t fnv1a(const uint8_t *p, size_t n, uint64_t h = 1469598103934665603ull) {
  // The start value h is a parameter so that a caller can fold one more value into the hash;
  // side_info_fn passes reserved0 this way. With n 0 the result is h itself.
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
  return h;
}

// The one state shared by the callbacks and the runs. The callbacks take no user pointer, so
// run_encode and run_misuse set the faults here before calling the library and the callbacks read
// them back. Counts start at 1, so a fault number of 0 matches no call.
struct host_state {
  // Allocations: the k-th (from 1, over the whole run) is refused when
  // fail_alloc is k counted from the start of the case.
  uint64_t allocs = 0, case_allocs = 0, fail_alloc = 0;
  // The log shows this number and not the address, since addresses change from run to run and
  // would make equal builds differ. Numbers restart with each case, while a block that was not
  // given back stays in the map across cases.
  std::map<void *, uint64_t> blocks; // block -> its allocation number
  // Writes: the k-th of the case takes nothing when fail_write is k.
  uint64_t writes = 0, fail_write = 0;
  bool refuse_format = false;
  // From inside write_bytes: a call back into the encoder.
  enum class reenter { none, put, free_it, init, done } reentry = reenter::none;
  // The encoder that a reentrant call acts on. write_fn sets it to null after freeing it, which is
  // how run_encode learns that its own handle is dead.
  pcm_encoder_tt *enc = nullptr;
  bool no_malloc = false, no_messages = false;
} g;

void out(const char *format, ...) __attribute__((format(printf, 1, 2)));
void out(const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  std::vprintf(format, ap);
  va_end(ap);
  std::putchar('\n');
}

// Messages: the format as passed and its %d arguments (the library's
// messages take %d only), up to three.
int message(const char *level, const char *format, va_list ap) {
  // The arguments are gathered first because the line prints the raw format before them: "rate %d
  // bits %d" with 48000 and 16 gives the quoted format followed by 48000 16. Logging the format
  // unexpanded shows a change of wording and a change of values separately.
  int args[3] = {};
  int n = 0;
  for (const char *p = format; *p != '\0' && n < 3; ++p)
    if (p[0] == '%' && p[1] == 'd') args[n++] = va_arg(ap, int);
  std::printf("  %s \"%s\"", level, format);
  for (int k = 0; k < n; ++k) std::printf(" %d", args[k]);
  std::putchar('\n');
  return 0;
}
// The host's err_printf, wrn_printf and inf_printf.
constexpr char kErr[] = "err", kWrn[] = "wrn", kInf[] = "inf";
// A message callback is not told its level, so each level gets its own instance of this function.
// The level is a template argument, which is why the names above are arrays with static storage
// and not plain literals.
template <const char *Level> int message_of(const char *f, ...) {
  va_list ap;
  va_start(ap, f);
  message(Level, f, ap);
  va_end(ap);
  return 0;
}

void *malloc_fn(uint32_t size) {
  // Both counters rise before the refusal is tested, so a refused request uses up a number: with
  // fail_alloc 2 the log reads #1, refused, #3.
  ++g.case_allocs;
  ++g.allocs;
  if (g.case_allocs == g.fail_alloc) {
    out("  malloc %u refused", size);
    return nullptr;
  }
  // A request for 0 bytes is served with 1, because std::malloc(0) may return null and the library
  // would take that for a refusal.
  void *b = std::malloc(size == 0 ? 1 : size);
  g.blocks[b] = g.case_allocs;
  out("  malloc %u -> #%llu", size, static_cast<unsigned long long>(g.case_allocs));
  return b;
}
void free_fn(void *b) {
  const auto it = g.blocks.find(b);
  // A pointer not in the map, such as a null or one already given back, is logged and left alone.
  // Passing it to std::free could crash the host and lose the rest of the log.
  if (it == g.blocks.end()) {
    out("  free of a block not handed out");
    return;
  }
  out("  free #%llu", static_cast<unsigned long long>(it->second));
  // The entry goes before the block is released, so a second free of the same pointer takes the
  // branch above, and an address that malloc reuses gets a fresh number.
  g.blocks.erase(it);
  std::free(b);
}

pcm_resource_fn lookup_fn(const char *name) {
  // The name is logged before the answer is chosen, so lookups that end in null show up too, as
  // does the order in which the library asks.
  std::printf("  lookup %s\n", name);
  const std::string n = name;
  if (n == "malloc") return g.no_malloc ? nullptr : reinterpret_cast<pcm_resource_fn>(malloc_fn);
  if (n == "free") return reinterpret_cast<pcm_resource_fn>(free_fn);
  // Tested after malloc and free, so that no_messages takes away only the three message functions
  // and the encoder can still allocate.
  if (g.no_messages) return nullptr;
  if (n == "err_printf") return reinterpret_cast<pcm_resource_fn>(message_of<kErr>);
  if (n == "wrn_printf") return reinterpret_cast<pcm_resource_fn>(message_of<kWrn>);
  if (n == "inf_printf") return reinterpret_cast<pcm_resource_fn>(message_of<kInf>);
  return nullptr;
}

// Static storage, so all zeros. It is separate from the buffer run_encode is feeding, and the
// reentrant put takes 4 bytes of it.
uint8_t g_other_input[64];

uint32_t write_fn(bufstream_tt *, const uint8_t *bytes, uint32_t count) {
  ++g.writes;
  out("  write %u %016llx", count, static_cast<unsigned long long>(fnv1a(bytes, count)));
  // The call back happens after the write is logged and before it is answered, while the library
  // is still inside its own put. Apart from free_it, the setting stays on and the call is repeated
  // at each later write until run_encode clears it.
  switch (g.reentry) {
  case host_state::reenter::put: out("  reentrant put -> %d", lib.Put(g.enc, g_other_input, 4)); break;
  case host_state::reenter::init: out("  reentrant init -> %d", lib.Init(g.enc, nullptr)); break;
  case host_state::reenter::done: out("  reentrant done -> %d", lib.Done(g.enc, 0)); break;
  case host_state::reenter::free_it:
    // Cleared before Free, so that a write made during Free cannot free the encoder a second time.
    g.reentry = host_state::reenter::none;
    out("  free from write_bytes");
    lib.Free(g.enc);
    g.enc = nullptr;
    break;
  case host_state::reenter::none: break;
  }
  // A refusal is an answer one byte short: a write of 192 bytes returns 191. The count is of
  // writes in this case, so fail_write 3 hits only the third.
  if (g.writes == g.fail_write) {
    out("  write refused");
    return count - 1;
  }
  return count;
}

uint32_t side_info_fn(bufstream_tt *, uint32_t offset, uint32_t id, void *info, uint32_t size) {
  // A record is decoded only if its size is exactly that of the header's struct. Any other size
  // falls through to the generic line at the end, so a changed layout appears in the log and is
  // not misread.
  if (id == FRAME_INFO && info != nullptr && size == sizeof(frame_info_tt)) {
    frame_info_tt fi;
    // Copied out because info is an untyped pointer whose alignment is not known here.
    std::memcpy(&fi, info, sizeof fi);
    out("  FRAME_INFO %u %lld", fi.bytes, static_cast<long long>(fi.timestamp));
    return 0;
  }
  if (id == STREAM_FORMAT_INFO && info != nullptr && size == sizeof(stream_format_tt)) {
    stream_format_tt sf;
    std::memcpy(&sf, info, sizeof sf);
    const audio_format_tt &a = *sf.audio_format;
    // The reserved arrays are reduced to hashes, and sf.reserved0 is the start value of the first
    // one, so a difference in any of these fields changes the line without printing them all.
    out("  STREAM_FORMAT_INFO type %d reserved %016llx | %u ch %u Hz %u B/s %u bits emph %u mute %u drc %u res %u "
        "%016llx",
        sf.kx_stream_type, static_cast<unsigned long long>(fnv1a(sf.reserved, sizeof sf.reserved, sf.reserved0)),
        a.channels, a.sample_rate, a.bytes_per_second, a.bits_per_sample, a.emphasis, a.mute_flag, a.drc_code,
        a.reserved0, static_cast<unsigned long long>(fnv1a(a.reserved, sizeof a.reserved)));
    // The refusal comes after the record is logged, so its contents can be compared in that case
    // as well.
    return g.refuse_format ? 1 : 0;
  }
  out("  side_info offset %u id %08x size %u %s", offset, id, size, info == nullptr ? "null" : "record");
  return 0;
}

// Initialised by position, so the order must follow the header's struct. Only write_bytes and
// side_info are given; the other members are null.
bufstream_tt g_stream = {nullptr, nullptr, nullptr, write_fn, nullptr, side_info_fn, nullptr, nullptr, nullptr};

// ---------------------------------------------------------------------------
// Encodes
// ---------------------------------------------------------------------------

struct encode_case {
  int32_t pcm_type = PCM_TYPE_DVD;
  int32_t bits_code = PCM_BITS_16;
  uint16_t channels = 2;
  int32_t channel_mode = 0;
  uint32_t rate = 48000;
  uint32_t options = 0;
  int32_t frc = 0;
  int32_t emphasis = 0, mute = 0, drc = 128;
  int64_t time_offset = 0;
  int32_t time_scale = 0;
  uint64_t fail_alloc = 0, fail_write = 0;
  bool refuse_format = false;
  // 0 is one Put; 1 is Put in the repeating sizes 1, 7, 4099, 333; 2 is PutEx in tenths; 3 is
  // PutEx in the repeating sizes 5, 4096, 1, 65537.
  int pieces = 0; // which cut of the input
  int32_t abort = 0;
  host_state::reenter reentry = host_state::reenter::none;
};

uint32_t g_seed = 1;
uint32_t next_random() {
  // A linear congruential step modulo 2^32. The low 8 bits are dropped because they repeat after
  // short periods. From seed 1 the state becomes 1103527590, the result 4310654, and the first
  // input byte 126.
  g_seed = g_seed * 1103515245u + 12345u;
  return g_seed >> 8;
}

// The input's length: about five frames of the largest cadence and a part,
// in input bytes of the layout (3 bytes a sample at 20 and 24 bits).
size_t input_bytes(const encode_case &c) {
  const uint32_t unit = (c.bits_code == PCM_BITS_16 ? 2u : 3u) * (c.channels == 0 ? 1u : c.channels);
  // This gives 4781 periods, or 8785 at 96000 Hz; other rates, valid or not, get the shorter
  // length. The extra byte below makes the input end inside a sample period: 16-bit stereo gives
  // 4781 * 4 + 1 = 19125 bytes, one more than a multiple of 4.
  const uint32_t periods = (c.rate == 96000 ? 2 : 1) * 2002 * 2 + 777;
  return size_t{periods} * unit + 1;
}

void run_encode(const encode_case &c, int number) {
  out("encode %d: type %d bits %d ch %u mode %d rate %u opt %u frc %d emph %d mute %d drc %d offset %lld/%d "
      "fail alloc %llu write %llu format %d pieces %d abort %d reentry %d",
      number, c.pcm_type, c.bits_code, c.channels, c.channel_mode, c.rate, c.options, c.frc, c.emphasis, c.mute, c.drc,
      static_cast<long long>(c.time_offset), c.time_scale, static_cast<unsigned long long>(c.fail_alloc),
      static_cast<unsigned long long>(c.fail_write), c.refuse_format ? 1 : 0, c.pieces, c.abort,
      static_cast<int>(c.reentry));
  // Restarting the counts for each case makes fail_alloc and fail_write mean the same call
  // wherever the case stands in the table.
  g.case_allocs = 0;
  g.fail_alloc = c.fail_alloc;
  g.writes = 0;
  g.fail_write = c.fail_write;
  g.refuse_format = c.refuse_format;
  // Off while New and Init run, so a write made during Init is not answered with a call back. The
  // case's own setting is applied only after Init returns.
  g.reentry = host_state::reenter::none;
  pcm_a_settings s;
  // Clears the reserved bytes and padding too, so the library is not handed leftover stack
  // contents that could differ between runs.
  std::memset(&s, 0, sizeof s);
  s.pcm_type = c.pcm_type;
  s.bits_code = c.bits_code;
  s.num_channels = c.channels;
  s.channel_mode = c.channel_mode;
  s.emphasis = c.emphasis;
  s.mute_flag = c.mute;
  s.drc_code = c.drc;
  s.time_offset = c.time_offset;
  s.time_scale = c.time_scale;
  pcm_encoder_tt *enc = lib.New(lookup_fn, &s, c.options, c.frc, c.rate);
  out(" new -> %s", enc != nullptr ? "encoder" : "null");
  if (enc == nullptr) return;
  g.enc = enc;
  // The result is logged but not acted on: the puts and Done follow even after a failed Init, so
  // the log also shows how a stream that did not start answers them.
  out(" init -> %d", lib.Init(enc, &g_stream));
  g.reentry = c.reentry;
  std::vector<uint8_t> input(input_bytes(c));
  // The seed is not reset between cases, and a case whose New returns null draws nothing. Two
  // builds that disagree on one New therefore get different input in the cases after it, so the
  // first difference in the logs is the one to look at.
  for (uint8_t &b : input) b = static_cast<uint8_t>(next_random());
  // The cuts: one call; pieces of 1, 7 and 4099 bytes in turn; a piece a
  // tenth of the input; and PutBytesEx with timestamps of each timebase.
  static constexpr uint32_t kCuts[][4] = {{0, 0, 0, 0}, {1, 7, 4099, 333}, {0, 0, 0, 0}, {5, 4096, 1, 65537}};
  static constexpr int32_t kTimebases[] = {27000000, 90000, 1000, 0, -1, 48000};
  size_t at = 0;
  uint64_t ts = 12345;
  // Stops early when a callback has freed the encoder, since enc is then a dangling pointer.
  for (int k = 0; at < input.size() && g.enc != nullptr; ++k) {
    size_t n = input.size() - at;
    // For 19125 bytes a piece is 1913, giving nine full pieces and a last one of 1908. Those ten
    // calls go through all six timebases at least once.
    if (c.pieces == 2)
      n = std::min(n, input.size() / 10 + 1);
    else if (c.pieces != 0)
      n = std::min<size_t>(n, kCuts[c.pieces][k % 4]);
    int32_t r;
    if (c.pieces >= 2) {
      const int32_t tb = kTimebases[k % 6];
      r = lib.PutEx(enc, input.data() + at, static_cast<uint32_t>(n), ts, tb);
      out(" putex %zu ts %llu tb %d -> %d", n, static_cast<unsigned long long>(ts), tb, r);
      // The step is the same whatever the timebase or the size of the piece, so the timestamps do
      // not follow the duration of the audio.
      ts += 1000003;
    } else {
      r = lib.Put(enc, input.data() + at, static_cast<uint32_t>(n));
      out(" put %zu -> %d", n, r);
    }
    // Moves on even when the call failed: a refused piece is skipped, not offered again, which
    // also guarantees that the loop ends.
    at += n;
  }
  if (g.enc == nullptr) return; // freed from its callback
  // Cleared before Done, so writes that flush the last data are plain ones and cannot free enc
  // ahead of the Free below.
  g.reentry = host_state::reenter::none;
  out(" done -> %d", lib.Done(enc, c.abort));
  lib.Free(enc);
  out(" freed");
  g.enc = nullptr;
}

// Every width, channel count, rate, byte order and frame rate of a format.
void add_grid(std::vector<encode_case> &t, int32_t type) {
  const bool aes3 = type == PCM_TYPE_AES3_302M || type == PCM_TYPE_AES3_331M || type == PCM_TYPE_AES3_382M;
  std::vector<uint16_t> counts = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  if (type == PCM_TYPE_AES3_382M) counts.insert(counts.end(), {17, 64});
  // Only the AES3 types are run over the frame rate codes; the others get the single code 0. With
  // 10 channel counts that is 4 * 10 * 2 * 2 * 9 = 1440 cases against 160.
  const std::vector<int32_t> codes = aes3 ? std::vector<int32_t>{1, 2, 3, 4, 5, 6, 7, 8, 9} : std::vector<int32_t>{0};
  for (int32_t bits = 0; bits <= 3; ++bits)
    for (uint16_t n : counts)
      for (uint32_t rate : {48000u, 96000u})
        for (uint32_t opt : {0u, 1u})
          for (int32_t frc : codes) {
            encode_case c;
            c.pcm_type = type;
            c.bits_code = bits;
            c.channels = n;
            c.rate = rate;
            c.options = opt;
            c.frc = frc;
            // Spreads the four cuts over the grid where a loop over them would make it four times
            // as long. Two channels, bits 1, code 3 and option 0 give 6 % 4 = 2. The rate is left
            // out, so both rates of a combination use the same cut.
            c.pieces = static_cast<int>((n + bits + frc + opt) % 4);
            t.push_back(c);
          }
}

// Odd frame rate codes, rates that are none, the channel mode, the LPCM
// header flags, start offsets.
void add_settings(std::vector<encode_case> &t, int32_t type) {
  encode_case c;
  c.pcm_type = type;
  for (int32_t frc : {-1, 0, 10}) {
    c.frc = frc;
    t.push_back(c);
  }
  // An ordinary code again, so that the sample rate is the only odd setting in the next cases.
  c.frc = 3;
  for (uint32_t rate : {44100u, 0u}) {
    c.rate = rate;
    t.push_back(c);
  }
  c = encode_case{};
  c.pcm_type = type;
  // With 0 channels input_bytes counts one, so each mode gets the same 9563 bytes.
  c.channels = 0;
  c.frc = 4;
  c.pieces = 3;
  for (int32_t mode : {-1, 1, 3, 5, 7, 8, 100000}) {
    c.channel_mode = mode;
    t.push_back(c);
  }
  c = encode_case{};
  c.pcm_type = type;
  c.frc = 7;
  for (int32_t e : {-1, 0, 1, 2})
    for (int32_t m : {-1, 0, 1, 2})
      for (uint32_t rate : {48000u, 96000u}) {
        c.emphasis = e;
        c.mute = m;
        // Gives each pair of e and m its own value, from 4659 for -1 and -1 to 18642 for 2 and 2,
        // so a field stored in the wrong place or cut to a byte shows.
        c.drc = 0x1234 * (e + 2) + m;
        c.rate = rate;
        t.push_back(c);
      }
  // Held as int64_t for the offsets; the scales all fit the int32_t they are cast to. The pairs
  // include a zero and a negative scale, a division that leaves a remainder (7 over 3) and the
  // extremes, where multiplying before dividing would overflow.
  const int64_t offsets[][2] = {{1, 0},        {90000, 90000},  {-5, 1000},         {123456789, 27000000},
                                {7, 3},        {1, 1},          {INT64_MAX, 1},     {INT64_MAX, 27000000},
                                {1000, -1000}, {2, 2147483647}, {INT64_MIN, 90000}, {3600, 1}};
  c = encode_case{};
  c.pcm_type = type;
  c.frc = 4;
  // Cut 2 goes through PutEx, so each offset meets timestamps in several timebases.
  c.pieces = 2;
  for (const auto &o : offsets) {
    c.time_offset = o[0];
    c.time_scale = static_cast<int32_t>(o[1]);
    t.push_back(c);
  }
}

// Faults at each place, abandoned streams, callbacks that call back.
void add_faults(std::vector<encode_case> &t, int32_t type) {
  for (uint64_t k = 1; k <= 4; ++k) {
    encode_case c;
    c.pcm_type = type;
    c.channels = 6;
    c.frc = 7;
    // If the encoder makes fewer than k allocations nothing is refused, and the case runs as an
    // ordinary encode.
    c.fail_alloc = k;
    t.push_back(c);
    c.fail_alloc = 0;
    // Refuses write 1, 2, 3 or 9, the last one being well into the stream. fail_alloc was cleared
    // just above, so each case has a single fault.
    c.fail_write = k == 4 ? 9 : k;
    c.pieces = static_cast<int>(k % 4);
    t.push_back(c);
  }
  using r = host_state::reenter;
  // Indexed by variant. The first two are none because variant 0 refuses the format record and
  // variant 1 passes a nonzero abort to Done; each variant has one disturbance.
  const r reentries[] = {r::none, r::none, r::put, r::free_it, r::init, r::done};
  for (int variant = 0; variant < 6; ++variant) {
    encode_case c;
    c.pcm_type = type;
    c.frc = 2;
    c.channels = 4;
    c.refuse_format = variant == 0;
    c.abort = variant == 1 ? 1 : 0;
    c.reentry = reentries[variant];
    c.pieces = 1;
    t.push_back(c);
  }
}

std::vector<encode_case> encode_table() {
  std::vector<encode_case> t;
  const int32_t types[] = {
      PCM_TYPE_DVD, PCM_TYPE_HDMV, PCM_TYPE_STD_LPCM, PCM_TYPE_AES3_302M, PCM_TYPE_AES3_331M, PCM_TYPE_AES3_382M, 7};
  // The position in this table is the number printed with each encode, so a case added anywhere
  // but at the end renumbers those after it.
  for (int32_t type : types) {
    add_grid(t, type);
    add_settings(t, type);
    add_faults(t, type);
  }
  return t;
}

// ---------------------------------------------------------------------------
// Calls out of order, the checks, the presets, the information query
// ---------------------------------------------------------------------------

void run_misuse() {
  out("misuse");
  g.case_allocs = 0;
  g.fail_alloc = 0;
  g.fail_write = 0;
  uint8_t b[16] = {};
  out(" null handle: init %d put %d putex %d done %d", lib.Init(nullptr, &g_stream), lib.Put(nullptr, b, 4),
      lib.PutEx(nullptr, b, 4, 0, 0), lib.Done(nullptr, 0));
  lib.Free(nullptr);
  out(" new with null settings -> %s", lib.New(lookup_fn, nullptr, 0, 3, 48000) != nullptr ? "encoder" : "null");
  pcm_a_settings s;
  lib.Defaults(&s, 0);
  pcm_encoder_tt *enc = lib.New(lookup_fn, &s, 0, 3, 48000);
  if (enc == nullptr) return;
  out(" put before init %d", lib.Put(enc, b, 4));
  out(" done before init %d", lib.Done(enc, 0));
  out(" init null %d", lib.Init(enc, nullptr));
  // Each copy lacks exactly one callback, so the two results tell which of them Init checks for.
  // They come before the good Init, which shows whether failed attempts leave the encoder usable.
  bufstream_tt no_write = g_stream, no_side = g_stream;
  no_write.write_bytes = nullptr;
  no_side.side_info = nullptr;
  out(" init no write_bytes %d", lib.Init(enc, &no_write));
  out(" init no side_info %d", lib.Init(enc, &no_side));
  out(" init %d", lib.Init(enc, &g_stream));
  out(" init again %d", lib.Init(enc, &g_stream));
  out(" put null %d", lib.Put(enc, nullptr, 4));
  out(" put zero %d", lib.Put(enc, b, 0));
  out(" putex null %d", lib.PutEx(enc, nullptr, 4, 0, 0));
  out(" put %d", lib.Put(enc, b, 16));
  out(" done %d", lib.Done(enc, 0));
  out(" done again %d", lib.Done(enc, 0));
  out(" put after done %d", lib.Put(enc, b, 4));
  out(" init after done %d", lib.Init(enc, &g_stream));
  out(" put %d", lib.Put(enc, b, 16));
  // Called with no Done since the last Init and Put, to log which blocks Free gives back by
  // itself.
  lib.Free(enc);
  out(" freed without done");
  // A host without an allocator or messages.
  g.no_malloc = true;
  enc = lib.New(lookup_fn, &s, 0, 3, 48000);
  out(" new without malloc -> %s", enc != nullptr ? "encoder" : "null");
  if (enc != nullptr) {
    out(" init %d put %d done %d", lib.Init(enc, &g_stream), lib.Put(enc, b, 16), lib.Done(enc, 0));
    lib.Free(enc);
  }
  // The switches are put back at once because lookup_fn reads them in the later runs too.
  g.no_malloc = false;
  g.no_messages = true;
  // A format code that is none should make the library want to report something, while lookup_fn
  // gives it no message function to call.
  s.pcm_type = 99;
  out(" new silent -> %s", lib.New(lookup_fn, &s, 0, 3, 48000) != nullptr ? "encoder" : "null");
  g.no_messages = false;
  out(" new without lookup -> %s", lib.New(nullptr, &s, 0, 3, 48000) != nullptr ? "encoder" : "null");
}

// The profile codes of every range the library may know, and around them.
std::vector<int32_t> profile_codes() {
  std::vector<int32_t> codes = {INT32_MIN, -2, -1};
  const int32_t ranges[][2] = {{0, 60},
                               {0x0FFE, 0x1020},
                               {0x27FE, 0x2840},
                               {0x28FE, 0x2906},
                               {0x2FFE, 0x3003},
                               {0x6FFE, 0x7003},
                               {0x70FE, 0x7103},
                               {0xFFFE, 0x10006},
                               {0x1004E, 0x10052},
                               {0x100FE, 0x10120},
                               {0x102FE, 0x10302},
                               {0x1032E, 0x10332},
                               {0x1035E, 0x10362},
                               {0x1038E, 0x10392},
                               {0x10FFE, 0x11004},
                               {0x14FFE, 0x15060}};
  // Both ends of a range are included. Together with the four single values this makes 369 codes,
  // and run_checks calls ChkSettings for each with 17 records, 3 rates and 4 options, 75276 times
  // in all.
  for (const auto &r : ranges)
    for (int32_t c = r[0]; c <= r[1]; ++c) codes.push_back(c);
  codes.push_back(INT32_MAX);
  return codes;
}

void run_checks() {
  struct rec {
    int32_t type, bits, emphasis, mute, mode;
    uint16_t channels;
  };
  const rec records[] = {
      {PCM_TYPE_DVD, 0, 0, 0, 0, 2},
      {PCM_TYPE_DVD, 2, 1, 0, 0, 6},
      {PCM_TYPE_DVD, 1, 2, -1, 0, 8},
      {PCM_TYPE_DVD, 0, 0, 0, 0, 1},
      {PCM_TYPE_DVD, 2, 0, 0, 0, 3},
      {PCM_TYPE_HDMV, 0, 0, 0, 0, 2},
      {PCM_TYPE_HDMV, 2, 0, 0, 0, 5},
      {PCM_TYPE_STD_LPCM, 1, 0, 0, 0, 8},
      {PCM_TYPE_STD_LPCM, 3, 0, 0, 0, 0},
      {PCM_TYPE_AES3_302M, 0, 0, 0, 0, 2},
      {PCM_TYPE_AES3_302M, 2, 0, 0, 0, 3},
      {PCM_TYPE_AES3_331M, 0, 0, 0, 0, 8},
      {PCM_TYPE_AES3_331M, 1, 0, 0, 0, 9},
      {PCM_TYPE_AES3_382M, 2, 0, 0, 0, 40},
      {PCM_TYPE_AES3_382M, 0, 0, 0, -1, 0},
      {0, 0, 0, 0, 0, 2},
      {7, -1, 3, 3, 7, 0},
  };
  const std::vector<int32_t> codes = profile_codes();
  for (const rec &r : records)
    for (uint32_t rate : {48000u, 96000u, 44100u}) {
      pcm_a_settings s;
      // The fields a record does not name, such as drc_code and the time offset, are 0 in these
      // checks.
      std::memset(&s, 0, sizeof s);
      s.pcm_type = r.type;
      s.bits_code = r.bits;
      s.emphasis = r.emphasis;
      s.mute_flag = r.mute;
      s.channel_mode = r.mode;
      s.num_channels = r.channels;
      out("check type %d bits %d emph %d mute %d mode %d ch %u rate %u", r.type, r.bits, r.emphasis, r.mute, r.mode,
          r.channels, rate);
      for (int32_t code : codes)
        for (uint32_t opt = 0; opt < 4; ++opt) {
          // Printed before the call, because lookups and messages made during it are logged at
          // once and would otherwise stand above the code they belong to.
          std::printf(" chk %d opt %u\n", code, opt);
          out(" -> %x", static_cast<unsigned>(lib.ChkSettings(lookup_fn, &s, code, rate, opt)));
        }
      for (int32_t code : codes) {
        out(" check %d -> %x first -> %x next -> %x", code, static_cast<unsigned>(lib.CheckSettings(&s, code, rate)),
            static_cast<unsigned>(lib.CheckFirst(lookup_fn, &s, code, rate)), static_cast<unsigned>(lib.CheckNext()));
      }
    }
  out("check null: %x %x %x", static_cast<unsigned>(lib.ChkSettings(lookup_fn, nullptr, 0, 48000, 0)),
      static_cast<unsigned>(lib.CheckSettings(nullptr, 0, 48000)),
      static_cast<unsigned>(lib.CheckFirst(nullptr, nullptr, 0, 48000)));
}

void run_presets() {
  for (int32_t code : profile_codes()) {
    pcm_a_settings s;
    // The fill shows which fields the preset leaves alone: an untouched int32_t prints as
    // -1515870811 and an untouched channel count as 42405. Zeros could not be told from a stored
    // 0.
    std::memset(&s, 0xA5, sizeof s);
    const char *name = lib.Defaults(&s, code);
    out("defaults %d -> %s: type %d bits %d ch %u mode %d emph %d mute %d drc %d offset %lld scale %d rest %016llx",
        code, name != nullptr ? name : "(null)", s.pcm_type, s.bits_code, s.num_channels, s.channel_mode, s.emphasis,
        s.mute_flag, s.drc_code, static_cast<long long>(s.time_offset), s.time_scale,
        static_cast<unsigned long long>(fnv1a(s.reserved, sizeof s.reserved)));
  }
  out("defaults null -> %s", lib.Defaults(nullptr, 0) != nullptr ? "text" : "(null)");
}

void run_info() {
  for (int32_t id = -1; id <= 6; ++id) {
    const pcm_api_info_fn f = lib.GetAPIExt(id);
    out("api %d -> %s", id, f != nullptr ? "function" : "null");
    if (f == nullptr) continue;
    for (int32_t q = -1; q <= 7; ++q) {
      uint8_t answer[32];
      // A fixed fill makes the hash depend only on the bytes the query stores, so an unanswered
      // one hashes the same each time. The answer must fit in these 32 bytes.
      std::memset(answer, 0xEE, sizeof answer);
      const int32_t r = f(q, answer);
      out(" info %d -> %d %016llx", q, r, static_cast<unsigned long long>(fnv1a(answer, sizeof answer)));
    }
    out(" info null -> %d", f(PCM_API_INFO_VERSION, nullptr));
  }
  out("last error \"%s\"", lib.GetLastErrString());
}

} // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: kx_diff_api LIBRARY.so >LOG\n");
    return 2;
  }
  lib = load(argv[1]);
  // First, so that the last error text is read before any encoder has been created.
  run_info();
  run_presets();
  run_misuse();
  const std::vector<encode_case> table = encode_table();
  for (size_t k = 0; k < table.size(); ++k) run_encode(table[k], static_cast<int>(k));
  run_checks();
  std::fflush(stdout);
  // Goes to standard error to keep the summary out of the compared log. The allocation total
  // covers the whole run, refused requests included.
  std::fprintf(stderr, "kx_diff_api: %zu encodes, %llu allocations\n", table.size(),
               static_cast<unsigned long long>(g.allocs));
  return 0;
}
