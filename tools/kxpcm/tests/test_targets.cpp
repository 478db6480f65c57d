// The delivery targets: every named row against the figures its document
// publishes (restated here, apart from the code, as the check on it); the
// --target text, good and bad, with the messages that name the fix; and
// the judgement of a programme's figures at, just inside and just outside
// each limit, with the times of the maxima, on synthetic figures and on
// the meter's own.
#include <cmath>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "meter_signals.h"
#include "qc/meter.h"
#include "qc/targets.h"

namespace qc = kxpcm_tool::qc;

namespace {

// Negated, it is the loudness of silence; as it stands, it is a figure spoilt by a fault. The
// evaluation tests feed both.
constexpr double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// A target's figures, as a document states them.
struct figures {
  // Both tolerances are distances from lufs, without a sign: the text -16:-4/+0 gives below 4 and
  // above 0.
  double lufs, below, above;
  // An empty optional means that no such limit is set, which differs from a limit of 0. The tables
  // below fill these members by position, so their order here must not change.
  std::optional<double> true_peak, max_short_term, max_momentary, min_range, max_range;
};

// Compares exactly, with no margin, because a decimal text and the same decimal written as a
// literal should give the same double. An empty optional equals nothing but another empty one, so
// a limit that appears or disappears fails here too.
void expect_figures(const qc::target &t, const figures &f, const std::string &what) {
  EXPECT_EQ(t.integrated_lufs, f.lufs) << what;
  EXPECT_EQ(t.below_lu, f.below) << what;
  EXPECT_EQ(t.above_lu, f.above) << what;
  EXPECT_EQ(t.max_true_peak_dbtp, f.true_peak) << what;
  EXPECT_EQ(t.max_short_term_lufs, f.max_short_term) << what;
  EXPECT_EQ(t.max_momentary_lufs, f.max_momentary) << what;
  EXPECT_EQ(t.min_range_lu, f.min_range) << what;
  EXPECT_EQ(t.max_range_lu, f.max_range) << what;
}

// For texts that ought to parse. A refusal marks the test as failed with the parser's message, and
// a default target is returned so that the caller can go on; failures reported after that one may
// just follow from it.
qc::target parsed(const std::string &text) {
  const qc::target_parse p = qc::parse_target(text);
  EXPECT_TRUE(p.value.has_value()) << text << ": " << p.error;
  return p.value.value_or(qc::target{});
}

} // namespace

// ------------------------------------------------------------ the table

// Each document's published figures. EBU R 128: -23.0 LUFS, +-0.5 LU
// (+-1.0 LU where exact normalisation is not practicable, as live), at
// most -1 dBTP, no limit on the loudness range. R 128 s1: short-form
// content as R 128, its maximum short-term loudness at most -18 LUFS.
// ATSC A/85:2013: -24 LKFS +-2 dB, at most -2 dBTP. AES TD1004: from -20
// to -16 LUFS, at most -1 dBTP.
TEST(TargetTable, EveryRowAsItsDocumentPublishes) {
  struct published {
    const char *name, *source;
    figures f;
  };
  // The figures run in the order of the struct: loudness, below, above, true peak, short-term,
  // momentary, least and greatest range. AES TD1004's span is held from its upper end: -16 with 4
  // below and 0 above reaches from -20 to -16.
  const std::vector<published> documents = {
      {"ebu-r128", "EBU R 128 (2020)", {-23.0, 0.5, 0.5, -1.0, {}, {}, {}, {}}},
      {"ebu-r128-live", "EBU R 128 (2020)", {-23.0, 1.0, 1.0, -1.0, {}, {}, {}, {}}},
      {"ebu-r128-s1", "EBU R 128 s1 (2016)", {-23.0, 0.5, 0.5, -1.0, -18.0, {}, {}, {}}},
      {"atsc-a85", "ATSC A/85:2013", {-24.0, 2.0, 2.0, -2.0, {}, {}, {}, {}}},
      {"aes-td1004", "AES TD1004.1.15-10", {-16.0, 4.0, 0.0, -1.0, {}, {}, {}, {}}},
  };
  std::set<std::string> checked;
  for (const published &d : documents) {
    const qc::target *t = qc::find_target(d.name);
    // A fatal check, since the lines after it read through the pointer.
    ASSERT_NE(t, nullptr) << d.name;
    EXPECT_EQ(t->source, d.source) << d.name;
    EXPECT_EQ(t->measured, qc::gating::programme) << d.name;
    expect_figures(*t, d.f, d.name);
    checked.insert(d.name);
  }
  // No row goes unchecked, and none is there twice.
  std::set<std::string> names;
  // The loop above goes from the documents to the table, this one from the table back to the
  // documents. With the equal counts at the end, the two lists must match one to one, so a new
  // named target needs its row of figures here.
  for (const qc::target &t : qc::named_targets()) {
    EXPECT_TRUE(checked.count(t.name)) << t.name << " has no published figures in this test";
    EXPECT_TRUE(names.insert(t.name).second) << t.name << " is there twice";
  }
  EXPECT_EQ(names.size(), documents.size());
}

// A row is found by its word in any ASCII case, and --target NAME gives
// it whole; the names are what the messages list.
TEST(TargetTable, NamesFindTheirRows) {
  for (const qc::target &t : qc::named_targets()) {
    // Compares addresses, not contents: the lookup has to return the very element of the table
    // that named_targets() gives out.
    EXPECT_EQ(qc::find_target(t.name), &t);
    std::string upper = t.name;
    // Raises the letters a to z by arithmetic, so the locale plays no part; digits and hyphens
    // stay, and ebu-r128 becomes EBU-R128.
    for (char &c : upper)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    EXPECT_EQ(qc::find_target(upper), &t) << upper;
    const qc::target p = parsed(upper);
    // A named target carries the table's spelling of its name, not the one typed. Targets given as
    // figures differ: their name is the text itself.
    EXPECT_EQ(p.name, t.name);
    EXPECT_EQ(p.source, t.source);
    EXPECT_NE(qc::target_names().find(t.name), std::string::npos);
    EXPECT_FALSE(t.scope.empty()) << t.name;
  }
  // A shortened name, a trailing space and an empty text find nothing: the lookup neither
  // completes prefixes nor trims.
  EXPECT_EQ(qc::find_target("ebu-r12"), nullptr);
  EXPECT_EQ(qc::find_target("ebu-r128 "), nullptr);
  EXPECT_EQ(qc::find_target(""), nullptr);
}

// The listing's strings and the one-line description; the common case
// reads as verify has always written it.
TEST(TargetTable, FiguresAsText) {
  struct row {
    // The text handed to the parser. The strings in want follow the order name, integrated, true
    // peak, short-term, momentary, range, gating, source, and an empty one means that the target
    // sets no such limit.
    std::string target;
    qc::target_text want;
    // Left empty where the row is there for its separate strings; the description is then not
    // compared.
    std::string line;
  };
  const std::string gated = "ITU-R BS.1770 programme loudness, gated";
  // The rows pin the rounding and the signs. A whole -23 is written -23.0, while -23.25 keeps both
  // decimals. Unequal tolerances also show the span they make, -16.0 - 4.0 = -20.0 up to -16.0 +
  // 0.0. In -0.001:0 the loudness rounds to zero and must lose its minus sign, and the 0 after the
  // colon is a true peak, not a tolerance.
  const std::vector<row> rows = {
      {"ebu-r128",
       {"ebu-r128", "-23.0 LUFS +-0.5 LU", "at most -1.0 dBTP", "", "", "", gated, "EBU R 128 (2020)"},
       "-23.0 LUFS +-0.5 LU, true peak at most -1.0 dBTP"},
      {"ebu-r128-s1",
       {"ebu-r128-s1", "-23.0 LUFS +-0.5 LU", "at most -1.0 dBTP", "at most -18.0 LUFS", "", "", gated,
        "EBU R 128 s1 (2016)"},
       "-23.0 LUFS +-0.5 LU, true peak at most -1.0 dBTP, short-term loudness at most -18.0 LUFS"},
      {"aes-td1004",
       {"aes-td1004", "-16.0 LUFS -4.0/+0.0 LU (-20.0 to -16.0 LUFS)", "at most -1.0 dBTP", "", "", "", gated,
        "AES TD1004.1.15-10"},
       "-16.0 LUFS -4.0/+0.0 LU (-20.0 to -16.0 LUFS), true peak at most -1.0 dBTP"},
      {"-23", {"-23", "-23.0 LUFS +-0.5 LU", "", "", "", "", gated, ""}, "-23.0 LUFS +-0.5 LU"},
      {"-23.25:0.25:-1.5:MAXM=-10:LRA=5..15",
       {"-23.25:0.25:-1.5:MAXM=-10:LRA=5..15", "-23.25 LUFS +-0.25 LU", "at most -1.5 dBTP", "", "at most -10.0 LUFS",
        "5.0 to 15.0 LU", gated, ""},
       "-23.25 LUFS +-0.25 LU, true peak at most -1.5 dBTP, momentary loudness at most -10.0 LUFS, loudness range "
       "5.0 to 15.0 LU"},
      {"-23:LRA=..20", {"-23:LRA=..20", "-23.0 LUFS +-0.5 LU", "", "", "", "at most 20.0 LU", gated, ""}, ""},
      {"-23:LRA=3..", {"-23:LRA=3..", "-23.0 LUFS +-0.5 LU", "", "", "", "at least 3.0 LU", gated, ""}, ""},
      {"-0.001:0", {"-0.001:0", "0.0 LUFS +-0.5 LU", "at most 0.0 dBTP", "", "", "", gated, ""}, ""},
  };
  for (const row &r : rows) {
    const qc::target_text x = qc::text_of(parsed(r.target));
    EXPECT_EQ(x.name, r.want.name) << r.target;
    EXPECT_EQ(x.integrated, r.want.integrated) << r.target;
    EXPECT_EQ(x.true_peak, r.want.true_peak) << r.target;
    EXPECT_EQ(x.max_short_term, r.want.max_short_term) << r.target;
    EXPECT_EQ(x.max_momentary, r.want.max_momentary) << r.target;
    EXPECT_EQ(x.loudness_range, r.want.loudness_range) << r.target;
    EXPECT_EQ(x.gating, r.want.gating) << r.target;
    EXPECT_EQ(x.source, r.want.source) << r.target;
    if (!r.line.empty()) {
      EXPECT_EQ(qc::describe(parsed(r.target)), r.line) << r.target;
    }
  }
}

// Every row, and figures given, written back as --target figures read
// the same.
TEST(TargetTable, FiguresFormReadsBack) {
  // A copy, so that adding the parsed targets leaves the program's own table as it is.
  std::vector<qc::target> targets = qc::named_targets();
  // These add what the named rows lack: momentary limits, ranges with one or both ends, a missing
  // true peak, limits out of the usual order, and a negative zero.
  for (const char *text : {"-23:-1/+0.5:-2:LRA=5..:MAXM=-10", "-23.1:0.3:-1:LRA=..15:MAXST=-18", "-20:LRA=3..12", "-23",
                           "-16:-1", "-0:0:0"})
    targets.push_back(parsed(text));
  for (const qc::target &t : targets) {
    const std::string form = qc::figures_form(t);
    const qc::target back = parsed(form);
    // Just the eight figures are compared. Name and source cannot survive the trip, because a
    // target read from figures is named by its text and has no source. The comparison is exact, so
    // figures_form has to write enough digits for -23.1 to come back as the same double.
    expect_figures(back,
                   {t.integrated_lufs, t.below_lu, t.above_lu, t.max_true_peak_dbtp, t.max_short_term_lufs,
                    t.max_momentary_lufs, t.min_range_lu, t.max_range_lu},
                   t.name + " as " + form);
  }
  // Equal tolerances shrink to one unsigned figure, and whole numbers lose their decimals: 0.5 and
  // 0.5 give 0.5, -23.0 gives -23.
  EXPECT_EQ(qc::figures_form(*qc::find_target("ebu-r128-s1")), "-23:0.5:-1:MAXST=-18");
  // Unequal tolerances take the -A/+B form, and a zero side keeps its sign, as in +0.
  EXPECT_EQ(qc::figures_form(*qc::find_target("aes-td1004")), "-16:-4/+0:-1");
  EXPECT_EQ(qc::figures_form(parsed("-23:-1/+0.5:-2:LRA=5..:MAXM=-10")), "-23:-1/+0.5:-2:LRA=5..:MAXM=-10");
}

// ------------------------------------------------------------ the parser

// The figures' forms; LUFS and LUFS:DBTP keep the +-0.5 LU that stored
// scripts rely on.
TEST(TargetParse, GoodForms) {
  struct row {
    std::string text;
    figures f;
  };
  // How many figures come before the limits decides what the second one means. In -23:1 it is a
  // true peak of +1 dBTP and the tolerance stays 0.5; in -23:1:-1 it is a tolerance of 1. The two
  // halves of -A/+B may come in either order, and the limits in any order and letter case. A lone
  // LRA=20 is a ceiling with no floor, whereas LRA=0..50 does set a floor of 0.
  const std::vector<row> rows = {
      {"-23", {-23, 0.5, 0.5, {}, {}, {}, {}, {}}},
      {"-16:-1", {-16, 0.5, 0.5, -1.0, {}, {}, {}, {}}},
      {"-23:1", {-23, 0.5, 0.5, 1.0, {}, {}, {}, {}}},
      {"-2.3e1:-1e0", {-23, 0.5, 0.5, -1.0, {}, {}, {}, {}}},
      {"-70:-70", {-70, 0.5, 0.5, -70.0, {}, {}, {}, {}}},
      {"0:10", {0, 0.5, 0.5, 10.0, {}, {}, {}, {}}},
      {"-0", {0, 0.5, 0.5, {}, {}, {}, {}, {}}},
      {"-23:1:-1", {-23, 1, 1, -1.0, {}, {}, {}, {}}},
      {"-23:+1:-1", {-23, 1, 1, -1.0, {}, {}, {}, {}}},
      {"-23:0:-1", {-23, 0, 0, -1.0, {}, {}, {}, {}}},
      {"-23:10:-1", {-23, 10, 10, -1.0, {}, {}, {}, {}}},
      {"-24:-1/+0.5:-2", {-24, 1, 0.5, -2.0, {}, {}, {}, {}}},
      {"-16:+0/-4:-1", {-16, 4, 0, -1.0, {}, {}, {}, {}}},
      {"-23:0.5:-1:MAXST=-18", {-23, 0.5, 0.5, -1.0, -18.0, {}, {}, {}}},
      {"-23:1:-1:MAXM=-10:maxst=-18", {-23, 1, 1, -1.0, -18.0, -10.0, {}, {}}},
      {"-23:1:-1:LRA=20", {-23, 1, 1, -1.0, {}, {}, {}, 20.0}},
      {"-23:1:-1:LRA=5..15", {-23, 1, 1, -1.0, {}, {}, 5.0, 15.0}},
      {"-23:1:-1:LRA=5..", {-23, 1, 1, -1.0, {}, {}, 5.0, {}}},
      {"-23:1:-1:LRA=..15", {-23, 1, 1, -1.0, {}, {}, {}, 15.0}},
      {"-23:1:-1:LRA=7..7", {-23, 1, 1, -1.0, {}, {}, 7.0, 7.0}},
      {"-23:MAXST=-18", {-23, 0.5, 0.5, {}, -18.0, {}, {}, {}}},
      {"-23:-1:Lra=0..50:MaxM=10", {-23, 0.5, 0.5, -1.0, {}, 10.0, 0.0, 50.0}},
  };
  for (const row &r : rows) {
    const qc::target t = parsed(r.text);
    // The text is kept as the name exactly as typed, upper and lower case included, and the source
    // stays empty because no document stands behind the figures.
    EXPECT_EQ(t.name, r.text);
    EXPECT_EQ(t.source, "");
    expect_figures(t, r.f, r.text);
  }
  // Negative zero equals zero, so the comparison in the loop cannot see a sign that was left on;
  // signbit can.
  EXPECT_FALSE(std::signbit(parsed("-0").integrated_lufs));
}

// Each bad text is refused with what is wrong, how to write it and the
// names there are.
TEST(TargetParse, BadFormsNameTheFix) {
  struct row {
    // says is a fragment that must occur somewhere in the error, not the whole message.
    std::string text, says;
  };
  // The bare words inf and nan are looked up as names, while -inf and -nan are refused as numbers.
  // For a named target with something after it, the suggestion joins the target's own figures to
  // what was typed: ebu-r128:LRA=20 gives -23:0.5:-1:LRA=20. A semicolon at the end of a fragment
  // pins where that part of the message stops, so -23:-1:-2 must get no swapped suggestion, though
  // -23:-1:1 does.
  const std::vector<row> rows = {
      {"", "an empty --target"},
      {"ebu-r129", "there is no target named 'ebu-r129'"},
      {"inf", "there is no target named 'inf'"},
      {"nan", "there is no target named 'nan'"},
      {"ebu-r128:LRA=20", "a named target takes nothing after it: give 'ebu-r128' alone, or its figures with the "
                          "limits: -23:0.5:-1:LRA=20;"},
      {"aes-td1004:MAXM=-8", "or its figures with the limits: -16:-4/+0:-1:MAXM=-8;"},
      {"atsc-a85:", "or its figures with the limits: -24:2:-2;"},
      {"ebu_r128:-1", "there is no target named 'ebu_r128'"},
      {"-23:-1:1", "the tolerance (the second of LUFS:TOL:DBTP) is -1 LU, and a tolerance is 0 or more, or -A/+B "
                   "for A below and B above (did you mean -23:1:-1, a tolerance of 1 LU and a true peak of -1 dBTP?)"},
      {"-23:-1:-2", "is -1 LU, and a tolerance is 0 or more, or -A/+B for A below and B above;"},
      {"-80", "the integrated loudness -80 is out of -70.0 to 0.0 LUFS"},
      {"1", "the integrated loudness 1 is out of -70.0 to 0.0 LUFS"},
      {"-23:11", "the true peak 11 is out of -70.0 to 10.0 dBTP"},
      {"-23:1:-71", "the true peak -71 is out of -70.0 to 10.0 dBTP"},
      {"-23:11:-1", "the tolerance 11 is out of 0.0 to 10.0 LU"},
      {"-23:x", "the true peak 'x' is not a number"},
      {"-23::-1", "the tolerance '' is not a number"},
      {":", "the integrated loudness '' is not a number"},
      {"-inf", "the integrated loudness '-inf' is not a number"},
      {"-nan", "the integrated loudness '-nan' is not a number"},
      {"-1e999", "the integrated loudness '-1e999' is not a number"},
      {"0x10", "the integrated loudness '0x10' is not a number"},
      {" -23", "the integrated loudness ' -23' is not a number"},
      {"-23 ", "the integrated loudness '-23 ' is not a number"},
      {"+-23", "the integrated loudness '+-23' is not a number"},
      {"++23", "the integrated loudness '++23' is not a number"},
      {"-23,5", "the integrated loudness '-23,5' is not a number"},
      {"-23:1:-1:-2", "4 figures before the limits: give LUFS, LUFS:DBTP or LUFS:TOL:DBTP"},
      {"-23:1:-1:FOO=2", "'FOO=2' is not a limit: they are LRA=, MAXST= and MAXM="},
      {"-23:MAXST=-18:-1", "'-1' comes after a limit"},
      {"MAXST=-18", "no integrated loudness"},
      {"-23:1:-1:MAXST=-18:maxst=-17", "maxst= is given twice"},
      {"-23:1:-1:MAXST=", "the maximum short-term loudness '' is not a number"},
      {"-23:1:-1:MAXM=11", "the maximum momentary loudness 11 is out of -70.0 to 10.0 LUFS"},
      {"-23:1:-1:LRA=15..5", "LRA=15..5 has its least above its greatest"},
      {"-23:1:-1:LRA=..", "LRA=.. names no limit"},
      {"-23:1:-1:LRA=-1", "the loudness range -1 is out of 0.0 to 50.0 LU"},
      {"-23:1:-1:LRA=5..51", "the greatest loudness range 51 is out of 0.0 to 50.0 LU"},
      {"-23:-1/-1:-1", "the tolerance '-1/-1' is not -A/+B, such as -1/+0.5"},
      {"-23:1/2:-1", "the tolerance '1/2' is not -A/+B"},
      {"-23:-/+1:-1", "the tolerance '-/+1' is not -A/+B"},
      {"-23:-11/+1:-1", "the tolerance below 11 is out of 0.0 to 10.0 LU"},
      {"-23:-1/+x:-1", "the tolerance above 'x' is not a number"},
  };
  for (const row &r : rows) {
    const qc::target_parse p = qc::parse_target(r.text);
    EXPECT_FALSE(p.value.has_value()) << r.text;
    EXPECT_NE(p.error.find(r.says), std::string::npos) << r.text << ": " << p.error;
    // The empty text has a message of its own that does not quote the input, so the common opening
    // is checked for the other rows.
    if (!r.text.empty()) {
      // Searching backwards from position 0 can match at the very start and nowhere else, which
      // makes this a test of the prefix.
      EXPECT_EQ(p.error.rfind("bad --target '" + r.text + "': ", 0), 0u) << p.error;
    }
    // The closing advice is required of every row, the empty text included, and its list of names
    // comes from target_names(), so a new target needs no change here.
    EXPECT_NE(p.error.find("give a name (" + qc::target_names() + ") or the figures LUFS:TOL:DBTP such as -23:1:-1"),
              std::string::npos)
        << p.error;
    // The whole message must stay on one line.
    EXPECT_EQ(p.error.find('\n'), std::string::npos) << p.error;
  }
}

// ------------------------------------------------------------ judging

namespace {

// A programme of a minute at 48 kHz that meets every limit of the tests
// by a margin.
qc::programme_result calm() {
  // Tests change one or more figures of this result and judge it again. The integrated loudness
  // suits targets around -23 and -24 LUFS; it lies below the -20 LUFS floor of aes-td1004, whose
  // rows therefore set their own.
  qc::programme_result p;
  p.name = "main";
  p.channels = {0, 1};
  p.integrated_lufs = -23.0;
  p.range_lu = 10.0;
  p.max_short_term_lufs = -25.0;
  p.max_short_term_block = 99;
  p.max_momentary_lufs = -20.0;
  p.max_momentary_block = 49;
  // The peak is held as a linear amplitude, not in decibels: -6 dBTP is stored as about 0.501, and
  // the evaluation converts it back.
  p.true_peak = std::pow(10.0, -6.0 / 20.0);
  p.true_peak_channel = 1;
  p.true_peak_period = 96000;
  return p;
}

// Sample rate, periods in a block, and length of the stream in periods. A block is 4800 / 48000 =
// 0.1 s, and the stream is 2,880,000 periods.
const qc::meter_clock minute = {48000, 4800, 48000u * 60};

// The figure alone does not identify a check, since a range such as LRA=5..20 gives one check for
// its floor and another for its ceiling. Returns null where the target sets no such limit. The
// pointer leads into the evaluation passed in, so that must outlive it.
const qc::check *find_check(const qc::evaluation &e, qc::figure f, qc::bound b) {
  for (const std::vector<qc::check> *list : {&e.misses, &e.passes})
    for (const qc::check &c : *list)
      if (c.what == f && c.how == b) return &c;
  return nullptr;
}

// The setters share one signature so that a table row can hold the one for its figure as a
// function pointer.
void set_integrated(qc::programme_result &p, double v) { p.integrated_lufs = v; }
// Takes dBTP like the limits and stores the linear amplitude: -1 becomes about 0.891.
void set_true_peak(qc::programme_result &p, double v) { p.true_peak = std::pow(10.0, v / 20.0); }
void set_short_term(qc::programme_result &p, double v) { p.max_short_term_lufs = v; }
void set_momentary(qc::programme_result &p, double v) { p.max_momentary_lufs = v; }
void set_range(qc::programme_result &p, double v) { p.range_lu = v; }

} // namespace

// Each limit at its value (met: the documents' limits are inclusive), just
// inside and just outside; decimal figures given by hand meet their own
// edges too.
TEST(TargetEvaluate, AtJustInsideAndJustOutsideEachLimit) {
  struct row {
    std::string target;
    qc::figure what;
    qc::bound how;
    void (*set)(qc::programme_result &, double);
    double at, inside, outside;
  };
  using f = qc::figure;
  using b = qc::bound;
  // The edges made of decimals matter most: in binary, -23.1 - 0.3 need not equal -23.4 exactly,
  // yet -23.4 has to pass. Any allowance for rounding must stay under 0.001 LU, because -23.001
  // has to miss -23:0:-1. A tolerance of zero leaves no room inside, so that row repeats the edge
  // value.
  const std::vector<row> rows = {
      {"ebu-r128", f::integrated, b::within, set_integrated, -22.5, -22.51, -22.49},
      {"ebu-r128", f::integrated, b::within, set_integrated, -23.5, -23.49, -23.51},
      {"ebu-r128-live", f::integrated, b::within, set_integrated, -22.0, -22.01, -21.99},
      {"ebu-r128-live", f::integrated, b::within, set_integrated, -24.0, -23.99, -24.01},
      {"atsc-a85", f::integrated, b::within, set_integrated, -22.0, -22.01, -21.99},
      {"atsc-a85", f::integrated, b::within, set_integrated, -26.0, -25.99, -26.01},
      {"aes-td1004", f::integrated, b::within, set_integrated, -16.0, -16.01, -15.99},
      {"aes-td1004", f::integrated, b::within, set_integrated, -20.0, -19.99, -20.01},
      {"-23.1:0.3:-1", f::integrated, b::within, set_integrated, -23.4, -23.39, -23.41},
      {"-23.1:0.3:-1", f::integrated, b::within, set_integrated, -22.8, -22.81, -22.79},
      {"-23:0:-1", f::integrated, b::within, set_integrated, -23.0, -23.0, -23.001},
      {"ebu-r128", f::true_peak, b::at_most, set_true_peak, -1.0, -1.01, -0.99},
      {"atsc-a85", f::true_peak, b::at_most, set_true_peak, -2.0, -2.01, -1.99},
      {"-23:1:-0.1", f::true_peak, b::at_most, set_true_peak, -0.1, -0.11, -0.09},
      {"ebu-r128-s1", f::max_short_term, b::at_most, set_short_term, -18.0, -18.01, -17.99},
      {"-23:1:-1:MAXM=-10", f::max_momentary, b::at_most, set_momentary, -10.0, -10.01, -9.99},
      {"-23:1:-1:LRA=15", f::loudness_range, b::at_most, set_range, 15.0, 14.99, 15.01},
      {"-23:1:-1:LRA=5..", f::loudness_range, b::at_least, set_range, 5.0, 5.01, 4.99},
      {"-23:1:-1:LRA=5.1..15.3", f::loudness_range, b::at_least, set_range, 5.1, 5.11, 5.09},
      {"-23:1:-1:LRA=5.1..15.3", f::loudness_range, b::at_most, set_range, 15.3, 15.29, 15.31},
  };
  for (const row &r : rows) {
    const qc::target t = parsed(r.target);
    const std::pair<double, bool> cases[] = {{r.at, true}, {r.inside, true}, {r.outside, false}};
    for (const auto &[value, met] : cases) {
      const std::string what = r.target + " " + qc::figure_name(r.what) + " " + std::to_string(value);
      // Starts afresh for each value, so that nothing is left over from the previous case and a
      // miss can come from the figure under test alone.
      qc::programme_result p = calm();
      r.set(p, value);
      const qc::evaluation e = qc::evaluate(p, minute, t);
      const qc::check *c = find_check(e, r.what, r.how);
      ASSERT_NE(c, nullptr) << what;
      EXPECT_EQ(c->met, met) << what;
      // A small margin is needed because a true peak goes from decibels to linear and back before
      // it is compared.
      EXPECT_NEAR(c->measured, value, 1e-9) << what;
      EXPECT_FALSE(c->unmeasured) << what;
      // Nothing else moved.
      EXPECT_EQ(e.misses.size(), met ? 0u : 1u) << what;
      // The verdict on the whole programme must agree with the list: one miss is enough to fail
      // it.
      EXPECT_EQ(e.met(), met) << what;
    }
  }
}

// A miss says the figure, its value, the limit, the tolerance and where:
// the true peak at its period, the maxima over their windows (3 s and
// 400 ms ending with the block), the whole programme otherwise. The
// checks come in one order, the misses apart from the passes.
TEST(TargetEvaluate, MissesNameFigureLimitToleranceAndTime) {
  qc::programme_result p = calm();
  p.integrated_lufs = -20.0;
  // Full scale in linear terms, which is 0 dBTP and so 1 dB over the limit.
  p.true_peak = 1.0;
  p.max_short_term_lufs = -12.0;
  p.max_momentary_lufs = -8.0;
  p.range_lu = 22.0;
  const qc::evaluation e = qc::evaluate(p, minute, parsed("-23:-1/+0.5:-1:MAXST=-18:MAXM=-10:LRA=5..20"));
  EXPECT_EQ(e.programme, "main");
  // A range of 22 LU is over the ceiling of 20 but clears the floor of 5, so the floor is the one
  // check of the six that passes.
  EXPECT_TRUE(e.passes.size() == 1 && e.passes[0].how == qc::bound::at_least);
  // Fatal, because the loop below indexes five misses.
  ASSERT_EQ(e.misses.size(), 5u);
  struct want {
    qc::figure what;
    qc::bound how;
    // For seconds, end and channel, -1 stands for none: the figure belongs to the whole programme.
    // below and above are 0 for limits that have no tolerance.
    double measured, limit, below, above, seconds, end;
    int channel;
  };
  // The times follow from calm() and the clock. The peak is at period 96000 / 48000 = 2.0 s, a
  // single instant, so start and end agree. Block 99 ends at 100 x 0.1 = 10.0 s, and 3 s earlier
  // is 7.0; block 49 ends at 5.0 s, and 0.4 s earlier is 4.6.
  const want wants[] = {
      {qc::figure::integrated, qc::bound::within, -20.0, -23.0, 1.0, 0.5, -1, -1, -1},
      {qc::figure::true_peak, qc::bound::at_most, 0.0, -1.0, 0, 0, 2.0, 2.0, 1},
      {qc::figure::max_short_term, qc::bound::at_most, -12.0, -18.0, 0, 0, 7.0, 10.0, -1},
      {qc::figure::max_momentary, qc::bound::at_most, -8.0, -10.0, 0, 0, 4.6, 5.0, -1},
      {qc::figure::loudness_range, qc::bound::at_most, 22.0, 20.0, 0, 0, -1, -1, -1},
  };
  for (size_t i = 0; i < 5; ++i) {
    const qc::check &c = e.misses[i];
    const want &w = wants[i];
    const std::string what = qc::figure_name(w.what);
    EXPECT_EQ(c.what, w.what) << i;
    EXPECT_EQ(c.how, w.how) << what;
    EXPECT_FALSE(c.met) << what;
    EXPECT_NEAR(c.measured, w.measured, 1e-12) << what;
    EXPECT_EQ(c.limit, w.limit) << what;
    EXPECT_EQ(c.below_lu, w.below) << what;
    EXPECT_EQ(c.above_lu, w.above) << what;
    EXPECT_NEAR(c.seconds, w.seconds, 1e-12) << what;
    EXPECT_NEAR(c.end_seconds, w.end, 1e-12) << what;
    EXPECT_EQ(c.channel, w.channel) << what;
  }
  EXPECT_STREQ(qc::figure_unit(qc::figure::integrated), "LUFS");
  EXPECT_STREQ(qc::figure_unit(qc::figure::true_peak), "dBTP");
  EXPECT_STREQ(qc::figure_unit(qc::figure::loudness_range), "LU");
  EXPECT_STREQ(qc::figure_name(qc::figure::max_short_term), "maximum short-term loudness");
}

// Figures without a value: silence has no integrated loudness (a miss),
// no peak and no maxima (under every ceiling); a NaN or +inf from a fault
// never passes; without a clock there are no times.
TEST(TargetEvaluate, FiguresWithoutAValue) {
  struct row {
    const char *what;
    double integrated, true_peak, short_term, range;
    // The block of the short-term maximum; -1 means that there was none.
    int64_t block;
    bool integrated_met, peak_met, short_term_met, range_min_met, range_max_met;
  };
  // In the silence row the range of 0 LU is a real value, so it misses the floor of 5 and meets
  // the ceiling of 20. NaN and +inf must miss the floor as well as the ceiling. A linear peak
  // below zero is impossible, so it counts as unmeasured and fails, unlike the zero peak of
  // silence, which is unmeasured but passes.
  const std::vector<row> rows = {
      {"silence", -kInf, 0.0, -kInf, 0.0, -1, false, true, true, false, true},
      {"NaN", kNaN, kNaN, kNaN, kNaN, 10, false, false, false, false, false},
      {"+inf", kInf, kInf, kInf, kInf, 10, false, false, false, false, false},
      {"negative peak", -23.0, -0.5, -30.0, 6.0, 10, true, false, true, true, true},
  };
  // Sets all five limits looked up below. The loop uses the results of find_check without testing
  // for null, so dropping a limit from this text would crash the test.
  const qc::target t = parsed("-23:1:-1:MAXST=-18:LRA=5..20");
  for (const row &r : rows) {
    qc::programme_result p = calm();
    p.integrated_lufs = r.integrated;
    p.true_peak = r.true_peak;
    p.max_short_term_lufs = r.short_term;
    p.max_short_term_block = r.block;
    p.range_lu = r.range;
    const qc::evaluation e = qc::evaluate(p, minute, t);
    using f = qc::figure;
    using b = qc::bound;
    EXPECT_EQ(find_check(e, f::integrated, b::within)->met, r.integrated_met) << r.what;
    EXPECT_EQ(find_check(e, f::true_peak, b::at_most)->met, r.peak_met) << r.what;
    EXPECT_EQ(find_check(e, f::max_short_term, b::at_most)->met, r.short_term_met) << r.what;
    EXPECT_EQ(find_check(e, f::loudness_range, b::at_least)->met, r.range_min_met) << r.what;
    EXPECT_EQ(find_check(e, f::loudness_range, b::at_most)->met, r.range_max_met) << r.what;
    EXPECT_EQ(find_check(e, f::integrated, b::within)->unmeasured, !std::isfinite(r.integrated)) << r.what;
    // Written as not greater than zero, rather than as at most zero, so that NaN is caught too:
    // every ordered comparison with NaN is false. Infinity passes that test and needs its own.
    EXPECT_EQ(find_check(e, f::true_peak, b::at_most)->unmeasured, !(r.true_peak > 0) || std::isinf(r.true_peak))
        << r.what;
    if (r.block < 0) {
      EXPECT_EQ(find_check(e, f::max_short_term, b::at_most)->seconds, -1) << r.what;
    }
  }
  qc::programme_result p = calm();
  // A linear 2.0 is about +6 dBTP and misses, as does a short-term maximum of 0 LUFS. The order of
  // checks puts the peak at index 0 and the short-term loudness at index 1.
  p.true_peak = 2.0;
  p.max_short_term_lufs = 0;
  // One clock lacks the sample rate, the other the block length. A window's time needs both, so
  // either gap must leave it at -1.
  for (const qc::meter_clock &clock : {qc::meter_clock{0, 4800, 0}, qc::meter_clock{48000, 0, 0}}) {
    const qc::evaluation e = qc::evaluate(p, clock, parsed("-23:1:-1:MAXST=-18"));
    ASSERT_EQ(e.misses.size(), 2u);
    EXPECT_EQ(e.misses[1].seconds, -1);
    EXPECT_EQ(e.misses[1].end_seconds, -1);
  }
  // A peak is placed by its period and the sample rate, so a rate of zero leaves it without a time
  // as well.
  EXPECT_EQ(qc::evaluate(p, {0, 4800, 0}, parsed("-23:1:-1")).misses[0].seconds, -1);
  // A window's time stays in the stream, whatever the block.
  p.max_short_term_block = std::numeric_limits<int64_t>::max();
  const qc::evaluation e = qc::evaluate(p, minute, parsed("-23:1:-1:MAXST=-18"));
  // The largest block number would overflow if it were simply advanced by one and multiplied by
  // the block length. Both ends of the window are held to the stream's length, 2,880,000 / 48000 =
  // 60 s.
  EXPECT_EQ(e.misses[1].end_seconds, 60.0);
  EXPECT_EQ(e.misses[1].seconds, 60.0);
}

// The meter's own figures: a tone that is loud for 4 s misses R 128 s1's
// maximum short-term loudness within its loud span, and its integrated
// loudness; every programme of a result is judged, at the result's clock.
TEST(TargetEvaluate, TheMetersFigures) {
  using namespace meter_test;
  const unsigned rate = 48000;
  // The steps are pairs of level in LUFS and length in seconds: quiet lasts 20 s, loud 24 s with
  // its raised part from 10 s to 14 s.
  const audio quiet = tone_steps(rate, {{-23, 20}}), loud = tone_steps(rate, {{-23, 10}, {-16, 4}, {-23, 10}});
  audio s = {quiet[0], quiet[1], loud[0], loud[1]};
  // Interleaving needs channels of equal length, so the quiet pair gets 4 s of silence at the end.
  // BS.1770's absolute gate at -70 LUFS leaves silent blocks out, so the tail does not drag the
  // integrated loudness down.
  s[0].resize(s[2].size(), 0.0);
  s[1].resize(s[2].size(), 0.0);
  qc::meter_options o;
  o.rate = rate;
  o.channels = 4;
  o.threads = 0;
  // Channels are numbered within the whole stream: the loud programme is made of the third and
  // fourth.
  o.programmes = {{"quiet", {0, 1}, {}}, {"loud", {2, 3}, {}}};
  qc::meter m(o);
  const std::vector<int32_t> x = interleaved(s);
  // The count is in sample periods, not single samples, hence the division by the four channels.
  m.feed(x.data(), x.size() / 4);
  const qc::meter_result &r = m.finish();
  const std::vector<qc::evaluation> e = qc::evaluate(r, *qc::find_target("ebu-r128-s1"));
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0].programme, "quiet");
  EXPECT_TRUE(e[0].met());
  EXPECT_EQ(e[1].programme, "loud");
  ASSERT_EQ(e[1].misses.size(), 2u);
  EXPECT_EQ(e[1].misses[0].what, qc::figure::integrated);
  // The energy mean of 20 s at -23 and 4 s at -16 LUFS: 7 LU is a factor of about 5.01, (20 + 4 x
  // 5.01) / 24 is about 1.67, or 2.2 LU above -23. That is over the upper edge of -22.5.
  EXPECT_NEAR(e[1].misses[0].measured, -20.8, 0.1);
  const qc::check &st = e[1].misses[1];
  EXPECT_EQ(st.what, qc::figure::max_short_term);
  // A 3 s window fits wholly inside the 4 s loud part, so the maximum reaches the full -16 LUFS, 2
  // LU over the limit. The window therefore has to lie between 10 s and 14 s.
  EXPECT_NEAR(st.measured, -16.0, 0.1);
  EXPECT_GE(st.seconds, 10.0);
  EXPECT_LE(st.end_seconds, 14.0);
  EXPECT_NEAR(st.end_seconds - st.seconds, 3.0, 1e-9);
  // The true peak is within its limit and so is found among the passes; a check that is met still
  // carries its time and channel.
  const qc::check *tp = find_check(e[1], qc::figure::true_peak, qc::bound::at_most);
  ASSERT_NE(tp, nullptr);
  EXPECT_TRUE(tp->met);
  EXPECT_GE(tp->seconds, 10.0);
  EXPECT_LE(tp->seconds, 14.0);
  // The channel is the stream's number, not the position within the programme, which would be 0 or
  // 1. Either of the pair is accepted.
  EXPECT_TRUE(tp->channel == 2 || tp->channel == 3);
}
