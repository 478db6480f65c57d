// The rules a host must keep, and what the library does when one is broken:
// calls into an encoder from inside its own callbacks, an output stream
// without the slots the library calls, an allocator whose blocks are not
// aligned, and what a host must know about failed writes and timestamps.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_host.h"
#include "kx_enc_pcm.h"

using kxtest::fake_host;
using kxtest::fake_stream;
using kxtest::make_settings;

namespace {

using bytes = std::vector<uint8_t>;

constexpr char kReentrant[] = "Encoder called from inside one of its own callbacks; the call is refused";

// A recording stream whose callbacks may run host code first: the hook
// sees which callback it is in (0 write_bytes, or the side information id).
struct hooked_stream {
  bufstream_tt bs{};
  fake_stream inner;
  std::function<void(uint32_t where)> hook;
  bool in_hook = false;

  hooked_stream() {
    bs.write_bytes = [](bufstream_tt *b, const uint8_t *p, uint32_t n) {
      auto *s = reinterpret_cast<hooked_stream *>(b);
      s->run(0);
      return s->inner.bs()->write_bytes(s->inner.bs(), p, n);
    };
    bs.side_info = [](bufstream_tt *b, uint32_t offset, uint32_t id, void *info, uint32_t size) {
      auto *s = reinterpret_cast<hooked_stream *>(b);
      s->run(id);
      return s->inner.bs()->side_info(s->inner.bs(), offset, id, info, size);
    };
  }
  void run(uint32_t where) {
    if (hook && !in_hook) {
      in_hook = true;
      hook(where);
      in_hook = false;
    }
  }
};

// What the stream received, for comparing runs.
struct seen {
  bytes data;
  std::vector<uint32_t> counts;
  std::vector<int64_t> times;
  int ends;
  bool operator==(const seen &) const = default;
};
seen seen_by(const fake_stream &s) {
  seen r{s.bytes, {}, {}, s.count(END_OF_STREAM_INFO)};
  for (const frame_info_tt &f : s.frame_infos()) {
    r.counts.push_back(f.bytes);
    r.times.push_back(f.timestamp);
  }
  return r;
}

struct reentry_case {
  const char *name;
  int32_t pcm_type;
  uint16_t channels;
  uint32_t where; // 0: write_bytes; else a side information id
};

// Every re-entrant Put, PutEx, Init and Done is refused with a message and
// changes nothing: the stream is the one written without it.
TEST(HostRules, ReentrantCallsAreRefusedAndChangeNothing) {
  const reentry_case cases[] = {
      {"dvd in write_bytes", PCM_TYPE_DVD, 2, 0},
      {"hdmv in write_bytes", PCM_TYPE_HDMV, 2, 0},
      {"std lpcm in FRAME_INFO", PCM_TYPE_STD_LPCM, 1, FRAME_INFO},
      {"302m in FRAME_INFO", PCM_TYPE_AES3_302M, 2, FRAME_INFO},
      {"331m in STREAM_FORMAT_INFO", PCM_TYPE_AES3_331M, 2, STREAM_FORMAT_INFO},
      {"382m in END_OF_STREAM_INFO", PCM_TYPE_AES3_382M, 2, END_OF_STREAM_INFO},
      {"hdmv in END_OF_STREAM_INFO", PCM_TYPE_HDMV, 2, END_OF_STREAM_INFO},
  };
  const bytes input = kxtest::random_bytes(3 * 7680 + 101, 3);
  for (const reentry_case &c : cases) {
    SCOPED_TRACE(c.name);
    const pcm_a_settings s = make_settings(c.pcm_type, c.channels, PCM_BITS_16);
    auto run = [&](bool reenter) {
      fake_host host;
      hooked_stream stream;
      pcm_encoder_tt *enc = pcmOutAudioNew(host.lookup(), &s, 0, 3, 48000);
      EXPECT_NE(enc, nullptr);
      EXPECT_EQ(pcmOutAudioInit(enc, &stream.bs), 0);
      std::vector<int32_t> inner;
      if (reenter)
        stream.hook = [&](uint32_t where) {
          if (where != c.where) return;
          const uint8_t more[6] = {1, 2, 3, 4, 5, 6};
          inner.push_back(pcmOutAudioPutBytes(enc, more, sizeof more));
          inner.push_back(pcmOutAudioPutBytesEx(enc, more, sizeof more, 12345, 90000));
          inner.push_back(pcmOutAudioInit(enc, &stream.bs));
          inner.push_back(pcmOutAudioDone(enc, 0));
          inner.push_back(pcmOutAudioDone(enc, 1));
        };
      EXPECT_EQ(pcmOutAudioPutBytes(enc, input.data(), static_cast<uint32_t>(input.size())), 0);
      EXPECT_EQ(pcmOutAudioDone(enc, 0), 0);
      pcmOutAudioFree(enc);
      if (reenter) {
        EXPECT_FALSE(inner.empty()) << "the callback was never reached";
        for (int32_t r : inner) EXPECT_EQ(r, 1);
        const auto errors = host.errors();
        EXPECT_EQ(errors.size(), inner.size());
        for (const auto &e : errors) EXPECT_EQ(e.format, kReentrant);
      } else {
        EXPECT_TRUE(host.errors().empty());
      }
      return seen_by(stream.inner);
    };
    EXPECT_EQ(run(true), run(false));
  }
}

// A Free from inside a callback is carried out when the outer call returns:
// the stream is finished as a Free finishes it, nothing leaks (the fake
// host counts) and nothing is touched after release (AddressSanitizer).
TEST(HostRules, ReentrantFreeWaitsForTheOuterCall) {
  struct row {
    const char *name;
    int32_t pcm_type;
    uint32_t where;
    bool during_done;
  };
  const row rows[] = {
      {"dvd, write_bytes during put", PCM_TYPE_DVD, 0, false},
      {"hdmv, write_bytes during put", PCM_TYPE_HDMV, 0, false},
      {"302m, FRAME_INFO during put", PCM_TYPE_AES3_302M, FRAME_INFO, false},
      {"std lpcm, write_bytes during done", PCM_TYPE_STD_LPCM, 0, true},
      {"331m, END_OF_STREAM_INFO during done", PCM_TYPE_AES3_331M, END_OF_STREAM_INFO, true},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    fake_host host;
    hooked_stream stream;
    const pcm_a_settings s = make_settings(r.pcm_type, 2, PCM_BITS_16);
    pcm_encoder_tt *enc = pcmOutAudioNew(host.lookup(), &s, 0, 3, 48000);
    ASSERT_NE(enc, nullptr);
    ASSERT_EQ(pcmOutAudioInit(enc, &stream.bs), 0);
    const bytes input = kxtest::random_bytes(2 * 7680 + 11, 5);
    bool freed = false;
    if (r.during_done) {
      ASSERT_EQ(pcmOutAudioPutBytes(enc, input.data(), static_cast<uint32_t>(input.size())), 0);
    }
    stream.hook = [&](uint32_t where) {
      if (where != r.where || freed) return;
      freed = true;
      pcmOutAudioFree(enc);
      pcmOutAudioFree(enc); // asked twice: still one release
    };
    if (r.during_done) {
      EXPECT_EQ(pcmOutAudioDone(enc, 0), 0);
    } else {
      EXPECT_EQ(pcmOutAudioPutBytes(enc, input.data(), static_cast<uint32_t>(input.size())), 0);
    }
    EXPECT_TRUE(freed);
    EXPECT_TRUE(host.live.empty()) << "released when the outer call returned";
    EXPECT_EQ(stream.inner.count(END_OF_STREAM_INFO), 1); // finished as Free finishes a stream
    EXPECT_TRUE(host.errors().empty());
  }
}

// The library calls write_bytes and side_info; a stream without either is
// refused at Init with the slot named, and a whole one is taken afterwards.
TEST(HostRules, StreamWithoutTheCalledSlotsIsRefusedAtInit) {
  struct row {
    bool write_bytes, side_info;
    const char *message;
  };
  const row rows[] = {
      {false, true, "Invalid bufstream_tt parameter: its write_bytes slot is null"},
      {true, false, "Invalid bufstream_tt parameter: its side_info slot is null"},
      {false, false, "Invalid bufstream_tt parameter: its write_bytes slot is null"},
  };
  for (const row &r : rows) {
    fake_host host;
    fake_stream stream;
    bufstream_tt partial = *stream.bs();
    if (!r.write_bytes) partial.write_bytes = nullptr;
    if (!r.side_info) partial.side_info = nullptr;
    const pcm_a_settings s = make_settings(PCM_TYPE_DVD, 2, PCM_BITS_16);
    pcm_encoder_tt *enc = pcmOutAudioNew(host.lookup(), &s, 0, 0, 48000);
    ASSERT_NE(enc, nullptr);
    EXPECT_EQ(pcmOutAudioInit(enc, &partial), 1);
    ASSERT_EQ(host.errors().size(), 1u);
    EXPECT_EQ(host.errors()[0].format, r.message);
    EXPECT_EQ(host.live.size(), 1u); // no frame buffer taken
    const uint8_t pcm[4] = {};
    EXPECT_EQ(pcmOutAudioPutBytes(enc, pcm, 4), 1); // still not initialised
    EXPECT_EQ(pcmOutAudioInit(enc, stream.bs()), 0);
    pcmOutAudioFree(enc);
  }
}

// An allocator whose block cannot hold the encoder object's 64-bit fields:
// the block is given back and New fails with a message.
struct skewed_allocator {
  static inline int allocs = 0, frees = 0;
  static inline std::vector<std::string> errors;
  static void *malloc_fn(uint32_t n) {
    ++allocs;
    auto *p = static_cast<uint8_t *>(std::malloc(n + 16));
    return p + 1; // malloc's alignment, plus one
  }
  static void free_fn(void *p) {
    ++frees;
    std::free(static_cast<uint8_t *>(p) - 1);
  }
  static int err_fn(const char *format, ...) {
    errors.emplace_back(format);
    return 0;
  }
  static pcm_resource_fn lookup(const char *name) {
    const std::string n = name;
    if (n == "malloc") return reinterpret_cast<pcm_resource_fn>(malloc_fn);
    if (n == "free") return reinterpret_cast<pcm_resource_fn>(free_fn);
    if (n == "err_printf") return reinterpret_cast<pcm_resource_fn>(err_fn);
    return nullptr;
  }
};

TEST(HostRules, MisalignedObjectBlockIsGivenBackAndRefused) {
  const pcm_a_settings s = make_settings(PCM_TYPE_AES3_382M, 2, PCM_BITS_16);
  EXPECT_EQ(pcmOutAudioNew(skewed_allocator::lookup, &s, 0, 3, 48000), nullptr);
  EXPECT_EQ(skewed_allocator::allocs, 1);
  EXPECT_EQ(skewed_allocator::frees, 1);
  EXPECT_EQ(skewed_allocator::errors,
            std::vector<std::string>{"Allocated block for a PCM encoder object is not aligned to %d bytes"});
}

// What a host must know, as the header states it.
TEST(HostRules, WhatAHostMustKnow) {
  // A frame's timestamp may be -1: only the stream header's byte count of 8
  // marks it. One sample period staged, then a timestamp of 561 ticks: the
  // frame starts 562.5 ticks earlier.
  {
    kxtest::session t(make_settings(PCM_TYPE_STD_LPCM, 1, PCM_BITS_16));
    ASSERT_EQ(t.put(bytes(2, 0)), 0);
    ASSERT_EQ(t.put_at(bytes(158, 0), 561), 0);
    EXPECT_EQ(t.timestamps(), (std::vector<int64_t>{-1, -1}));
    EXPECT_EQ(t.counts(), (std::vector<uint32_t>{8, 160}));
  }
  // Timestamps beyond 2^53 ticks are counted in double and lose whole ticks.
  {
    kxtest::session t(make_settings(PCM_TYPE_STD_LPCM, 1, PCM_BITS_16));
    ASSERT_EQ(t.put_at(bytes(160, 0), (uint64_t{1} << 53) + 1), 0);
    EXPECT_EQ(t.timestamps().at(1), int64_t{1} << 53);
  }
  // After a failed HDMV payload write its frame header has gone out.
  {
    kxtest::session t(make_settings(PCM_TYPE_HDMV, 2, PCM_BITS_16));
    t.stream.short_write_at = 3; // stream header, frame header, payload
    EXPECT_EQ(t.put(bytes(960, 1)), 1);
    EXPECT_EQ(t.stream.bytes.size(), 8u + 4u + 959u);
    EXPECT_EQ(bytes(t.stream.bytes.begin() + 8, t.stream.bytes.begin() + 12), (bytes{0x03, 0xC0, 0x31, 0x40}));
    EXPECT_EQ(t.counts(), (std::vector<uint32_t>{8})); // no FRAME_INFO for it
  }
  // A failed frame write drops the rest of that call's input; the call's
  // result does not say how much went out.
  {
    kxtest::session t(make_settings(PCM_TYPE_DVD, 2, PCM_BITS_16));
    t.stream.short_write_at = 3; // the second of four frames
    EXPECT_EQ(t.put(bytes(4 * 320 + 100, 1)), 1);
    ASSERT_EQ(pcmOutAudioDone(t.enc, 0), 0);
    EXPECT_EQ(t.counts(), (std::vector<uint32_t>{8, 320})); // nothing staged from it
  }
}

} // namespace
