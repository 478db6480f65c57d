// The progress bar on stderr, drawn at most ten times a second while
// stderr is a terminal, and cleared before anything else is printed.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>

namespace kxpcm_tool {

// With a total, a bar of done/total, the rate in MB/s and the time left;
// without one (total <= 0), done/rate seconds of audio and the rate.
class progress_bar {
public:
  progress_bar(bool enabled, int64_t total_frames, uint32_t rate)
      : enabled_(enabled), total_(total_frames), rate_(rate), t0_(std::chrono::steady_clock::now()) {}

  void update(uint64_t frames, uint64_t bytes) {
    if (!enabled_) return;
    const auto now = std::chrono::steady_clock::now();
    if (drawn_ && now - last_ < std::chrono::milliseconds(100)) return;
    last_ = now;
    drawn_ = true;
    const double elapsed = std::chrono::duration<double>(now - t0_).count();
    const double mbps = elapsed > 0 ? static_cast<double>(bytes) / 1e6 / elapsed : 0.0;
    char line[160];
    if (total_ > 0) {
      const double part = std::min(1.0, static_cast<double>(frames) / static_cast<double>(total_));
      const int width = 30;
      const int filled = static_cast<int>(part * width);
      char bar[width + 1];
      for (int i = 0; i < width; ++i) bar[i] = i < filled ? '#' : '.';
      bar[width] = '\0';
      const double left = part > 0 ? elapsed * (1.0 - part) / part : 0.0;
      const long long left_s = std::isfinite(left) && left < 1e7 ? static_cast<long long>(left) : 0;
      std::snprintf(line, sizeof line, "\r[%s] %5.1f%%  %7.1f MB/s  %lld:%02lld left ", bar, part * 100.0, mbps,
                    left_s / 60, left_s % 60);
    } else {
      const double audio = static_cast<double>(frames) / static_cast<double>(rate_);
      std::snprintf(line, sizeof line, "\r%.1f s of audio  %7.1f MB/s ", audio, mbps);
    }
    std::fputs(line, stderr);
    std::fflush(stderr);
  }

  void clear() {
    if (enabled_ && drawn_) {
      std::fputs("\r\033[K", stderr);
      std::fflush(stderr);
    }
    drawn_ = false;
  }
  ~progress_bar() { clear(); }

private:
  bool enabled_;
  int64_t total_;
  uint32_t rate_;
  std::chrono::steady_clock::time_point t0_, last_{};
  bool drawn_ = false;
};

} // namespace kxpcm_tool
