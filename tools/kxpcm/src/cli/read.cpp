/*
 * Builds the command lines of the three commands that read a stream, and turns what was parsed
 * into the arguments the reader takes. The add functions bind options to a read_command, which
 * must stay alive until CLI11 has parsed into it. The options that describe the stream land in its
 * stream member and the others mainly in args, so args alone is incomplete. After the parse,
 * reading() merges the two and drops what cannot apply to the format, as far as the command line
 * reveals it. No input is opened here.
 */
#include "cli/read.h"

#include "cli/options.h"
#include "cli/qc_options.h"
#include "container/container.h"
#include "media/channels.h"
#include "support/diagnostics.h"
#include "support/names.h"

namespace kxpcm_tool {
namespace {

// The options common to verify, inspect and decode. A change here reaches all three, and
// read_footer() is the help text that goes with them.
void add_read_options(CLI::App *cmd, read_command &c) {
  read_args &a = c.args;
  cmd->add_option("FILE", a.input,
                  "The stream: an elementary stream ('-' for standard input), or an MPEG-TS, M2TS or program "
                  "stream file")
      ->type_name("FILE");
  // These go to c.stream, not to c.args: reading() copies over the ones that matter to a reader
  // and gives a note for those that do not.
  add_stream_options(cmd, c.stream, false);
  // The parse in the check only refuses unknown names; a.container stays text and reading() parses
  // it again. Empty text means the option was not given, which is different from "none": only the
  // former lets the extension choose the container.
  cmd->add_option("--container", a.container,
                  container_names_text() + " (default: the extension, " + container_extensions_text() + ", else none)")
      ->type_name("ts|m2ts|ps|none")
      ->check(parsed_by([](const std::string &t) { parse_container(t); }, ""));
  cmd->add_flag("--strict", a.strict,
                "Judge by kxpcm's own conventions too (V 1 in 302M, F restarting at every frame, the video "
                "cadence, 5 ms HDMV and 1/600 s DVD frames) and by a container's transport timing: violations, "
                "not notes");
  cmd->add_option("--stream", a.stream, "The container's audio stream of this index (default: every one)")
      ->type_name("N");
  // The choice matters from 3 channels up: two whole periods of 2 channels are 4 samples, the same
  // as a group of fours, while two periods of 3 channels are 6 samples and the groupings part.
  cmd->add_option("--dvd-grouping", a.dvd_grouping,
                  "DVD LPCM at 20 and 24 bits with 3 or more channels: periods (two whole sample periods a group, "
                  "as kxpcm writes) or fours (four samples a group, as FFmpeg and VLC write); default: found from "
                  "the content")
      ->type_name("periods|fours")
      ->check(parsed_by(
          [](const std::string &t) {
            // The words are compared exactly, so "Periods" is refused too. The text is kept as
            // typed, and without the option it is left for the content to decide.
            if (t != "periods" && t != "fours") fail_argument("bad --dvd-grouping '" + t + "': give periods or fours");
          },
          ""));
  cmd->add_flag("-q,--quiet", c.quiet, "No progress bar or notes");
  // Field support, left out of the help: the reader's kernels (and the
  // meter's) at one level, to narrow down a suspected kernel fault.
  cmd->add_option("--kernels", a.kernels, "reference|scalar|ssse3|avx2|avx512")
      ->group("")
      ->each([&a](const std::string &level) { a.qc.kernels = level; })
      ->check(CLI::IsMember({"reference", "scalar", "ssse3", "avx2", "avx512"}));
}

// Used in the middle of a longer footer by all three commands, so it has to end in a newline: the
// next paragraph or the exit status follows without a separator.
std::string read_footer() {
  return "What the input is comes from its content: MPEG-TS, M2TS or a program stream by their packets,\n"
         "DVD, Standard and HDMV LPCM by their stream header, SMPTE 302M and 331M by their frame headers,\n"
         "on standard input, from a FIFO and by name alike; the extension is a hint the content overrides,\n"
         "with a note. --format is needed where the content cannot tell (382M, headerless frames).\n"
         "The stream's own fields give its parameters; an option the stream contradicts is reported as a\n"
         "violation (check \"options\"). Containers are read through libavformat: the audio stream's packets\n"
         "are handed to the reader, so a stream is checked after muxing and inside files of other tools;\n"
         "offsets are then of the audio stream's bytes as taken out of its packets.\n"
         "Progress is shown while stderr is a terminal.\n";
}

// verify and inspect: the read options, --json, and the footer: what the
// command prints, how the stream is read, its exit status and examples.
CLI::App *add_report_command(CLI::App &app, read_command &c, const char *name, const char *what,
                             const std::string &prints, const char *status, const char *examples) {
  // The subcommand belongs to app; the pointer returned is only for further setup, which neither
  // caller needs. Both commands get the same options, and differ here in their name and help
  // texts.
  CLI::App *cmd = app.add_subcommand(name, what);
  add_read_options(cmd, c);
  cmd->add_flag("--json", c.args.json, "JSON instead of text");
  add_qc_options(cmd, c.args.qc);
  // The pieces are joined as they are: prints and the two shared paragraphs must bring their own
  // final newline, while status must come without its full stop, which is added here.
  cmd->footer(prints + read_footer() + qc_footer() + "Exit status: " + status + ".\n\nExamples:\n" + examples);
  return cmd;
}

} // namespace

// The stream options into the reader's arguments; those that do not apply
// to reading get a note.
read_args reading(const read_command &c) {
  // Works on a copy, so the parsed command stays as the user gave it. The stream options then
  // overwrite their namesakes in args; the remaining fields, the qc options among them, come
  // through from the copy.
  read_args a = c.args;
  a.format = c.stream.format;
  a.channels = c.stream.channels;
  a.bits = c.stream.bits;
  a.rate = c.stream.rate;
  a.headerless = c.stream.headerless;
  a.fps = c.stream.fps;
  // The format as the reader will take it, where the command line tells.
  std::optional<int32_t> type;
  // An explicit format wins, then --container, then the extension. The condition on box asks
  // whether a container was found, not which: film.m2ts without options gives m2ts and so its
  // format, while --container none does enter the branch but yields no format, leaving type empty
  // for the next step.
  if (!a.format.empty())
    type = parse_format(a.format);
  else if (const std::optional<container_kind> box =
               a.container.empty() ? container_of_extension(a.input) : parse_container(a.container))
    type = container_format(*box);
  // The last resort is an extension that names a format directly. Standard input has no name to go
  // by, so type may stay empty; the two checks below then do nothing and the options reach the
  // reader unchanged.
  if (!type && a.input != "-") type = format_of_extension(a.input);
  if (!a.fps.empty() && type && !video_frames_of(*type)) {
    note("--fps does not apply to " + format_title(*type) + ", whose frames do not follow the video frame; not used");
    // Cleared in the copy as well as noted, since an option left set would still be handed to the
    // reader, where one that contradicts the stream counts as a violation.
    a.fps.clear();
  }
  // The AES3 formats have no stream header to leave out.
  if (a.headerless && type && video_frames_of(*type)) {
    note("--headerless does not apply to " + format_title(*type) + ", which has no stream header; not used");
    // The reverse of the --fps case: here the formats that do follow the video frame are the ones
    // the option cannot apply to. For one known type, at most one of the two options is therefore
    // dropped.
    a.headerless = false;
  }
  // Neither this option nor --profile was copied into a, so there is nothing to clear, and the
  // note does not depend on the format.
  if (c.stream.big_endian)
    note("--big-endian changes only what encode feeds the encoder; the stream read is the same; not used");
  if (!c.stream.profile.empty())
    note("--profile judges encode's settings; a stream is read by its format's rules; not used");
  return a;
}

// Despite its name, a is the whole read_command, not its args. The exit codes are only described
// here, so the text has to follow what the command returns. The number of violations printed in
// full is taken from listed_violations and keeps in step by itself.
void add_verify(CLI::App &app, read_command &a) {
  add_report_command(app, a, "verify", "Check that a stream is well formed",
                     "Prints the stream's parameters, frames, sample periods and duration, and its violations, each "
                     "at\nits frame and byte offset with a one-line reason: the first " +
                         std::to_string(listed_violations) +
                         " in full, the rest counted.\n"
                         "In MPEG-TS, M2TS and program streams it also checks the transport timing from the "
                         "packets:\nthat each audio PES has arrived by its presentation time at the arrival "
                         "times the PCR or\nthe SCR and mux rate give, that the clock leads by at most 1 s, that a "
                         "program stream's SCR\nkeeps to its mux rate and that M2TS arrival time stamps rise; "
                         "each finding is a container\nnote at its packet (or pack) index, a violation with "
                         "--strict.\n",
                     "0 clean, 1 a violation (of the format or of --target, or a failure while reading), 2 usage error",
                     "  kxpcm verify take1.302m\n"
                     "  kxpcm verify film.ts --loudness --target ebu-r128 --report film.html\n"
                     "  kxpcm verify music.382m --channels 4 --bits 24 --rate 48000 --fps 25 --json\n"
                     "  kxpcm verify film.m2ts --strict\n"
                     "  cat film.m2ts | kxpcm verify -");
}

// Takes the same options as verify, but its help promises another exit status: violations still
// give 0 here, so a script that tests the status alone must use verify.
void add_inspect(CLI::App &app, read_command &a) {
  add_report_command(app, a, "inspect", "Show a stream's parameters and every frame",
                     "Prints the stream's parameters and where each came from, one line per frame (offset, bytes,\n"
                     "sample periods, cadence slot, header bytes, flags), every violation where it is found, and "
                     "for\nSMPTE 331M the channel status block, decoded.\n",
                     "0 when the stream was read (violations or not), 1 a failure, 2 usage error",
                     "  kxpcm inspect take1.331m\n"
                     "  kxpcm inspect film.hdmv --json");
}

// Set up without add_report_command, because decode takes only --loudness from the measuring
// options and gives --layout a different task. Adding an option to add_qc_options therefore does
// not add it here.
void add_decode(CLI::App &app, read_command &c) {
  read_args &a = c.args;
  CLI::App *cmd = app.add_subcommand("decode", "Write a stream's audio into a sound file (libsndfile)");
  add_read_options(cmd, c);
  cmd->add_option("-o,--output", a.output,
                  "Sound file: its extension chooses the type (.wav, .flac, .aiff, .caf, .w64, .rf64, .au, ...); "
                  "'-' for standard output (WAV unless --type)")
      ->type_name("FILE");
  cmd->add_option("--type", a.type,
                  "The sound file's type, whatever the name: wav, flac, aiff, caf, w64, rf64, au, raw or another "
                  "that libsndfile writes (raw: little-endian PCM, no header). To a pipe or FIFO: wav, au or raw, "
                  "written in order")
      ->type_name("TYPE");
  cmd->add_option("--channel-order", a.channel_order,
                  "format (default): HDMV channels in the usual order of their speakers, as WAVE has them; "
                  "keep: the stream's order")
      ->type_name("format|keep")
      ->check(parsed_by([](const std::string &t) { parse_channel_order(t); }, ""));
  // Stored in a.layout, whereas verify and inspect store theirs in a.qc.layout: here it names the
  // channels of the file written, there the channels measured. The same holds for
  // --layout-override.
  cmd->add_option("--layout", a.layout,
                  "The channels' layout, the file's channel mask: a layout (5.1, 5.1(side), 7.1, quad, 2.0, ...) "
                  "or a list (L,R,C,LFE,Ls,Rs); on HDMV, whose frames signal their own, only one of the same "
                  "speakers unless --layout-override")
      ->type_name("LAYOUT")
      ->check(parsed_by([](const std::string &t) { (void)parse_layout(t); }, ""));
  cmd->add_flag("--layout-override", a.layout_override,
                "Write the channels as --layout names them, in the stream's order, over an HDMV stream's own "
                "channel assignment (with a warning)");
  // This one does share the field that verify's --loudness sets, inside a.qc.
  cmd->add_flag("--loudness", a.qc.loudness,
                "Measure the audio while decoding and write its loudness into the bext chunk (BWF version 2: "
                "integrated, range, true peak, maximum momentary and short-term)");
  cmd->add_flag("--no-bext", a.no_bext,
                "A WAVE or RF64 file without the BWF bext chunk (its time reference is the stream's start, its "
                "originator kxpcm)");
  cmd->add_flag("--split", a.split,
                "Streams joined, or parameters that change: one file for each run of constant parameters, "
                "FILE.1.wav, FILE.2.wav, ...");
  // The numbered names mean different things: FILE.2.wav is the second channel with --stems, but
  // the second run of constant parameters with --split.
  cmd->add_flag("--stems", a.stems,
                "One mono file per channel, named by its speaker where the stream's layout (or --layout) gives "
                "it, else its number from 1: FILE.L.wav, FILE.R.wav, ... or FILE.1.wav, FILE.2.wav, ...; all "
                "appear together or none");
  cmd->add_flag("--json", a.json,
                "The summary as JSON, with the stream's parameters, the notes and the warnings: on standard output, "
                "or on standard error with -o -");
  // This and --no-overwrite set separate fields, and neither changes the other's. With neither
  // given, the help promises that existing files are kept.
  cmd->add_flag("-y,--overwrite", a.overwrite, "Replace an existing output file");
  cmd->add_flag("-n,--no-overwrite", a.no_overwrite, "Never replace an existing file (the default)");
  cmd->add_flag("--no-wait", a.no_wait, "Refuse, rather than wait for, an output that another writer holds locked");
  // Leaves out qc_footer(), whose paragraph also covers --target and --report, which decode does
  // not have. The rules promised here for files, pipes and the bext chunk are text only and must
  // follow the writer's behaviour.
  cmd->footer("16-bit streams give 16-bit files, 20- and 24-bit streams 24-bit files (a 20-bit sample in the\n"
              "top 20 bits). The output follows encode's rules for files: it appears only when complete, an\n"
              "existing file is replaced only with -y, the input is never written over. A stream with\n"
              "violations is decoded as read, with a warning; an option the stream contradicts, or a stream\n"
              "that cannot be read to its end, writes nothing.\n"
              "Standard output: -o - writes the stream there and nothing else (the summary and the notes go\n"
              "to standard error): WAV as FFmpeg writes it to a pipe, its sizes 0xFFFFFFFF (FFmpeg reads it to\n"
              "its end, sox and libsndfile up to 4 GiB), or --type au or raw, which have no such limit. A FIFO\n"
              "takes the same; a redirected standard output is a file, written with its sizes.\n"
              "A WAVE or RF64 file carries a BWF bext chunk: the time reference is the stream's start in the\n"
              "container (0 for a bare stream), so that encode --time-offset input gives the same start back;\n"
              "with --split each file's is where its take begins. --no-bext leaves the chunk out.\n" +
              read_footer() +
              "Exit status: 0 success, 1 failure, 2 usage error.\n\n"
              "Examples:\n"
              "  kxpcm decode take1.302m -o take1.wav\n"
              "  kxpcm decode film.m2ts -o film.flac\n"
              "  kxpcm decode film.m2ts -o film.wav --stems\n"
              "  kxpcm decode film.ts -o - | ffmpeg -i - film.flac\n"
              "  cat film.m2ts | kxpcm decode - -o - --type raw > film.pcm");
}

} // namespace kxpcm_tool
