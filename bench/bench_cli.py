#!/usr/bin/env python3
"""Whole kxpcm jobs against their floors and FFmpeg's same job, in one run.

Every job runs REPEATS times, interleaved with its floors and FFmpeg's job,
on inputs and outputs in a tmpfs folder. The table shows the median wall
time of each with its spread ((max - min) / median), kxpcm's peak RSS, and
kxpcm's time as a multiple of:
  io     the I/O floor: reading the input and writing the output's bytes
  demux  the demux floor, for jobs that read a container: libavformat's own
         read loop over it (av_read_frame to the end, packets dropped) and
         writing the output's bytes
  ffmpeg FFmpeg's time for the same job, where it has one (for verify
         --loudness: its ebur128 filter with true peak, decoding to nothing)

usage: bench_cli.py KXPCM FLOOR [--minutes M] [--repeats N] [--dir DIR]
                    [--only SUBSTRING]
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import time


def run(cmd):
    """Wall seconds and peak RSS (KiB) of one command; fails loudly."""
    t0 = time.perf_counter()
    p = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(p.pid, 0)
    wall = time.perf_counter() - t0
    err = p.stderr.read().decode(errors="replace")
    p.stderr.close()
    p.returncode = os.waitstatus_to_exitcode(status)
    if p.returncode != 0:
        sys.exit(f"bench_cli: {' '.join(cmd)} failed ({p.returncode}):\n{err}")
    return wall, usage.ru_maxrss


class Job:
    def __init__(self, name, kind, kx, inp, out, ffmpeg=None, container_in=False, target=None):
        self.name, self.kind, self.kx, self.inp, self.out = name, kind, kx, inp, out
        self.ffmpeg, self.container_in = ffmpeg, container_in
        self.target = target  # (max io ratio, max demux ratio, max ffmpeg ratio)
        self.t = {"kx": [], "io": [], "demux": [], "ff": []}
        self.rss = 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("kxpcm")
    ap.add_argument("floor")
    ap.add_argument("--minutes", type=float, default=2.0)
    ap.add_argument("--repeats", type=int, default=5)
    ap.add_argument("--dir", default="/dev/shm/kx_bench_cli")
    ap.add_argument("--only", default="")
    ap.add_argument("--no-ffmpeg", action="store_true")
    a = ap.parse_args()
    kx = os.path.abspath(a.kxpcm)
    floor = os.path.abspath(a.floor)
    ff = None if a.no_ffmpeg else shutil.which("ffmpeg")
    d = a.dir
    os.makedirs(d, exist_ok=True)
    p = lambda n: os.path.join(d, n)
    secs = int(round(a.minutes * 60))

    # Inputs: noise at half scale, 48 kHz (sox), made once per length.
    for name, ch, bits in (("in8.wav", 8, 24), ("in2.wav", 2, 24), ("in2_16.wav", 2, 16)):
        path = p(f"{secs}s_{name}")
        if not os.path.exists(path):
            subprocess.run(["sox", "-n", "-r", "48000", "-c", str(ch), "-b", str(bits), path,
                            "synth", str(secs), "whitenoise", "vol", "0.5"], check=True)
    in8, in2, in2_16 = p(f"{secs}s_in8.wav"), p(f"{secs}s_in2.wav"), p(f"{secs}s_in2_16.wav")

    enc = lambda fmt, ch, bits, src, out: [kx, "encode", src, "-o", out, "--format", fmt, "--channels", str(ch),
                                           "--bits", str(bits), "-y", "-q"]
    ffq = [ff, "-nostdin", "-hide_banner", "-loglevel", "error", "-y"] if ff else None
    enc_t = (1.5, None, 0.6)
    jobs = [
        Job("encode HDMV 8ch 24 -> M2TS", "encode", enc("hdmv", 8, 24, in8, p("o_hdmv8.m2ts")), in8, p("o_hdmv8.m2ts"),
            ffq and ffq + ["-i", in8, "-c:a", "pcm_bluray", "-f", "mpegts", "-mpegts_m2ts_mode", "1", p("f.m2ts")],
            target=enc_t),
        Job("encode 302M 8ch 24 -> TS", "encode", enc("302m", 8, 24, in8, p("o_302m8.ts")), in8, p("o_302m8.ts"),
            ffq and ffq + ["-i", in8, "-c:a", "s302m", "-strict", "-2", "-f", "mpegts", p("f8.ts")], target=enc_t),
        Job("encode 302M 2ch 24 -> TS", "encode", enc("302m", 2, 24, in2, p("o_302m2.ts")), in2, p("o_302m2.ts"),
            ffq and ffq + ["-i", in2, "-c:a", "s302m", "-strict", "-2", "-f", "mpegts", p("f2.ts")], target=enc_t),
        Job("encode DVD 2ch 16 -> PS", "encode", enc("dvd", 2, 16, in2_16, p("o_dvd2.vob")), in2_16, p("o_dvd2.vob"),
            ffq and ffq + ["-i", in2_16, "-c:a", "pcm_dvd", "-f", "vob", p("f.vob")], target=enc_t),
    ]
    for fmt in ("dvd", "hdmv", "lpcm", "302m", "331m", "382m"):
        ch, bits, src = (2, 16, in2_16) if fmt == "dvd" else (8, 24, in8)
        out = p(f"o.{fmt}")
        jobs.append(Job(f"encode {fmt.upper()} {ch}ch {bits} (bare)", "encode", enc(fmt, ch, bits, src, out), src, out,
                        target=enc_t))
    dec_t = (None, 1.3, 0.9)
    for name, src, sfmt in (("M2TS (HDMV 8ch)", p("o_hdmv8.m2ts"), "pcm_s24le"),
                            ("TS (302M 8ch)", p("o_302m8.ts"), "pcm_s24le"),
                            ("TS (302M 2ch)", p("o_302m2.ts"), "pcm_s24le"),
                            ("VOB (DVD 2ch)", p("o_dvd2.vob"), "pcm_s16le")):
        out = p("d_" + os.path.basename(src) + ".wav")
        jobs.append(Job(f"decode {name} -> WAV", "decode", [kx, "decode", src, "-o", out, "-y", "-q"], src, out,
                        ffq and ffq + ["-i", src, "-c:a", sfmt, p("f_dec.wav")], container_in=True, target=dec_t))
    for name, src in (("HDMV 8ch (bare)", p("o.hdmv")), ("302M 8ch (bare)", p("o.302m"))):
        out = p("d_" + os.path.basename(src) + ".wav")
        jobs.append(Job(f"decode {name} -> WAV", "decode", [kx, "decode", src, "-o", out, "-y", "-q"], src, out,
                        target=(2.0, None, None)))
    jobs.append(Job("verify TS (302M 8ch)", "verify", [kx, "verify", p("o_302m8.ts"), "-q"], p("o_302m8.ts"), None,
                    ffq and ffq + ["-i", p("o_302m8.ts"), "-f", "null", "-"], container_in=True, target=(None, 1.3, 0.9)))
    # Loudness and true peak of every channel (libebur128) against FFmpeg's
    # ebur128 filter over the same stream; no target of its own.
    jobs.append(Job("verify --loudness TS (302M 8ch)", "verify",
                    [kx, "verify", p("o_302m8.ts"), "--loudness", "-q"], p("o_302m8.ts"), None,
                    ffq and ffq + ["-i", p("o_302m8.ts"), "-af", "ebur128=peak=true", "-f", "null", "-"],
                    container_in=True, target=(None, None, None)))
    jobs = [j for j in jobs if a.only in j.name]

    # Outputs the decodes and the verify read come from the encodes: one
    # pass of every job first (also warms the page cache and the binaries).
    for j in jobs:
        run(j.kx)
    for _ in range(a.repeats):
        for j in jobs:
            w, rss = run(j.kx)
            j.t["kx"].append(w)
            j.rss = max(j.rss, rss)
            nbytes = str(os.path.getsize(j.out)) if j.out else "0"
            sink = p("floor.out") if j.out else "-"
            j.t["io"].append(run([floor, "io", j.inp, sink, nbytes])[0])
            if j.container_in:
                j.t["demux"].append(run([floor, "demux", j.inp, sink, nbytes])[0])
            if j.ffmpeg:
                j.t["ff"].append(run(j.ffmpeg)[0])

    cpu = "?"
    try:
        with open("/proc/cpuinfo") as f:
            cpu = next(l.split(":", 1)[1].strip() for l in f if l.startswith("model name"))
    except (OSError, StopIteration):
        pass
    print(f"kxpcm whole jobs: {a.minutes:g} min of 48 kHz audio, medians of {a.repeats} runs (spread: (max-min)/median),"
          f" files in {d}; {cpu}, {os.cpu_count()} CPUs")
    hdr = (f"{'job':34} {'kxpcm s':>8} {'spr':>5} {'RSS MB':>6} {'io s':>7} {'demux s':>8} {'ffmpeg s':>8} {'spr':>5}"
           f" {'x io':>6} {'x demux':>7} {'x ffm':>6}  target")
    print(hdr)
    print("-" * len(hdr))
    med = lambda v: statistics.median(v) if v else None
    spread = lambda v: f"{(max(v) - min(v)) / statistics.median(v) * 100:4.0f}%" if v else "    -"
    f = lambda x, w, fmt: f"{x:{w}{fmt}}" if x is not None else f"{'-':>{w}}"
    for j in jobs:
        k, io, dm, fm = med(j.t["kx"]), med(j.t["io"]), med(j.t["demux"]), med(j.t["ff"])
        rio = k / io if io else None
        rdm = k / dm if dm else None
        rff = k / fm if fm else None
        verdict = []
        tio, tdm, tff = j.target
        for r, t, label in ((rio, tio, "io"), (rdm, tdm, "demux"), (rff, tff, "ffm")):
            if t is not None and r is not None:
                verdict.append(f"{label}<={t:g} {'met' if r <= t else 'NOT'}")
        verdict.append(f"RSS {'met' if j.rss <= 64 * 1024 else 'NOT'}")
        print(f"{j.name:34} {k:8.3f} {spread(j.t['kx'])} {j.rss / 1024:6.1f} {io:7.3f} {f(dm, 8, '.3f')}"
              f" {f(fm, 8, '.3f')} {spread(j.t['ff'])} {f(rio, 6, '.2f')} {f(rdm, 7, '.2f')} {f(rff, 6, '.2f')}  "
              + ", ".join(verdict))


if __name__ == "__main__":
    main()
