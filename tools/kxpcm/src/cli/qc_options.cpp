/*
 * Registers the audio measuring options on a CLI11 command and supplies the help paragraph on how
 * the figures are made. Nothing is measured or opened here: each option is bound to a field of the
 * caller's qc_options, which CLI11 fills while it parses, so that object must outlive the parse
 * and is complete only after it. The one option with logic of its own is --target, whose values
 * are sorted into a general target and targets for single programmes.
 */
#include "cli/qc_options.h"

#include <CLI/CLI.hpp>

#include "cli/options.h"
#include "media/channels.h"
#include "qc/delivery.h"
#include "qc/targets.h"

namespace kxpcm_tool {

void add_qc_options(CLI::App *cmd, qc_options &o) {
  cmd->add_flag("--loudness", o.loudness,
                "Measure the audio: integrated loudness, loudness range, true peak, maximum momentary and "
                "short-term loudness, sample peak (ITU-R BS.1770, EBU R128); per channel peak, "
                "RMS, DC offset, clipped samples and long silences");
  // Hidden: the programmes' loudness and true peak by libebur128 instead,
  // to compare the meter with it in the field.
  cmd->add_flag("--loudness-reference", o.reference,
                "Measure the programmes' loudness and true peak with libebur128 (the meter's reference)")
      ->group("");
  // type_name only words the help. Beyond conversion to the field's type, a value is tested during
  // the parse only where a check or a callback is attached, as at --layout and --target.
  cmd->add_option("--true-peak-filter", o.true_peak,
                  "The true-peak interpolator: bs1770 (BS.1770-4's 48-tap filter, the default) or libebur128 "
                  "(its 49-tap windowed sinc, as tools built on libebur128 read the peaks)")
      ->type_name("bs1770|libebur128");
  // The default named here is only text; the value in force without the option is whatever
  // silence_seconds was initialised to, so the two must change together.
  cmd->add_option("--silence", o.silence_seconds, "Digital silence longer than SECONDS is listed (default 2)")
      ->type_name("SECONDS");
  // The check parses the layout only to refuse a bad one early and drops the result. The field
  // keeps what was typed, because whether it fits depends on the stream, which is not open yet.
  cmd->add_option("--layout", o.layout,
                  "The programme's channels: a layout (2.0, 5.1, 5.1(side), 7.1, quad, ...) or a list such as "
                  "L,R,C,LFE,Ls,Rs (- leaves a channel out); on HDMV, whose frames signal their own assignment, "
                  "only one of the same speakers unless --layout-override; default: HDMV's channel assignment, "
                  "DVD and Standard LPCM's usual layout, else each channel pair as stereo")
      ->type_name("LAYOUT")
      ->check(parsed_by([](const std::string &t) { (void)parse_layout(t); }, ""));
  cmd->add_flag("--layout-override", o.layout_override,
                "Measure the channels as --layout names them over an HDMV stream's own channel assignment (with "
                "a warning)");
  cmd->add_option_function<std::vector<std::string>>(
         "--target",
         [&o](const std::vector<std::string> &all) {
           for (const std::string &t : all) {
             // Programme targets are only collected, in command-line order: the --programme they
             // name may come later on the line. With --target ebu-r128 --target main=ebu-r128, the
             // first goes to target and the second to programme_targets.
             if (is_programme_target(t)) {
               o.programme_targets.push_back(t);
               continue;
             }
             // An empty target means none was given yet, so a second general one ends the parse
             // with an error instead of silently replacing the first. Programme targets have left
             // the loop body by now and may be repeated.
             if (!o.target.empty())
               throw CLI::ValidationError("--target", "a target for every programme is given twice");
             o.target = t;
           }
         },
         "Delivery target, each programme's miss is a violation: a name kxpcm targets lists (" + qc::target_names() +
             ") or LUFS:TOL:DBTP (TOL N or -A/+B LU), then any of :LRA=MAX, :LRA=MIN..MAX, :MAXST=LUFS, "
             ":MAXM=LUFS; LUFS[:DBTP] takes +-0.5 LU; PROGRAMME=TARGET is the target of the --programme "
             "of that NAME; clipped samples are a violation under any target")
      ->type_name("TARGET");
  cmd->add_option("--programme", o.programmes,
                  "A programme measured on its own, repeatable: CHANNELS:LAYOUT[:NAME], channels from 1 "
                  "(1-6, 7,8), the layout 1.0, 2.0, 5.1, 7.1 or a list as --layout takes; "
                  "--programme 1-6:5.1:main --programme 7-8:2.0:stereo")
      ->type_name("CHANNELS:LAYOUT[:NAME]");
  cmd->add_option("--loudness-log", o.loudness_log,
                  "Write the momentary and short-term loudness of each programme every 100 ms and each channel's "
                  "sample peak per second: CSV (a row per 100 ms) or JSON, by the extension")
      ->type_name("FILE.csv|FILE.json");
  cmd->add_option("--report", o.report,
                  "Write a self-contained HTML page: summary, violations, timeline, loudness and peak plots")
      ->type_name("FILE.html");
}

// The text must end in a newline, as the caller appends the exit status directly to it. On its
// figures: 48 kHz taken 4x and 96 kHz taken 2x both reach 192 kHz.
std::string qc_footer() {
  return "--loudness, --target and --report measure the audio as it is read: BS.1770-4 K-weighting,\n"
         "400 ms and 3 s windows every 100 ms, true peak by BS.1770-4's 48-tap interpolator (4x below\n"
         "96 kHz, 2x below 192 kHz), gating in 0.01 LU steps, the LFE left out and surrounds weighted;\n"
         "SMPTE 337M data channels (AC-3, Dolby E, ...) are found in any format and left out of the\n"
         "loudness and silence figures.\n";
}

} // namespace kxpcm_tool
