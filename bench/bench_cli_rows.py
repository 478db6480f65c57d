"""The rows of bench_cli.py: each kxpcm job, its partners and its targets."""
import os

AS_CAP = str(64 * 1024 * 1024)  # the address-space cap of the start-up rows


class Partner:
    """What the job runs beside: its command (tokens '{out}' for a fresh
    output name, '{bytes}' for the job's output size), its output's
    extension (None: it writes nothing), the target of the job's time over
    its time (None: shown only), and the times of both, paired."""

    def __init__(self, label, cmd, ext, target=None, note=""):
        self.label, self.cmd, self.ext, self.target, self.note = label, cmd, ext, target, note
        self.t, self.kx_t = [], []


class Row:
    def __init__(self, name, minutes, kx, ext, needs, partners, pairing=None, hour=False):
        self.name, self.minutes, self.kx, self.ext, self.needs = name, minutes, kx, ext, needs
        self.partners = [p for p in partners if p is not None]
        self.pairing = pairing  # the target of kx beside ffmpeg over kx beside io
        self.hour = hour  # also run at an hour (--hour)
        self.rss = 0
        self.out_bytes = 0
        self.lean_input = self.lean_fmt = None
        # MB per second of audio of the largest output it or a partner writes
        self.out_mb_per_s = 0 if ext is None else 1.16 if ext == "wav" else 1.45

    def partner_cmd(self, p):
        return [str(self.out_bytes) if a == "{bytes}" else a for a in p.cmd]


class Startup:
    def __init__(self, name, cmd, ext=None, cap=False, target=None):
        self.name, self.cmd, self.ext, self.target = name, cmd, ext, target
        self.cap_cmd = ["prlimit", f"--as={AS_CAP}"] + cmd if cap else None
        self.t = []
        self.rss = 0
        self.capped = None


def input_plan(kx, folder, secs):
    """name: (path, the command that makes it, the inputs it is made from)."""
    p = lambda n: os.path.join(folder, f"{secs}s_{n}")
    sox = lambda ch, bits, path, s=str(secs): ["sox", "-n", "-r", "48000", "-c", str(ch), "-b", str(bits), path,
                                              "synth", s, "whitenoise", "vol", "0.5"]
    enc = lambda src, fmt, path: [kx, "encode", p(src), "-o", path, "--format", fmt, "-q", "-y"]
    plan = {
        "in8": (p("in8.wav"), sox(8, 24, p("in8.wav")), []),
        "in2": (p("in2.wav"), sox(2, 24, p("in2.wav")), []),
        "in2_16": (p("in2_16.wav"), sox(2, 16, p("in2_16.wav")), []),
        "tiny": (os.path.join(folder, "tiny.wav"), sox(8, 24, os.path.join(folder, "tiny.wav"), "0.02"), []),
    }
    for name, src, fmt, leaf in (("ts8", "in8.wav", "302m", "302m8.ts"), ("ts2", "in2.wav", "302m", "302m2.ts"),
                                 ("m2ts", "in8.wav", "hdmv", "hdmv8.m2ts"), ("vob", "in2_16.wav", "dvd", "dvd2.vob"),
                                 ("hdmv", "in8.wav", "hdmv", "8.hdmv"), ("302m", "in8.wav", "302m", "8.302m")):
        plan[name] = (p(leaf), enc(src, fmt, p(leaf)), [src[:-4]])
    return plan


def ffmpeg_cmd(tools, *args):
    ff = tools["ffmpeg"]
    return [ff, "-nostdin", "-hide_banner", "-loglevel", "error", "-y", *args] if ff else None


def ff_partner(tools, args, ext, target, note=""):
    cmd = ffmpeg_cmd(tools, *args)
    return Partner("ffmpeg", cmd, ext, target, note) if cmd else None


# FFmpeg's encoder and output for each format: a container where FFmpeg
# has no bare writer of the format, raw big-endian PCM where it has no
# encoder of it (only the pairing then uses it).
FF_ENC = {
    "hdmv": (["-c:a", "pcm_bluray", "-f", "mpegts", "-mpegts_m2ts_mode", "1"], "m2ts", "pcm_bluray in M2TS"),
    "302m": (["-c:a", "s302m", "-strict", "-2", "-f", "mpegts"], "ts", "s302m in MPEG-TS"),
    "dvd": (["-c:a", "pcm_dvd", "-f", "vob"], "vob", "pcm_dvd in a VOB"),
    "lpcm": (["-c:a", "pcm_s24be", "-f", "s24be"], "raw", "pcm_s24be raw"),
    "331m": (["-c:a", "pcm_s24be", "-f", "s24be"], "raw", "no 331M encoder: pcm_s24be raw"),
    "382m": (["-c:a", "pcm_s24be", "-f", "s24be"], "raw", "no 382M encoder: pcm_s24be raw"),
}


def encode_row(tools, inputs, minutes, name, fmt, src, ext, hour=False):
    kx, floor = tools["kx"], tools["floor"]
    path = inputs.path(src)
    cmd = [kx, "encode", path, "-o", "{out}", "--format", fmt, "-q"]
    ff_args, ff_ext, note = FF_ENC[fmt]
    bare = ext == fmt
    if not bare:  # a container: FFmpeg's own job
        note = ""
    partners = [Partner("io", [floor, "io", path, "{out}", "{bytes}"], ext, 1.3),
                ff_partner(tools, ["-i", path, *ff_args, "{out}"], ff_ext,
                           None if fmt in ("331m", "382m") else 0.5, note)]
    if tools.get("replace"):  # the floor replacing its output as kxpcm does
        partners.append(Partner("publish", [floor, "publish", path, "{out}", "{bytes}"], ext, None,
                                "the I/O floor, via a temporary file and a rename"))
    return Row(name, minutes, cmd, ext, [src], partners, pairing=1.10, hour=hour)


def encode_rows(tools, inputs, minutes):
    rows = [encode_row(tools, inputs, minutes, "encode HDMV 8ch 24 -> M2TS", "hdmv", "in8", "m2ts"),
            encode_row(tools, inputs, minutes, "encode 302M 8ch 24 -> TS", "302m", "in8", "ts", hour=True),
            encode_row(tools, inputs, minutes, "encode 302M 2ch 24 -> TS", "302m", "in2", "ts"),
            encode_row(tools, inputs, minutes, "encode DVD 2ch 16 -> VOB", "dvd", "in2_16", "vob")]
    for fmt in ("hdmv", "302m", "lpcm", "331m", "382m", "dvd"):
        ch, bits, src = (2, 16, "in2_16") if fmt == "dvd" else (8, 24, "in8")
        rows.append(encode_row(tools, inputs, minutes, f"encode {fmt.upper()} {ch}ch {bits} (bare)", fmt, src, fmt,
                               hour=fmt == "hdmv"))
    return rows


def lean_partner(tools, path, fmt, ext, target):
    out = ["{out}", "{bytes}"] if ext else ["-", "0"]
    return Partner("lean", [tools["floor"], "lean", fmt, path, *out], ext, target)


def container_row(tools, inputs, minutes, name, src, fmt, verb, hour=False):
    """decode (to WAV) or verify of a container, beside the lean demux
    floor and FFmpeg's same job."""
    path = inputs.path(src)
    kx = tools["kx"]
    if verb == "decode":
        cmd, ext = [kx, "decode", path, "-o", "{out}", "-q"], "wav"
        sample = "pcm_s16le" if src == "vob" else "pcm_s24le"
        ff = ff_partner(tools, ["-i", path, "-c:a", sample, "{out}"], "wav", None)
    else:
        cmd, ext = [kx, "verify", path, "-q"], None
        ff = ff_partner(tools, ["-i", path, "-f", "null", "-"], None, None, "-f null")
    row = Row(name, minutes, cmd, ext, [src], [lean_partner(tools, path, fmt, ext, 1.3), ff], hour=hour)
    row.lean_input, row.lean_fmt = src, fmt
    return row


def container_rows(tools, inputs, minutes):
    rows = [container_row(tools, inputs, minutes, "decode TS (302M 8ch) -> WAV", "ts8", "mpegts", "decode", True),
            container_row(tools, inputs, minutes, "decode M2TS (HDMV 8ch) -> WAV", "m2ts", "mpegts", "decode"),
            container_row(tools, inputs, minutes, "decode TS (302M 2ch) -> WAV", "ts2", "mpegts", "decode"),
            container_row(tools, inputs, minutes, "decode VOB (DVD 2ch) -> WAV", "vob", "mpeg", "decode"),
            container_row(tools, inputs, minutes, "verify TS (302M 8ch)", "ts8", "mpegts", "verify", True),
            container_row(tools, inputs, minutes, "verify M2TS (HDMV 8ch)", "m2ts", "mpegts", "verify")]
    kx, floor = tools["kx"], tools["floor"]
    for name, src in (("decode HDMV 8ch (bare) -> WAV", "hdmv"), ("decode 302M 8ch (bare) -> WAV", "302m")):
        path = inputs.path(src)
        rows.append(Row(name, minutes, [kx, "decode", path, "-o", "{out}", "-q"], "wav", [src],
                        [Partner("io", [floor, "io", path, "{out}", "{bytes}"], "wav", 1.3)]))
    return rows


def loudness_rows(tools, inputs, minutes, core):
    """verify --loudness pinned to one core beside FFmpeg's ebur128 pinned
    to the same core, and on all cores beside the same verify without it."""
    path = inputs.path("ts8")
    kx = tools["kx"]
    pin = [tools["taskset"], "-c", str(core)] if tools["taskset"] else None
    loud = [kx, "verify", path, "--loudness", "-q"]
    rows = []
    if pin:
        ff = ffmpeg_cmd(tools, "-i", path, "-af", "ebur128=peak=true", "-f", "null", "-")
        partners = [Partner("ffmpeg", pin + ff, None, 0.3, "ebur128=peak=true, 1 core") if ff else None]
        if partners[0]:
            rows.append(Row(f"verify --loudness TS (302M 8ch), 1 core (CPU {core})", minutes, pin + loud, None,
                            ["ts8"], partners))
    rows.append(Row("verify --loudness TS (302M 8ch), all cores", minutes, loud, None, ["ts8"],
                    [Partner("verify", [kx, "verify", path, "-q"], None, 1.3, "the same verify, no --loudness")],
                    hour=True))
    return rows


def build_rows(tools, inputs, minutes, core):
    """In the order they run: the encodes (inputs: WAV), then the jobs that
    read the containers the encodes made."""
    return encode_rows(tools, inputs, minutes) + container_rows(tools, inputs, minutes) + \
        loudness_rows(tools, inputs, minutes, core)


def startup_rows(tools, inputs):
    kx = tools["kx"]
    tiny = inputs.path("tiny")
    return [Startup("process floor (/bin/true)", ["true"]),
            Startup("a program linked with libavformat (the floor, no work)",
                    [tools["floor"], "io", "/dev/null", "-", "0"]),
            Startup("kxpcm encode, 4 frames, bare HDMV", [kx, "encode", tiny, "-o", "{out}", "--format", "hdmv", "-q"],
                    "hdmv", cap=True, target=0.003),
            Startup("kxpcm info", [kx, "info"], cap=True),
            Startup("kxpcm check --format hdmv --channels 8 --bits 24",
                    [kx, "check", "--format", "hdmv", "--channels", "8", "--bits", "24"], cap=True),
            Startup("kxpcm profiles", [kx, "profiles"], cap=True)]
