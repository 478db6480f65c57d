// Containers, through FFmpeg's libavformat: SMPTE 302M in MPEG-TS, HDMV
// LPCM in M2TS (192-byte packets), DVD LPCM in an MPEG program stream.
// Writing wraps each frame of the library in one packet, its presentation
// time the frame's 27 MHz timestamp, with the system clock leading it;
// reading hands the audio stream's packets to the stream reader. The
// multiplexing is libavformat's; only the DVD LPCM private header's frame
// count and first access unit pointer are set here, in the packs it wrote.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "container/transport_checks.h"

namespace kxpcm_tool {

class safe_file;

enum class container_kind { none, ts, m2ts, ps };

const char *container_name(container_kind k); // "none", "ts", "m2ts", "ps"
// "MPEG-TS", "M2TS", "MPEG program stream", "elementary stream"
const char *container_title(container_kind k);
// --container ts|m2ts|ps|none; throws a usage error.
container_kind parse_container(const std::string &text);
// "ts, m2ts, ps or none"
std::string container_names_text();
// The extensions that choose a container: ".ts .m2ts .mts .vob .mpg .mpeg"
std::string container_extensions_text();
// .ts, .m2ts/.mts, .vob/.mpg/.mpeg; nothing for other names.
std::optional<container_kind> container_of_extension(const std::string &path);
// The container a format is wrapped in here; none for the formats that
// have none here (Standard LPCM, SMPTE 331M, 382M).
container_kind container_for(int32_t pcm_type);
// The format a container holds here; none for the elementary stream.
std::optional<int32_t> container_format(container_kind k);

// Why a stream cannot be written into a container, or empty: a format
// with no container here, or a limit FFmpeg puts on the format.
std::string container_refusal(container_kind k, int32_t pcm_type, uint32_t rate, unsigned channels, int32_t bits_code);
// The limits as help text, one per line.
std::string container_limits_text();

// MPEG-TS, M2TS and program streams carry presentation times in 33 bits
// of 90 kHz: a frame's timestamp must stay below this many 27 MHz ticks.
inline constexpr int64_t max_container_ticks = (int64_t{1} << 33) * 300;
// "presentation times are 33 bits of 90 kHz, up to 95443.717 s ..."
std::string max_time_text();

// The transport timing of a container: the system clock (PCR in MPEG-TS
// and M2TS, SCR in a program stream) leads every audio PES's presentation
// time by `lead`, so that each PES has arrived before it is presented, at
// `mux_rate` where one is set: each container is written at a constant
// rate, chosen from the audio's bitrate unless given.
struct container_timing {
  int64_t lead = 0;     // 27 MHz ticks, a whole number of 90 kHz ones
  int64_t mux_rate = 0; // bits per second; 0: variable rate
};

// --mux-delay: the lead unless given; the bound of the MPEG system target
// decoder's buffers.
inline constexpr double default_mux_delay = 0.7;
inline constexpr double max_mux_delay = 1.0;
inline constexpr double max_ps_mux_delay = 0.7; // a program stream's: its SCRs at most 0.7 s apart
// DVD's mux rate: 2048-byte packs at 1/600 s each.
inline constexpr int64_t dvd_mux_rate = 9830400;

// The timing of a stream of `frame_bytes`-byte frames (headers included),
// `frames_per_second` of them, in container `k`: the lead from --mux-delay
// (else the default), the rate from --mux-rate (else chosen from the
// audio's bitrate with headroom for PES and packet overhead). Throws a
// usage error for a delay or rate that cannot deliver every PES in time.
container_timing plan_container_timing(container_kind k, double frame_bytes, double frames_per_second,
                                       std::optional<double> mux_delay, std::optional<int64_t> mux_rate);
// "lead 0.700 s, 2.38 Mbit/s constant rate (--mux-rate 2380000)"
std::string container_timing_text(container_kind k, const container_timing &t);

// The service an MPEG-TS or M2TS carries the audio in: what its PAT, PMT
// and SDT say. Unset fields take the muxer's choice (program 1, the PMT on
// PID 0x1000 and the audio on 0x0100; M2TS 0x0100 and 0x1100).
struct ts_service {
  std::string name;               // the SDT's service name; empty: the muxer's
  std::string provider = "kxpcm"; // the SDT's service provider
  std::string language;           // ISO 639-2 code for the PMT's language descriptor; empty: none
  std::optional<int> program_number, pid, pmt_pid;
  bool given() const {
    return !name.empty() || provider != "kxpcm" || !language.empty() || program_number || pid || pmt_pid;
  }
};

// The PIDs a service may take (0x0020 to 0x1FFE: below are the PAT and the
// DVB tables, 0x1FFF is null packets).
inline constexpr int kFirstServicePid = 0x0020, kLastServicePid = 0x1FFE;

// Why the fields cannot be written (a text of other than printable ASCII or
// longer than 255 bytes, a language that is no three-letter code, a number
// out of range, two PIDs alike), or empty.
std::string ts_service_error(const ts_service &s);

struct container_stream {
  int32_t pcm_type = 0;
  uint32_t rate = 48000;
  unsigned channels = 2;
  int32_t bits_code = 0;
  int32_t emphasis = 0, mute = 0; // DVD LPCM: the audio frame header's flags
  container_timing timing;
  ts_service service; // MPEG-TS and M2TS
};

// Writes one audio stream into `out`, which must outlive it.
class container_output {
public:
  // Throws tool_error when libavformat refuses.
  container_output(container_kind k, const container_stream &s, safe_file &out);
  ~container_output();
  container_output(const container_output &) = delete;
  container_output &operator=(const container_output &) = delete;

  // One frame of the library (its frame header included) at `ticks` of
  // 27 MHz. Returns the byte position of its packet in the output where
  // the muxer reports one, else -1. Throws tool_error.
  int64_t frame(const uint8_t *bytes, size_t count, int64_t ticks);
  // Writes what the muxer holds and its trailer. Throws tool_error.
  void finish();
  // Whether frame() reports positions (MPEG-TS and M2TS do, a program
  // stream gathers frames into packs of its own).
  bool reports_positions() const;

private:
  struct impl;
  std::unique_ptr<impl> impl_;
};

// An audio stream of a container, of one of the formats read here.
struct container_audio {
  int index = -1; // the container's stream index, as ffprobe shows it
  int id = 0;     // its PID (MPEG-TS, M2TS) or stream id (program stream)
  // MPEG-TS and M2TS: the program that carries it, its PMT's PID, the SDT's
  // names and the language descriptor, where present.
  int program_number = -1, pmt_pid = -1;
  std::string service_name, service_provider, language;
  int32_t pcm_type = 0;  // of the stream's codec
  std::string codec;     // libavcodec's name of it
  unsigned channels = 0; // as the container says; 0 when it does not
  uint32_t rate = 0;
  unsigned bits = 0;
  int64_t start_ticks = -1; // start time in 27 MHz ticks, -1 when not known
};

// One packet of a container, or a place where it could not be read.
struct container_packet {
  int stream = -1;            // into container_input::streams(); -1 for damage
  std::vector<uint8_t> bytes; // as the stream reader takes them (DVD LPCM without its audio frame header)
  std::string damage;         // why the container could not be read here (stream -1)
  uint64_t position = 0;      // of the container's bytes, where known
  // DVD LPCM: the packet's audio frame header names other parameters than
  // the stream's first ("2 channels, 48000 Hz, 16 bits to ..."), or empty.
  std::string change;
};

// Where a container is read from: a file, a pipe, a FIFO or a device,
// read forward from its descriptor, whose first bytes were read already to
// tell what it holds.
struct container_source {
  std::string name;            // for messages: the file, or "standard input"
  std::string path;            // a regular file (for the hint of what it holds); empty for a stream
  int fd = -1;                 // the descriptor, at the end of `replay`
  bool owned = false;          // closed with the input
  std::vector<uint8_t> replay; // the first bytes, read already
  uint64_t size = 0;           // of a regular file; 0 when not known
  std::string hint;            // added to a refusal: the container its content shows ("; give --container m2ts")
  transport::options checks;   // of the transport analyser that sees every byte
};

// The audio streams of a container, read forward only through an AVIO
// that never seeks, whatever the input: each byte is read once, on its way
// to libavformat past the transport analyser, so that a file, a pipe and
// a FIFO give the same packets and the same findings. The probe is
// bounded: an input that shows no stream of these formats within it is
// refused, however long it goes on. A read error is an error (tool_error),
// never the end.
class container_input {
public:
  // Throws tool_error when the input cannot be opened or holds no audio
  // stream of these formats.
  container_input(container_source source, container_kind k);
  ~container_input();
  container_input(const container_input &) = delete;
  container_input &operator=(const container_input &) = delete;

  const std::vector<container_audio> &streams() const;
  // The next packet of any of the streams; false at the end.
  bool next(container_packet &packet);
  uint64_t size() const;     // of the file, 0 when not known
  uint64_t position() const; // read so far
  // The transport's findings, once the packets have been read: the bytes
  // that libavformat left unread (past damage it could not read on from)
  // are read to the end of a regular file first. Once.
  transport::result transport();

private:
  struct impl;
  std::unique_ptr<impl> impl_;
};

// "libavformat 59.27.100": the version kxpcm was built with (its libraries
// are loaded only when a container is read or written).
std::string libavformat_version();

} // namespace kxpcm_tool
