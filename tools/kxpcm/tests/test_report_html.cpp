// verify and inspect --report: the page's content as written, its size for
// a long stream, the refusals of its name, and the page opened in a real
// browser (Chromium, headless): no console message, no network request,
// the plots and a violation in the table and on the timeline, and a
// screenshot that is not blank.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <sndfile.h>

#include "tool_runner.h"

namespace kxpcm_test {
namespace {

size_t count_of(const std::string &text, const std::string &part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

std::string text_of(const fs::path &p) {
  const std::vector<uint8_t> b = read_file(p);
  return std::string(b.begin(), b.end());
}

class Report : public tool_test {
protected:
  // 10 s of 16-bit stereo 302M at 25 fps: a -23 dBFS sine, one clipped
  // sample at 7 s in channel 1, channel 2 silent for the last 3 s, and
  // the V bit of frame 100 (4 s) cleared.
  void make_stream() {
    const uint32_t rate = 48000;
    std::vector<int32_t> s(10 * rate * 2);
    for (size_t p = 0; p < 10 * rate; ++p) {
      const int32_t v = static_cast<int32_t>(std::lround(0.0708 * 32767 * std::sin(2 * M_PI * 1000.0 * p / rate)));
      s[2 * p] = v;
      s[2 * p + 1] = p < 7 * rate ? v : 0;
    }
    s[2 * 7 * rate] = 32767;
    write_sound_file(path("in.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, rate, 2, 16, s);
    const run_result e = run_tool(
        {"encode", path("in.wav"), "-o", path("a.302m"), "--validity", "1", "--channel-status", "library", "-q"});
    ASSERT_EQ(e.status, 0) << e.err;
    std::vector<uint8_t> b = read_file(path("a.302m"));
    constexpr size_t frame = 4 + 1920 * 5;
    ASSERT_EQ(b.size(), 250 * frame);
    b[100 * frame + 4 + 2] ^= 0x80;
    write_file(path("a.302m"), b);
  }
};

TEST_F(Report, PageHoldsSummaryViolationsTimelineCurvesAndEnvelopes) {
  make_stream();
  const run_result r =
      run_tool({"verify", path("a.302m"), "--strict", "--target", "ebu-r128", "--report", path("a.html")});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_TRUE(contains(r.err, "a.html: the report")) << r.err;
  const std::string h = text_of(path("a.html"));
  // Self-contained: nothing to fetch, no script.
  EXPECT_FALSE(contains(h, "<script"));
  EXPECT_FALSE(contains(h, "url("));
  EXPECT_FALSE(contains(h, "@import"));
  EXPECT_EQ(count_of(h, "http"), count_of(h, "xmlns=\"http://www.w3.org/2000/svg\"")) << "only the SVG namespace";
  // Every violation in the table: the stream's and the target's.
  EXPECT_TRUE(contains(h, "<td>validity_bit</td><td>4.000 s</td>")) << h.substr(0, 4000);
  EXPECT_TRUE(contains(h, "<td>clipped_samples</td><td>7.000 s</td>"));
  // The true peak where it is: the clipped sample at 7 s.
  const std::string peak_row = "<td>true_peak_dbtp</td><td>";
  ASSERT_TRUE(contains(h, peak_row));
  EXPECT_NEAR(std::strtod(h.c_str() + h.find(peak_row) + peak_row.size(), nullptr), 7.0, 0.1);
  // On the timeline: 4 s of 10 on a plot from x 56 to 948.
  const std::string mark = "<line class=\"violation\" data-check=\"validity_bit\" x1=\"";
  const size_t at = h.find(mark);
  ASSERT_NE(at, std::string::npos);
  EXPECT_NEAR(std::strtod(h.c_str() + at + mark.size(), nullptr), 56 + 0.4 * (960 - 56 - 12), 1.0);
  EXPECT_TRUE(contains(h, "data-check=\"clipped_samples\""));
  // One programme: its two curves and the target band; two envelopes,
  // the clipped sample and the silence marked.
  EXPECT_EQ(count_of(h, "class=\"curve momentary\""), 1u);
  EXPECT_EQ(count_of(h, "class=\"curve short-term\""), 1u);
  EXPECT_EQ(count_of(h, "class=\"target-band\""), 1u);
  EXPECT_EQ(count_of(h, "<polygon class=\"envelope\""), 2u);
  EXPECT_EQ(count_of(h, "<rect class=\"clipped\""), 1u);
  EXPECT_EQ(count_of(h, "<rect class=\"silent\""), 1u);
}

// A page to sign: the verdict first, a run of the same violation in one
// row with its count and times, envelopes in dBFS with the target's
// ceiling, the partial windows of the start marked.
TEST_F(Report, VerdictFirstRunsCollapsedEnvelopesInDecibels) {
  make_stream();
  std::vector<uint8_t> b = read_file(path("a.302m"));
  constexpr size_t frame = 4 + 1920 * 5;
  for (size_t f = 150; f < 170; ++f) b[f * frame + 4 + 2] ^= 0x80; // V cleared in 20 frames from 6 s
  write_file(path("a.302m"), b);
  const run_result r =
      run_tool({"verify", path("a.302m"), "--strict", "--target", "ebu-r128", "--report", path("a.html"), "-q"});
  EXPECT_EQ(r.status, 1) << r.err;
  const std::string h = text_of(path("a.html"));
  const size_t summary = h.find("<table class=\"summary\">");
  ASSERT_NE(summary, std::string::npos);
  EXPECT_EQ(h.find("<tr><th>", summary), h.find("<tr><th>Verdict</th>", summary)) << "the verdict comes first";
  // The lone violation at 4 s keeps its row; the 20 from 6 s are one.
  EXPECT_TRUE(contains(h, "<td>validity_bit</td><td>4.000 s</td>"));
  EXPECT_EQ(count_of(h, "class=\"violation-row collapsed\""), 1u);
  EXPECT_TRUE(contains(h, "<td>validity_bit &times; 20</td><td>6.000 to 6.760 s</td><td>20 in a row"))
      << h.substr(h.find("<h2>Violations"), 3000);
  // Two channels' envelopes on a -60 to 0 dBFS axis, the -1 dBTP ceiling drawn.
  EXPECT_EQ(count_of(h, "aria-label=\"peak envelope of a channel in dBFS\""), 2u);
  EXPECT_EQ(count_of(h, "<title>ceiling -1.0 dBFS</title>"), 2u);
  EXPECT_GE(count_of(h, ">-60</text>"), 3u) << "the loudness plot and both envelopes";
  EXPECT_EQ(count_of(h, "<rect class=\"partial\""), 1u);
  // The header's facts of a stream in a container: its size, PID and start.
  ASSERT_EQ(run_tool({"encode", "--tone", "1", "-o", path("s.ts"), "--fps", "25", "--time-offset", "10:00:00:00", "-q"})
                .status,
            0);
  ASSERT_EQ(run_tool({"verify", path("s.ts"), "--report", path("s.html"), "-q"}).status, 0);
  const std::string t = text_of(path("s.html"));
  EXPECT_TRUE(contains(t, "<tr><th>File size</th><td>" + std::to_string(fs::file_size(path("s.ts"))) + " bytes</td>"));
  EXPECT_TRUE(contains(t, "<tr><th>Container</th><td>MPEG-TS, stream #0 (PID 0x100, s302m)</td>")) << t.substr(0, 3000);
  EXPECT_TRUE(contains(t, "<tr><th>Start</th><td>10:00:00.000 (36000.000000 s)</td>"));
  EXPECT_TRUE(contains(t, std::string("<tr><th>Checked by</th><td>kxpcm ") + KXPCM_VERSION + ", "));
}

TEST_F(Report, ChannelStatusAndDataChannelsAndNames) {
  // SMPTE 331M: its channel status block, decoded, from inspect.
  ASSERT_EQ(run_tool({"encode", "--tone", "0.5", "-o", path("t.331m"), "--channels", "8", "-q"}).status, 0);
  const run_result i = run_tool({"inspect", path("t.331m"), "--report", path("t.html")});
  ASSERT_EQ(i.status, 0) << i.err;
  const std::string h = text_of(path("t.html"));
  EXPECT_TRUE(contains(h, "Channel status block (AES3, decoded)"));
  EXPECT_TRUE(contains(h, "<th>Use</th><td>professional</td>"));
  EXPECT_TRUE(contains(h, "(correct)"));
  EXPECT_EQ(count_of(h, "class=\"curve momentary\""), 4u) << "four pairs, each a programme";

  // The report's name: .html or .htm, never the input.
  const run_result bad = run_tool({"verify", path("t.331m"), "--report", path("t.txt")});
  EXPECT_EQ(bad.status, 2);
  EXPECT_TRUE(contains(bad.err, "must end in .html or .htm")) << bad.err;
  fs::copy_file(path("t.331m"), path("s.html"));
  const run_result self = run_tool({"verify", path("s.html"), "--format", "331m", "--report", path("s.html")});
  EXPECT_EQ(self.status, 2) << self.err;
  EXPECT_EQ(read_file(path("s.html")), read_file(path("t.331m")));
}

TEST_F(Report, LongStreamStaysSmall) {
  // 4 minutes: 2400 blocks of 100 ms, more than a curve keeps: bins merge.
  ASSERT_EQ(run_tool({"encode", "--tone", "240", "-o", path("l.302m"), "-q"}).status, 0);
  const run_result r = run_tool({"verify", path("l.302m"), "--loudness", "--report", path("l.html"), "-q"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string h = text_of(path("l.html"));
  EXPECT_LT(h.size(), 200000u);
  const size_t at = h.find("class=\"curve momentary\" points=\"");
  ASSERT_NE(at, std::string::npos);
  const size_t end = h.find('"', at + 32);
  const size_t points = count_of(h.substr(at, end - at), ",");
  EXPECT_GE(points, 1024u);
  EXPECT_LE(points, 2048u);
}

// A proxy that takes every connection and notes its request line.
class recording_proxy {
public:
  recording_proxy() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len) != 0)
      return;
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0 || stop_) {
          if (c >= 0) ::close(c);
          return;
        }
        char buf[256] = {};
        const ssize_t n = ::recv(c, buf, sizeof buf - 1, 0);
        ::close(c);
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0).substr(0, 120));
      }
    });
  }
  ~recording_proxy() {
    stop_ = true;
    const int c = ::socket(AF_INET, SOCK_STREAM, 0); // wakes accept()
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port_);
    (void)::connect(c, reinterpret_cast<sockaddr *>(&a), sizeof a);
    ::close(c);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }
  // Requests of the page: Chromium's own calls to its maker's services
  // (updates, time, accounts), made whatever the page, are told apart by
  // their hosts; a connection that asks for nothing (Chromium opens some
  // ahead of need) is none.
  std::vector<std::string> page_requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    for (const std::string &l : lines_) {
      const std::string host = l.substr(0, l.find(" HTTP/"));
      bool own = false;
      for (const char *h : {"google.com", "googleapis.com", "gvt1.com", "gstatic.com"}) own = own || contains(host, h);
      if (!l.empty() && !own) out.push_back(l);
    }
    return out;
  }

private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

struct browser_run {
  bool ran = false;
  std::string out, log;
};

// Chromium headless on a local page, every request through `proxy`.
browser_run chromium(const fs::path &page, const std::string &what, const recording_proxy &proxy, const fs::path &dir) {
  browser_run b;
  const fs::path out = dir / "browser.out", log = dir / "browser.log";
  const std::string command =
      "timeout 60 chromium --headless --no-sandbox --disable-gpu --no-first-run --disable-background-networking "
      "--disable-component-update --disable-sync --disable-default-apps --no-pings --disable-breakpad "
      "--user-data-dir='" +
      (dir / "profile").string() +
      "' --enable-logging=stderr --v=0 --proxy-server=http://127.0.0.1:" + std::to_string(proxy.port()) +
      " '--proxy-bypass-list=<-loopback>' --window-size=1200,2400 " + what + " 'file://" + page.string() + "' >'" +
      out.string() + "' 2>'" + log.string() + "'";
  b.ran = std::system(command.c_str()) == 0;
  b.out = text_of(out);
  b.log = text_of(log);
  return b;
}

std::vector<std::string> console_lines(const std::string &log) {
  std::vector<std::string> out;
  size_t at = 0;
  while ((at = log.find(":CONSOLE", at)) != std::string::npos) {
    const size_t end = log.find('\n', at);
    out.push_back(log.substr(at, end - at));
    at = end;
  }
  return out;
}

TEST_F(Report, OpensInABrowserWithoutErrorsOrRequests) {
  if (!have_program("chromium")) GTEST_SKIP() << "chromium is not installed";
  make_stream();
  ASSERT_EQ(run_tool({"verify", path("a.302m"), "--strict", "--target", "ebu-r128", "--report", path("a.html")}).status,
            1);

  // The detectors first: a page that logs an error and fetches an image.
  write_file(path("control.html"), [] {
    const std::string s = "<!DOCTYPE html><html><body><p>control</p><img src=\"http://example.invalid/a.png\">"
                          "<script>console.error('control')</script></body></html>";
    return std::vector<uint8_t>(s.begin(), s.end());
  }());
  {
    recording_proxy proxy;
    ASSERT_NE(proxy.port(), 0);
    const browser_run c = chromium(path("control.html"), "--dump-dom", proxy, dir);
    ASSERT_TRUE(c.ran) << c.log;
    EXPECT_EQ(console_lines(c.log).size(), 1u) << c.log;
    const std::vector<std::string> requests = proxy.page_requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_TRUE(contains(requests[0], "example.invalid")) << requests[0];
  }

  recording_proxy proxy;
  const browser_run dom = chromium(path("a.html"), "--dump-dom", proxy, dir);
  ASSERT_TRUE(dom.ran) << dom.log;
  EXPECT_TRUE(console_lines(dom.log).empty()) << dom.log;
  // The page as the browser built it.
  EXPECT_EQ(count_of(dom.out, "<svg class=\"loudness\""), 1u);
  EXPECT_EQ(count_of(dom.out, "class=\"curve momentary\""), 1u);
  EXPECT_EQ(count_of(dom.out, "class=\"curve short-term\""), 1u);
  EXPECT_EQ(count_of(dom.out, "<svg class=\"envelope-plot\""), 2u);
  EXPECT_TRUE(contains(dom.out, "<td>validity_bit</td><td>4.000 s</td>"));
  EXPECT_TRUE(contains(dom.out, "<line class=\"violation\" data-check=\"validity_bit\""));

  const browser_run shot = chromium(path("a.html"), "--screenshot='" + path("a.png") + "'", proxy, dir);
  ASSERT_TRUE(shot.ran) << shot.log;
  EXPECT_TRUE(console_lines(shot.log).empty()) << shot.log;
  EXPECT_TRUE(proxy.page_requests().empty()) << proxy.page_requests()[0];
  // Not blank: FFmpeg turns the screenshot into grey levels; text, axes and
  // curves make a share of the pixels dark.
  ASSERT_TRUE(run_command("ffmpeg -nostdin -v error -y -i '" + path("a.png") + "' -f rawvideo -pix_fmt gray '" +
                          path("a.gray") + "'"));
  const std::vector<uint8_t> gray = read_file(path("a.gray"));
  ASSERT_EQ(gray.size(), 1200u * 2400u);
  size_t dark = 0, light = 0;
  for (uint8_t g : gray) {
    if (g < 128) ++dark;
    if (g > 240) ++light;
  }
  EXPECT_GT(dark, gray.size() / 200) << "text and curves";
  EXPECT_GT(light, gray.size() / 2) << "a page, not a black image";
}

// The relative luminance of an sRGB colour "#rrggbb" (WCAG 2).
double luminance(const std::string &hex) {
  double l = 0;
  const double weight[] = {0.2126, 0.7152, 0.0722};
  for (int k = 0; k < 3; ++k) {
    const double c = std::strtol(hex.substr(1 + 2 * k, 2).c_str(), nullptr, 16) / 255.0;
    l += weight[k] * (c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4));
  }
  return l;
}

double contrast(const std::string &a, const std::string &b) {
  const double x = luminance(a), y = luminance(b);
  return (std::max(x, y) + 0.05) / (std::min(x, y) + 0.05);
}

// The colour a rule of the page's style sheet gives its `property`.
std::string css_colour(const std::string &page, const std::string &rule, const std::string &property) {
  const size_t at = page.find(rule + "{");
  if (at == std::string::npos) return "";
  const size_t end = page.find('}', at), p = page.find(property + ":#", at);
  if (p == std::string::npos || p > end) return "";
  const size_t from = p + property.size() + 2;
  const std::string hex = page.substr(from, page.find_first_not_of("0123456789abcdefABCDEF", from) - from);
  if (hex.size() == 3) return std::string("#") + hex[0] + hex[0] + hex[1] + hex[1] + hex[2] + hex[2];
  return hex.size() == 6 ? "#" + hex : "";
}

// Every text colour of the page against its background: WCAG's 4.5:1 for
// text, 3:1 for the lines that carry meaning.
TEST_F(Report, ColoursPassContrastOnTheirBackground) {
  make_stream();
  ASSERT_EQ(run_tool({"verify", path("a.302m"), "--target", "ebu-r128", "--report", path("a.html"), "-q"}).status, 1);
  const std::string h = text_of(path("a.html"));
  struct pair {
    const char *rule, *property, *background;
    double least;
  };
  const std::vector<pair> pairs = {
      {"body", "color", "#ffffff", 4.5},      {".ok", "color", "#ffffff", 4.5},
      {".bad", "color", "#ffffff", 4.5},      {".ok", "color", "#f2f2f2", 4.5},
      {".bad", "color", "#f2f2f2", 4.5},      {".data-label", "fill", "#fcfcfc", 4.5},
      {".ceiling", "stroke", "#fcfcfc", 3.0}, {".violation", "stroke", "#fcfcfc", 3.0},
      {".tl", "fill", "#fcfcfc", 4.5},        {".vl", "fill", "#fcfcfc", 4.5},
  };
  for (const pair &p : pairs) {
    const std::string colour = css_colour(h, p.rule, p.property);
    ASSERT_EQ(colour.size(), 7u) << p.rule << " " << p.property;
    EXPECT_GE(contrast(colour, p.background), p.least) << p.rule << " " << colour << " on " << p.background;
  }
}

// A container of two streams: a contents table with each one's verdict,
// then a section each, as the browser builds the page.
TEST_F(Report, EveryStreamOfAContainerHasItsSection) {
  if (!have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
  ASSERT_EQ(run_tool({"encode", "--tone", "4", "-o", path("a.ts"), "-q"}).status, 0);
  ASSERT_EQ(run_tool({"encode", "--tone", "4", "-o", path("b.ts"), "--channels", "4", "-q"}).status, 0);
  ASSERT_TRUE(run_command("ffmpeg -nostdin -v error -y -i '" + path("a.ts") + "' -i '" + path("b.ts") +
                          "' -map 0:a -map 1:a -c copy '" + path("two.ts") + "'"));
  const run_result r = run_tool({"verify", path("two.ts"), "--target", "-23:1:-1", "--report", path("two.html"), "-q"});
  EXPECT_EQ(r.status, 1) << r.err; // the tones are louder than -23 LUFS
  const std::string h = text_of(path("two.html"));
  const auto check_page = [](const std::string &page) {
    EXPECT_EQ(count_of(page, "<table class=\"contents\">"), 1u);
    EXPECT_TRUE(contains(page, "<a href=\"#stream-1\">stream #0 (PID 0x")) << page.substr(0, 2000);
    EXPECT_TRUE(contains(page, "<a href=\"#stream-2\">stream #1 (PID 0x"));
    EXPECT_EQ(count_of(page, "<section class=\"stream\" id=\"stream-"), 2u);
    EXPECT_EQ(count_of(page, "<table class=\"summary\">"), 2u);
    // One programme in the first stream, two pairs in the second; 2 + 4 envelopes.
    EXPECT_EQ(count_of(page, "class=\"curve momentary\""), 3u);
    EXPECT_EQ(count_of(page, "<svg class=\"envelope-plot\""), 6u);
    EXPECT_GE(count_of(page, ">-60</text>"), 9u) << "the dB axes";
  };
  check_page(h);
  if (!have_program("chromium")) GTEST_SKIP() << "chromium is not installed";
  recording_proxy proxy;
  const browser_run dom = chromium(path("two.html"), "--dump-dom", proxy, dir);
  ASSERT_TRUE(dom.ran) << dom.log;
  EXPECT_TRUE(console_lines(dom.log).empty()) << dom.log;
  EXPECT_TRUE(proxy.page_requests().empty());
  check_page(dom.out);
}

} // namespace
} // namespace kxpcm_test
