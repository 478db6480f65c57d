// The delivery targets: every named row against the figures its document
// publishes (restated here, apart from the code, as the check on it); the
// --target text, good and bad, with the messages that name the fix.
#include <cmath>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qc/targets.h"

namespace qc = kxpcm_tool::qc;

namespace {

// A target's figures, as a document states them.
struct figures {
  double lufs, below, above;
  std::optional<double> true_peak, max_short_term, max_momentary, min_range, max_range;
};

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
    ASSERT_NE(t, nullptr) << d.name;
    EXPECT_EQ(t->source, d.source) << d.name;
    EXPECT_EQ(t->measured, qc::gating::programme) << d.name;
    expect_figures(*t, d.f, d.name);
    checked.insert(d.name);
  }
  // No row goes unchecked, and none is there twice.
  std::set<std::string> names;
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
    EXPECT_EQ(qc::find_target(t.name), &t);
    std::string upper = t.name;
    for (char &c : upper)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    EXPECT_EQ(qc::find_target(upper), &t) << upper;
    const qc::target p = parsed(upper);
    EXPECT_EQ(p.name, t.name);
    EXPECT_EQ(p.source, t.source);
    EXPECT_NE(qc::target_names().find(t.name), std::string::npos);
    EXPECT_FALSE(t.scope.empty()) << t.name;
  }
  EXPECT_EQ(qc::find_target("ebu-r12"), nullptr);
  EXPECT_EQ(qc::find_target("ebu-r128 "), nullptr);
  EXPECT_EQ(qc::find_target(""), nullptr);
}

// The listing's strings and the one-line description; the common case
// reads as verify has always written it.
TEST(TargetTable, FiguresAsText) {
  struct row {
    std::string target;
    qc::target_text want;
    std::string line;
  };
  const std::string gated = "ITU-R BS.1770 programme loudness, gated";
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
  std::vector<qc::target> targets = qc::named_targets();
  for (const char *text : {"-23:-1/+0.5:-2:LRA=5..:MAXM=-10", "-23.1:0.3:-1:LRA=..15:MAXST=-18", "-20:LRA=3..12", "-23",
                           "-16:-1", "-0:0:0"})
    targets.push_back(parsed(text));
  for (const qc::target &t : targets) {
    const std::string form = qc::figures_form(t);
    const qc::target back = parsed(form);
    expect_figures(back,
                   {t.integrated_lufs, t.below_lu, t.above_lu, t.max_true_peak_dbtp, t.max_short_term_lufs,
                    t.max_momentary_lufs, t.min_range_lu, t.max_range_lu},
                   t.name + " as " + form);
  }
  EXPECT_EQ(qc::figures_form(*qc::find_target("ebu-r128-s1")), "-23:0.5:-1:MAXST=-18");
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
    EXPECT_EQ(t.name, r.text);
    EXPECT_EQ(t.source, "");
    expect_figures(t, r.f, r.text);
  }
  EXPECT_FALSE(std::signbit(parsed("-0").integrated_lufs));
}

// Each bad text is refused with what is wrong, how to write it and the
// names there are.
TEST(TargetParse, BadFormsNameTheFix) {
  struct row {
    std::string text, says;
  };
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
    if (!r.text.empty()) {
      EXPECT_EQ(p.error.rfind("bad --target '" + r.text + "': ", 0), 0u) << p.error;
    }
    EXPECT_NE(p.error.find("give a name (" + qc::target_names() + ") or the figures LUFS:TOL:DBTP such as -23:1:-1"),
              std::string::npos)
        << p.error;
    EXPECT_EQ(p.error.find('\n'), std::string::npos) << p.error;
  }
}
