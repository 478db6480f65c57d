// Every allocation point and every write point of one whole session per
// format, failed in each way a host can answer wrongly (a write one byte
// short, nothing, one byte more, UINT32_MAX), once and from then on. The
// session goes on after the fault: more puts, Done, a second Init, Done,
// Free. Whatever fails, nothing leaks (the fake host counts every block;
// CI runs this under AddressSanitizer and UndefinedBehaviorSanitizer), every
// call that meets a fault says so with a message and a result of 1, and the
// stream stays well formed: each FRAME_INFO counts the bytes taken since the
// record before it (a failed write starts the count afresh), and nothing is
// written after END_OF_STREAM_INFO until an Init succeeds.
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_host.h"
#include "kx_enc_pcm.h"

using namespace kxtest;

namespace {

using bytes = std::vector<uint8_t>;

struct config {
  const char *name;
  int32_t pcm_type;
  uint16_t channels;
  int32_t bits;
  uint32_t rate;
  int32_t frc;
};

const config kConfigs[] = {
    {"dvd 20 bits", PCM_TYPE_DVD, 3, PCM_BITS_20, 48000, 0},
    {"dvd 16 bits", PCM_TYPE_DVD, 2, PCM_BITS_16, 96000, 0},
    {"hdmv 24 bits", PCM_TYPE_HDMV, 6, PCM_BITS_24, 48000, 0},
    {"std lpcm", PCM_TYPE_STD_LPCM, 1, PCM_BITS_16, 96000, 0},
    {"302m", PCM_TYPE_AES3_302M, 2, PCM_BITS_16, 48000, 7},
    {"331m", PCM_TYPE_AES3_331M, 3, PCM_BITS_24, 48000, 4},
    {"382m", PCM_TYPE_AES3_382M, 5, PCM_BITS_20, 96000, 7},
};

// What one session did: the result of every call and whether a fault was
// met during it.
struct call_log {
  std::vector<std::string> calls;
  std::vector<bool> failed, met_fault;
  std::vector<size_t> inits; // stream events seen before each successful Init
};

// The session; `faults_so_far` says how many failed writes or allocations
// the host has answered by now.
call_log run_session(const config &c, fake_host &host, fake_stream &stream, const std::function<int()> &faults_so_far) {
  call_log log;
  const pcm_a_settings s = make_settings(c.pcm_type, c.channels, c.bits);
  const unsigned unit = c.channels * (c.bits == PCM_BITS_16 ? 2u : 3u);
  const bytes input = random_bytes(size_t{unit} * 9000 + 5, 11);
  auto step = [&](const char *name, const std::function<int32_t()> &call) {
    const int before = faults_so_far();
    const size_t errors = host.errors().size();
    const int32_t r = call();
    const bool met = faults_so_far() > before;
    log.calls.push_back(name);
    log.failed.push_back(r != 0);
    log.met_fault.push_back(met);
    // A call that fails has said so; a call that met a fault has failed
    // (a failed allocation in New shows as a null encoder).
    if (r != 0) {
      EXPECT_GT(host.errors().size(), errors) << name;
    }
    if (met) {
      EXPECT_NE(r, 0) << name << " met a fault and answered 0";
    }
  };
  pcm_encoder_tt *enc = nullptr;
  step("new", [&] {
    enc = pcmOutAudioNew(host.lookup(), &s, 0, c.frc, c.rate);
    return enc == nullptr ? 1 : 0;
  });
  if (enc == nullptr) return log;
  auto put = [&](size_t from, size_t n, bool timed) {
    return [&, from, n, timed] {
      const auto count = static_cast<uint32_t>(n);
      return timed ? pcmOutAudioPutBytesEx(enc, input.data() + from, count, 90000, 90000)
                   : pcmOutAudioPutBytes(enc, input.data() + from, count);
    };
  };
  auto init = [&] {
    const int32_t r = pcmOutAudioInit(enc, stream.bs());
    if (r == 0) log.inits.push_back(stream.events.size());
    return r;
  };
  step("init", init);
  step("put a", put(0, 1001, false));
  step("put b", put(1001, unit * 4000, false));
  step("put c", put(1001 + unit * 4000, unit * 2000 + 3, true));
  step("done", [&] { return pcmOutAudioDone(enc, 0); });
  step("init again", init);
  step("put d", put(4 + unit * 6000, unit * 3000, false));
  step("done again", [&] { return pcmOutAudioDone(enc, 0); });
  pcmOutAudioFree(enc);
  return log;
}

// The stream's own consistency, whatever failed.
void expect_well_formed(const fake_stream &stream, const call_log &log) {
  uint64_t since_record = 0;
  bool ended = false;
  for (size_t i = 0; i < stream.events.size(); ++i) {
    const stream_event &e = stream.events[i];
    for (size_t mark : log.inits)
      if (mark == i) ended = false; // an Init that succeeded continues the stream
    if (e.kind == stream_event::write) {
      EXPECT_FALSE(ended) << "written after END_OF_STREAM_INFO";
      if (e.size == e.asked)
        since_record += e.size;
      else
        since_record = 0; // a failed write reports nothing
    } else if (e.id == FRAME_INFO) {
      frame_info_tt fi;
      std::memcpy(&fi, e.data.data(), sizeof fi);
      EXPECT_EQ(fi.bytes, since_record);
      since_record = 0;
    } else if (e.id == END_OF_STREAM_INFO) {
      ended = true;
    }
  }
}

TEST(FaultSweep, EveryWritePointEveryAnswerOnceAndOnwards) {
  const write_fault kinds[] = {write_fault::short_by_one, write_fault::zero, write_fault::one_more,
                               write_fault::all_ones};
  for (const config &c : kConfigs) {
    int writes = 0;
    {
      fake_host host;
      fake_stream stream;
      run_session(c, host, stream, [] { return 0; });
      writes = stream.write_calls;
      ASSERT_GT(writes, 4) << c.name;
    }
    for (int at = 1; at <= writes + 1; ++at)
      for (const write_fault kind : kinds)
        for (const bool onwards : {false, true}) {
          SCOPED_TRACE(testing::Message() << c.name << ", write " << at << ", answer " << static_cast<int>(kind)
                                          << (onwards ? ", onwards" : ", once"));
          fake_host host;
          fake_stream stream;
          stream.short_write_at = at;
          stream.write_fault_kind = kind;
          stream.fail_writes_onwards = onwards;
          auto failed_writes = [&] {
            int n = 0;
            for (const stream_event &e : stream.events)
              if (e.kind == stream_event::write && e.size != e.asked) ++n;
            return n;
          };
          const call_log log = run_session(c, host, stream, failed_writes);
          expect_well_formed(stream, log);
          // Both Dones end the stream, whatever was lost.
          EXPECT_EQ(stream.count(END_OF_STREAM_INFO), 2);
          if (!onwards && at <= writes) {
            EXPECT_EQ(failed_writes(), 1);
          }
        }
  }
}

TEST(FaultSweep, EveryAllocationPointOnceAndOnwards) {
  for (const config &c : kConfigs) {
    int allocations = 0;
    {
      fake_host host;
      fake_stream stream;
      run_session(c, host, stream, [] { return 0; });
      allocations = host.alloc_calls;
      ASSERT_GE(allocations, 3) << c.name; // object, and the buffers of two Inits
    }
    for (int at = 1; at <= allocations + 1; ++at)
      for (const bool onwards : {false, true}) {
        SCOPED_TRACE(testing::Message() << c.name << ", allocation " << at << (onwards ? ", onwards" : ", once"));
        fake_host host;
        fake_stream stream;
        host.fail_alloc_at = at;
        host.fail_allocs_onwards = onwards;
        auto failed_allocations = [&] {
          int n = 0;
          for (int k = 1; k <= host.alloc_calls; ++k)
            if (k == at || (onwards && k > at)) ++n;
          return n;
        };
        const call_log log = run_session(c, host, stream, failed_allocations);
        expect_well_formed(stream, log);
        // A failed Init leaves the encoder not initialised: its puts are
        // refused, and the next Init may set it up.
        for (size_t i = 1; i < log.calls.size(); ++i)
          if (log.calls[i - 1].rfind("init", 0) == 0 && log.failed[i - 1]) {
            EXPECT_TRUE(log.failed[i]) << log.calls[i];
          }
        EXPECT_EQ(host.bad_frees, 0);
      }
  }
}

} // namespace
