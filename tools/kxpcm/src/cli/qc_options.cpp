#include "cli/qc_options.h"

#include <CLI/CLI.hpp>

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
  cmd->add_option("--true-peak-filter", o.true_peak,
                  "The true-peak interpolator: bs1770 (BS.1770-4's 48-tap filter, the default) or libebur128 "
                  "(its 49-tap windowed sinc, as tools built on libebur128 read the peaks)")
      ->type_name("bs1770|libebur128");
  cmd->add_option("--silence", o.silence_seconds, "Digital silence longer than SECONDS is listed (default 2)")
      ->type_name("SECONDS");
  cmd->add_option("--layout", o.layout,
                  "The programme's channels: 2.0, 5.1 (L,R,C,LFE,Ls,Rs), 7.1 or a list such as L,R,C,LFE,Ls,Rs "
                  "(- leaves a channel out); default: HDMV's channel assignment, DVD and Standard LPCM's usual "
                  "layout, else each channel pair as stereo")
      ->type_name("LAYOUT");
  cmd->add_option("--target", o.target,
                  "Delivery target, a miss is a violation: ebu-r128 (-23 LUFS +-0.5 LU, true peak at most -1 "
                  "dBTP), atsc-a85 (-24 LKFS +-2 LU, at most -2 dBTP) or LUFS[:DBTP] (+-0.5 LU); clipped "
                  "samples are a violation under any target")
      ->type_name("TARGET");
  cmd->add_option("--report", o.report,
                  "Write a self-contained HTML page: summary, violations, timeline, loudness and peak plots")
      ->type_name("FILE.html");
}

std::string qc_footer() {
  return "--loudness, --target and --report measure the audio as it is read: BS.1770-4 K-weighting,\n"
         "400 ms and 3 s windows every 100 ms, true peak by BS.1770-4's 48-tap interpolator (4x below\n"
         "96 kHz, 2x below 192 kHz), gating in 0.01 LU steps, the LFE left out and surrounds weighted;\n"
         "SMPTE 337M data channels (AC-3, Dolby E, ...) are found in any format and left out of the\n"
         "loudness and silence figures.\n";
}

} // namespace kxpcm_tool
