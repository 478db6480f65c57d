#include "qc/meter.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>

namespace kxpcm_tool::qc {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
// Squares of samples (2^31 full scale) to full-scale energy.
constexpr double kEnergyScale = 1.0 / 4611686018427387904.0; // 2^-62
constexpr double kFullScale = 2147483648.0;                  // 2^31

double lufs_of(double energy) { return energy > 0 ? -0.691 + 10.0 * std::log10(energy) : -kInf; }

// A sum that values leave as they came in: compensated (Neumaier), and
// exactly zero whenever every value in it is zero.
class running_sum {
public:
  void add(double v) {
    const double t = s_ + v;
    c_ += std::fabs(s_) >= std::fabs(v) ? (s_ - t) + v : (v - t) + s_;
    s_ = t;
  }
  void enter(double v) {
    add(v);
    if (v != 0) ++nonzero_;
  }
  void leave(double v) {
    add(-v);
    if (v != 0 && --nonzero_ == 0) s_ = c_ = 0;
  }
  double value() const { return nonzero_ == 0 ? 0.0 : std::max(0.0, s_ + c_); }

private:
  double s_ = 0, c_ = 0;
  uint64_t nonzero_ = 0;
};

// Windows' loudness in bins of 0.01 LU from -70 LUFS (the absolute gate)
// with their energies summed: BS.1770's relative gate and EBU Tech 3342's
// percentiles at bin resolution, in the same memory for any duration.
class gating_histogram {
public:
  void add(double lufs, double energy) {
    if (!(lufs >= kLow)) return;
    const size_t k = std::min(kBins - 1, static_cast<size_t>((lufs - kLow) / kStep));
    ++count_[k];
    energy_[k] += energy;
    ++total_;
    sum_ += energy;
  }
  // The mean loudness of the windows above `gate_lu` below the mean of
  // all (a bin counts as at its centre); -inf for none.
  double gated_mean(double gate_lu) const {
    double e = 0;
    uint64_t n = 0;
    for (size_t k = first_bin(gate_lu); k < kBins; ++k) {
      e += energy_[k];
      n += count_[k];
    }
    return n == 0 ? -kInf : lufs_of(e / static_cast<double>(n));
  }
  // The spread from the 10 % to the 95 % point of the windows above a
  // relative gate of -20 LU.
  double range() const {
    const size_t from = first_bin(20);
    uint64_t n = 0;
    for (size_t k = from; k < kBins; ++k) n += count_[k];
    if (n == 0) return 0;
    const auto at = [&](double fraction) {
      const auto want = static_cast<uint64_t>(std::floor(static_cast<double>(n - 1) * fraction + 0.5));
      uint64_t seen = 0;
      for (size_t k = from; k < kBins; ++k) {
        seen += count_[k];
        if (seen > want) return centre(k);
      }
      return centre(kBins - 1);
    };
    return at(0.95) - at(0.10);
  }

private:
  static double centre(size_t k) { return kLow + (static_cast<double>(k) + 0.5) * kStep; }
  size_t first_bin(double gate_lu) const {
    if (total_ == 0) return kBins;
    const double threshold = lufs_of(sum_ / static_cast<double>(total_)) - gate_lu;
    if (!(threshold > kLow)) return 0;
    const double k = std::ceil((threshold - kLow) / kStep - 0.5);
    return k >= static_cast<double>(kBins) ? kBins : static_cast<size_t>(k);
  }

  static constexpr double kLow = -70.0, kStep = 0.01;
  static constexpr size_t kBins = 11000; // up to +40 LUFS
  std::vector<uint64_t> count_ = std::vector<uint64_t>(kBins);
  std::vector<double> energy_ = std::vector<double>(kBins);
  uint64_t total_ = 0;
  double sum_ = 0;
};

// A worker's stack: its calls are a few frames deep and keep their
// buffers in the batch, so a small one keeps the address space (and a
// limit on it) for the samples.
constexpr size_t kWorkerStack = size_t{256} << 10;

// Why a thread could not be made, with the limit that stopped it.
std::string thread_failure(int e) {
  std::string s = std::strerror(e);
  rlimit l{};
  if (e == EAGAIN && getrlimit(RLIMIT_NPROC, &l) == 0 && l.rlim_cur != RLIM_INFINITY)
    s += ": at most " + std::to_string(l.rlim_cur) + " processes and threads for this user (ulimit -u)";
  else if (getrlimit(RLIMIT_AS, &l) == 0 && l.rlim_cur != RLIM_INFINITY)
    s += ": an address space of at most " + std::to_string(l.rlim_cur >> 20) + " MiB (ulimit -v)";
  return s;
}

} // namespace

double decibels(double linear) { return linear > 0 ? 20.0 * std::log10(linear) : -kInf; }

unsigned affinity_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return std::max(1, CPU_COUNT(&set));
}

unsigned meter_threads_for(unsigned channels, uint32_t rate, unsigned allowed) {
  if (allowed <= 1) return 0;
  const uint64_t load = uint64_t{channels} * rate;
  const auto want = static_cast<unsigned>(std::max<uint64_t>(1, load / (8 * 48000)));
  return std::min({want, allowed - 1, 8u});
}

// ------------------------------------------------------------- the engine

struct meter::impl {
  // A stretch of blocks measured together: the samples with the
  // interpolator's history ahead of them, and what the kernels give.
  struct batch {
    std::vector<int32_t> samples; // (history + blocks * block) periods
    size_t periods = 0;           // fed
    uint64_t first_block = 0;
    enum { filling, full, handed } stage = filling;
    std::vector<channel_sums> sums;
    std::vector<tp_sums> peaks;
    std::vector<uint64_t> excluded; // per block, a bit per channel
    size_t blocks() const { return periods == 0 ? 0 : (periods + block - 1) / block; }
    size_t block = 0;
  };

  // A channel's running windows over the blocks' energies.
  struct channel_windows {
    running_sum m, s;
    unsigned m_out = 0, s_out = 0; // excluded blocks in them
  };

  struct programme_state {
    programme_result r;
    std::vector<double> weights;
    gating_histogram blocks, windows;
  };

  meter_options opt;
  meter_kernels kernels;
  k_filter kf;
  tp_filter tf;
  clip_levels clip;
  size_t n = 0, block = 0, history = 0, per_batch = 1;
  size_t lag = 0; // periods of the next batch fed before a full one is measured
  batch buf[2];
  int current = 0;         // the batch being filled
  uint64_t next_first = 0; // the next batch's first block
  std::vector<double> peak_raw;
  k_state state{};
  uint64_t handed = 0;                                           // blocks handed to the kernels
  std::vector<std::vector<std::pair<uint64_t, uint64_t>>> spans; // per channel, excluded blocks
  // The last 30 blocks' energies and exclusions, per channel.
  std::vector<double> ring;
  std::vector<uint64_t> ring_out;
  std::vector<channel_windows> windows;
  std::vector<programme_state> programmes;
  std::vector<loudness_point> points; // each programme's, of the last block
  std::vector<uint64_t> marks;        // feed_raw's widening's
  std::vector<double> sums, squares, tp_peaks;
  std::vector<int64_t> tp_at;
  uint64_t blocks_done = 0;
  meter_result result;
  bool finished = false;

  // Worker threads: they take the batch's tasks in turn.
  std::vector<pthread_t> workers;
  std::mutex mutex;
  std::condition_variable wake, settled;
  batch *job = nullptr;
  size_t tasks = 0, tasks_done = 0;
  unsigned active = 0; // workers holding the job
  std::atomic<size_t> next_task{0};
  uint64_t generation = 0;
  bool stopping = false;

  explicit impl(const meter_options &o);
  ~impl();
  void start_threads(unsigned want);
  void worker();
  static void *worker_main(void *self);
  size_t groups() const { return (n + 15) / 16; }
  void run_task(batch &b, size_t t);
  void run_tasks(batch &b);
  void hand_off(batch &b, batch *next);
  void settle(batch &b);
  void merge(batch &b);
  void merge_channel(batch &b, size_t k, unsigned c, bool out);
  void merge_programmes(uint64_t index, size_t length);
  void feed(const int32_t *x, size_t periods);
  void feed_raw(const uint8_t *x, size_t periods, unsigned width, const stretch_fn &seen);
  template <typename Fill> void feed_with(size_t periods, const Fill &fill);
  bool exclude(unsigned c, uint64_t first, uint64_t last);
  const meter_result &finish();
  void finish_programme(programme_state &p);
  void finish_channel(unsigned c);
  bool excluded(unsigned c, uint64_t blk) const;
};

meter::impl::impl(const meter_options &o) : opt(o) {
  if (o.rate < 8000 || o.rate > 384000) throw std::invalid_argument("the meter takes 8000 to 384000 Hz");
  if (o.channels < 1 || o.channels > kMaxChannels) throw std::invalid_argument("the meter takes 1 to 64 channels");
  if (o.range_step < 1) throw std::invalid_argument("the loudness range takes a window every 1 or more blocks");
  n = o.channels;
  block = (o.rate + 5) / 10;
  kernels = meter_kernels_for(o.level);
  kf = k_weighting(o.rate);
  tf = true_peak_filter(o.rate, o.true_peak);
  clip = clip_levels::for_bits(o.bits);
  history = tf.taps > 0 ? tf.taps - 1 : 0;
  for (const programme_spec &p : o.programmes) {
    programme_state s;
    s.r.name = p.name;
    s.r.integrated_lufs = s.r.max_momentary_lufs = s.r.max_short_term_lufs = -kInf;
    s.r.channels = p.channels;
    s.weights = p.weights.empty() ? std::vector<double>(p.channels.size(), 1.0) : p.weights;
    if (p.channels.empty() || s.weights.size() != p.channels.size())
      throw std::invalid_argument("a programme takes one or more channels, a weight for each");
    for (size_t k = 0; k < p.channels.size(); ++k)
      if (p.channels[k] >= n || !(s.weights[k] >= 0 && s.weights[k] < 100))
        throw std::invalid_argument("a programme's channel is past the stream's or its weight is not 0 to 100");
    programmes.push_back(std::move(s));
  }
  spans.resize(n);
  ring.assign(30 * n, 0.0);
  ring_out.assign(30, 0);
  windows.resize(n);
  points.resize(programmes.size());
  sums.assign(n, 0.0);
  squares.assign(n, 0.0);
  tp_peaks.assign(n, 0.0);
  tp_at.assign(n, -1);
  peak_raw.assign(n, 0.0);
  result.rate = o.rate;
  result.channels = o.channels;
  result.block_periods = static_cast<uint32_t>(block);
  result.level = kernels.level;
  result.channel.resize(n);
  const unsigned allowed = affinity_cpus();
  const unsigned want =
      o.threads < 0 ? meter_threads_for(o.channels, o.rate, allowed) : static_cast<unsigned>(std::min(o.threads, 64));
  // Batches of about 256 Ki samples (1 MiB) when threads share the work,
  // so that a hand-off costs little beside the batch's work (at 8 channels
  // and 48 kHz a block is some 40 us of it) and the two batches stay small
  // beside a limit on the address space; one block otherwise, kept in the
  // cache between its copy and its kernels.
  if (want > 0) per_batch = std::clamp<size_t>((size_t{1} << 18) / (block * n), 1, 64);
  // The exclusions' lag: a batch is measured once that much of the next
  // one is in, so batches hold that much more, and the workers still have
  // the rest of the next batch's filling to measure one.
  const size_t lag_blocks = (std::min<size_t>(o.exclusion_lag, size_t{10} * o.rate) + block - 1) / block;
  if (lag_blocks > 1) per_batch += lag_blocks;
  lag = std::max<size_t>(1, lag_blocks) * block;
  for (batch &b : buf) {
    b.block = block;
    b.samples.assign((history + per_batch * block) * n, 0);
    b.sums.resize(per_batch);
    b.peaks.resize(per_batch);
    b.excluded.assign(per_batch, 0);
  }
  // Last: nothing after it throws, so that every thread started is joined.
  start_threads(want);
}

meter::impl::~impl() {
  {
    std::lock_guard<std::mutex> lock(mutex);
    stopping = true;
  }
  wake.notify_all();
  for (pthread_t t : workers) pthread_join(t, nullptr);
}

void *meter::impl::worker_main(void *self) {
  static_cast<impl *>(self)->worker();
  return nullptr;
}

// As many workers as can be made, each on a small stack; where the system
// refuses one (a limit on threads or on memory), the rest of the work
// stays with those that started, or with the caller.
void meter::impl::start_threads(unsigned want) {
  if (want == 0) return;
  workers.reserve(want);
  pthread_attr_t attr;
  int e = pthread_attr_init(&attr);
  if (e == 0) e = pthread_attr_setstacksize(&attr, kWorkerStack);
  for (unsigned t = 0; t < want && e == 0; ++t) {
    pthread_t id{};
    e = pthread_create(&id, &attr, worker_main, this);
    if (e == 0) workers.push_back(id);
  }
  pthread_attr_destroy(&attr);
  if (e != 0) {
    const size_t t = workers.size();
    result.thread_note = std::to_string(want - t) + " of " + std::to_string(want) +
                         " measuring threads could not be started (" + thread_failure(e) + "); " +
                         (t == 0 ? "measured in the reading thread" : "measured in fewer threads");
  }
  result.threads = static_cast<unsigned>(workers.size());
}

void meter::impl::worker() {
  uint64_t seen = 0;
  for (;;) {
    batch *b = nullptr;
    {
      std::unique_lock<std::mutex> lock(mutex);
      wake.wait(lock, [&] { return stopping || generation != seen; });
      if (stopping) return;
      seen = generation;
      b = job;
      ++active;
    }
    size_t ran = 0;
    for (size_t t; (t = next_task.fetch_add(1)) < tasks;) {
      run_task(*b, t);
      ++ran;
    }
    std::lock_guard<std::mutex> lock(mutex);
    tasks_done += ran;
    --active;
    settled.notify_all();
  }
}

// Task t of a batch: the channel pass of 16 channels over its blocks in
// order, or the true peak of one block (any order: the history is there).
void meter::impl::run_task(batch &b, size_t t) {
  const size_t blocks = b.blocks();
  if (t < groups()) {
    const size_t first = 16 * t, count = std::min<size_t>(16, n - first);
    for (size_t k = 0; k < blocks; ++k) {
      const size_t len = std::min(block, b.periods - k * block);
      const int32_t *x = b.samples.data() + (history + k * block) * n;
      kernels.channel_pass(x, len, n, first, count, kf, clip, state, b.sums[k]);
    }
    return;
  }
  const size_t k = t - groups();
  const size_t len = std::min(block, b.periods - k * block);
  kernels.true_peak(b.samples.data() + (history + k * block) * n, len, n, tf, b.peaks[k]);
}

void meter::impl::run_tasks(batch &b) {
  const size_t count = groups() + (tf.phases > 0 ? b.blocks() : 0);
  if (workers.empty()) {
    for (size_t t = 0; t < count; ++t) run_task(b, t);
    return;
  }
  {
    // No worker may still hold the last job when the next one is posted.
    std::unique_lock<std::mutex> lock(mutex);
    settled.wait(lock, [&] { return active == 0; });
    job = &b;
    tasks = count;
    tasks_done = 0;
    next_task.store(0);
    ++generation;
  }
  wake.notify_all();
}

bool meter::impl::excluded(unsigned c, uint64_t blk) const {
  const auto &s = spans[c];
  auto it = std::upper_bound(s.begin(), s.end(), std::make_pair(blk, std::numeric_limits<uint64_t>::max()));
  return it != s.begin() && std::prev(it)->second >= blk;
}

// The batch to the kernels: its excluded channels silenced, its tail the
// next batch's history.
void meter::impl::hand_off(batch &b, batch *next) {
  const size_t blocks = b.blocks();
  for (size_t k = 0; k < blocks; ++k) {
    b.sums[k].clear();
    b.peaks[k].clear();
    uint64_t out = 0;
    for (unsigned c = 0; c < n; ++c)
      if (excluded(c, b.first_block + k)) out |= uint64_t{1} << c;
    b.excluded[k] = out;
    if (out == 0) continue;
    const size_t len = std::min(block, b.periods - k * block);
    int32_t *x = b.samples.data() + (history + k * block) * n;
    for (size_t p = 0; p < len; ++p)
      for (unsigned c = 0; c < n; ++c)
        if ((out >> c & 1) != 0) x[p * n + c] = 0;
  }
  handed = b.first_block + blocks;
  if (next != nullptr && history > 0)
    std::memcpy(next->samples.data(), b.samples.data() + (b.periods) * n, history * n * sizeof(int32_t));
  b.stage = batch::handed;
  run_tasks(b);
}

// Waits for the batch's tasks (running what is left of them here), then
// takes in its figures.
void meter::impl::settle(batch &b) {
  if (!workers.empty()) {
    for (size_t t; (t = next_task.fetch_add(1)) < tasks;) {
      run_task(b, t);
      std::lock_guard<std::mutex> lock(mutex);
      ++tasks_done;
    }
    std::unique_lock<std::mutex> lock(mutex);
    settled.wait(lock, [&] { return tasks_done == tasks && active == 0; });
  }
  merge(b);
  b.periods = 0;
  b.stage = batch::filling;
}

// Fills the batches with `periods` periods, `fill(to, from, take)` writing
// periods from to from + take of the caller's into `to`, and hands them to
// the kernels as they fill.
template <typename Fill> void meter::impl::feed_with(size_t periods, const Fill &fill) {
  const size_t capacity = per_batch * block;
  for (size_t done = 0; done < periods;) {
    batch &f = buf[current];
    if (f.stage == batch::handed) settle(f);
    if (f.periods == 0) f.first_block = next_first;
    const size_t take = std::min(periods - done, capacity - f.periods);
    fill(f.samples.data() + (history + f.periods) * n, done, take);
    f.periods += take;
    done += take;
    // The full batch goes once the lag's periods of the next one are in,
    // so that exclusions may come that late.
    batch &other = buf[1 - current];
    if (other.stage == batch::full && f.periods >= std::min(lag, capacity)) {
      hand_off(other, &f);
      if (workers.empty()) settle(other);
    }
    if (f.periods == capacity) {
      f.stage = batch::full;
      next_first += per_batch;
      current = 1 - current;
    }
  }
}

void meter::impl::feed(const int32_t *x, size_t periods) {
  feed_with(periods,
            [&](int32_t *to, size_t from, size_t take) { std::memcpy(to, x + from * n, take * n * sizeof(int32_t)); });
}

void meter::impl::feed_raw(const uint8_t *x, size_t periods, unsigned width, const stretch_fn &seen) {
  feed_with(periods, [&](int32_t *to, size_t from, size_t take) {
    marks.resize((take * n + 63) / 64);
    kernels.widen(x + from * n * width, take * n, width, to, marks.data());
    if (seen) seen(to, take, marks.data());
  });
}

bool meter::impl::exclude(unsigned c, uint64_t first, uint64_t last) {
  if (c >= n || last < first) throw std::invalid_argument("an exclusion names a channel of the stream, first to last");
  uint64_t from = first / block;
  const uint64_t to = last / block;
  const bool whole = from >= handed;
  from = std::max(from, handed);
  auto &s = spans[c];
  std::erase_if(s, [&](const std::pair<uint64_t, uint64_t> &e) { return e.second < handed; });
  if (from > to) return whole;
  // Merged with the spans it meets or touches.
  std::pair<uint64_t, uint64_t> span{from, to};
  std::vector<std::pair<uint64_t, uint64_t>> kept;
  for (const auto &e : s) {
    if (e.second + 1 < span.first || span.second + 1 < e.first) {
      kept.push_back(e);
      continue;
    }
    span = {std::min(span.first, e.first), std::max(span.second, e.second)};
  }
  kept.insert(std::upper_bound(kept.begin(), kept.end(), span), span);
  s = std::move(kept);
  return whole;
}

void meter::impl::merge(batch &b) {
  const size_t blocks = b.blocks();
  for (size_t k = 0; k < blocks; ++k) {
    const uint64_t blk = b.first_block + k;
    const size_t len = std::min(block, b.periods - k * block);
    const uint64_t out = b.excluded[k];
    const size_t slot = blk % 30, slot4 = (blk + 26) % 30; // this block's, and the one 4 blocks back
    for (unsigned c = 0; c < n; ++c) {
      const bool gone = (out >> c & 1) != 0;
      merge_channel(b, k, c, gone);
      const double e = gone ? 0.0 : b.sums[k].energy[c];
      channel_windows &w = windows[c];
      w.m.enter(e);
      w.s.enter(e);
      w.m_out += gone;
      w.s_out += gone;
      if (blk >= 4) {
        w.m.leave(ring[slot4 * n + c]);
        w.m_out -= (ring_out[slot4] >> c & 1) != 0;
      }
      if (blk >= 30) {
        w.s.leave(ring[slot * n + c]);
        w.s_out -= (ring_out[slot] >> c & 1) != 0;
      }
      ring[slot * n + c] = e;
    }
    ring_out[slot] = out;
    merge_programmes(blk, len);
    if (opt.on_block)
      opt.on_block({blk, blk * block, len, b.samples.data() + (history + k * block) * n, out, &b.sums[k], points});
    ++blocks_done;
    result.periods += len;
  }
}

void meter::impl::merge_channel(batch &b, size_t k, unsigned c, bool out) {
  channel_result &r = result.channel[c];
  const size_t len = std::min(block, b.periods - k * block);
  const auto start = static_cast<int64_t>((b.first_block + k) * block);
  if (out) {
    r.excluded_periods += len;
    if (opt.channel_series) r.series.push_back({});
    return;
  }
  const channel_sums &s = b.sums[k];
  const tp_sums &t = b.peaks[k];
  r.periods += len;
  sums[c] += s.sum[c];
  squares[c] += s.square[c];
  if (s.peak[c] > peak_raw[c]) {
    peak_raw[c] = s.peak[c];
    r.sample_peak_period = start + static_cast<int64_t>(s.peak_at[c]);
  }
  if (t.peak[c] > tp_peaks[c]) {
    tp_peaks[c] = t.peak[c];
    tp_at[c] = std::max<int64_t>(0, start + t.at[c] - tf.delay);
  }
  r.clips += static_cast<uint64_t>(s.clips[c]);
  if (s.clips[c] > 0 && r.first_clip_period < 0) {
    const int32_t *x = b.samples.data() + (history + k * block) * n + c;
    for (size_t p = 0; p < len; ++p)
      if (x[p * n] >= clip.hi || x[p * n] <= clip.lo) {
        r.first_clip_period = start + static_cast<int64_t>(p);
        break;
      }
  }
  if (opt.channel_series)
    r.series.push_back({static_cast<float>(s.lo[c] / kFullScale), static_cast<float>(s.hi[c] / kFullScale),
                        static_cast<float>(std::max<double>(t.peak[c], s.peak[c]) / kFullScale)});
}

void meter::impl::merge_programmes(uint64_t blk, size_t len) {
  for (size_t i = 0; i < programmes.size(); ++i) {
    programme_state &p = programmes[i];
    double em = 0, es = 0;
    bool weighted = false, m_in = false, s_in = false, m_left = false, s_left = false;
    for (size_t k = 0; k < p.r.channels.size(); ++k) {
      const double w = p.weights[k];
      if (w == 0) continue;
      weighted = true;
      const channel_windows &cw = windows[p.r.channels[k]];
      (cw.m_out == 0 ? m_in : m_left) = true;
      (cw.s_out == 0 ? s_in : s_left) = true;
      if (cw.m_out == 0) em += w * cw.m.value();
      if (cw.s_out == 0) es += w * cw.s.value();
    }
    const bool m_gone = weighted && !m_in, s_gone = weighted && !s_in;
    const double me = em / (4.0 * static_cast<double>(block)) * kEnergyScale;
    const double se = es / (30.0 * static_cast<double>(block)) * kEnergyScale;
    const double lm = lufs_of(me), ls = lufs_of(se);
    loudness_point point{static_cast<float>(lm), static_cast<float>(ls), 0};
    using namespace point_flags;
    point.flags =
        static_cast<uint8_t>((blk < 3 ? momentary_partial : 0) | (blk < 29 ? short_term_partial : 0) |
                             (m_gone ? momentary_gated_out : 0) | (s_gone ? short_term_gated_out : 0) |
                             ((m_left && m_in) || (s_left && s_in) ? reduced : 0) | (len < block ? short_block : 0));
    points[i] = point;
    if (opt.programme_series) p.r.series.push_back(point);
    if (blk >= 3 && len == block && m_gone) ++p.r.gated_out_windows;
    if (blk >= 3 && len == block && !m_gone) {
      p.blocks.add(lm, me);
      if (lm > p.r.max_momentary_lufs) {
        p.r.max_momentary_lufs = lm;
        p.r.max_momentary_block = static_cast<int64_t>(blk);
      }
    }
    if (blk >= 29 && len == block && !s_gone) {
      if ((blk - 29) % opt.range_step == 0) p.windows.add(ls, se);
      if (ls > p.r.max_short_term_lufs) {
        p.r.max_short_term_lufs = ls;
        p.r.max_short_term_block = static_cast<int64_t>(blk);
      }
    }
  }
}

void meter::impl::finish_channel(unsigned c) {
  channel_result &r = result.channel[c];
  r.sample_peak = peak_raw[c] / kFullScale;
  r.true_peak = r.sample_peak;
  r.true_peak_period = r.sample_peak_period;
  if (tp_peaks[c] > peak_raw[c]) {
    r.true_peak = tp_peaks[c] / kFullScale;
    r.true_peak_period = tp_at[c];
  }
  const double count = static_cast<double>(std::max<uint64_t>(r.periods, 1));
  r.rms = std::sqrt(squares[c] / count) / kFullScale;
  r.dc = sums[c] / count / kFullScale;
}

void meter::impl::finish_programme(programme_state &p) {
  programme_result &r = p.r;
  r.integrated_lufs = p.blocks.gated_mean(10);
  r.range_lu = p.windows.range();
  for (unsigned c : r.channels) {
    const channel_result &k = result.channel[c];
    if (k.true_peak > r.true_peak) {
      r.true_peak = k.true_peak;
      r.true_peak_channel = static_cast<int>(c);
      r.true_peak_period = k.true_peak_period;
    }
    if (k.sample_peak > r.sample_peak) {
      r.sample_peak = k.sample_peak;
      r.sample_peak_channel = static_cast<int>(c);
      r.sample_peak_period = k.sample_peak_period;
    }
  }
  result.programmes.push_back(std::move(r));
}

const meter_result &meter::impl::finish() {
  if (finished) return result;
  finished = true;
  // In order: a batch handed off before the full one, the full one, the
  // one being filled.
  batch &f = buf[current], &other = buf[1 - current];
  if (f.stage == batch::handed) settle(f);
  if (other.stage == batch::full) hand_off(other, &f);
  if (other.stage == batch::handed) settle(other);
  if (f.periods > 0) {
    hand_off(f, nullptr);
    settle(f);
  }
  result.blocks = blocks_done;
  for (unsigned c = 0; c < n; ++c) finish_channel(c);
  for (programme_state &p : programmes) finish_programme(p);
  return result;
}

// -------------------------------------------------------------- the face

meter::meter(const meter_options &o) : impl_(std::make_unique<impl>(o)) {}
meter::~meter() = default;
void meter::feed(const int32_t *samples, size_t periods) { impl_->feed(samples, periods); }
void meter::feed_raw(const uint8_t *samples, size_t periods, unsigned width, const stretch_fn &seen) {
  impl_->feed_raw(samples, periods, width, seen);
}
bool meter::exclude(unsigned channel, uint64_t first, uint64_t last) { return impl_->exclude(channel, first, last); }
uint64_t meter::excludable_from() const { return impl_->handed * impl_->block; }
const meter_result &meter::finish() { return impl_->finish(); }
unsigned meter::threads() const { return impl_->result.threads; }
const std::string &meter::thread_note() const { return impl_->result.thread_note; }

} // namespace kxpcm_tool::qc
