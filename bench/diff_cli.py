#!/usr/bin/env python3
"""Differential run of two kxpcm builds: every encode of the option table
below (formats, widths, channel counts and orders, input file types and
sample formats, containers, byte order, dither, a truncated input) and the
decode of every stream, by both, compared byte for byte; then, for a
stream of each format and container, verify, inspect and decode in text
and --json (loudness, targets, the HTML report, --strict), encode's notes,
warnings, summary, --json and index, check, profiles, info, the help of
every command and a table of usage errors: exit status, standard output,
standard error and every file written. Prints each difference and exits 1
on any.

usage: diff_cli.py KXPCM_BEFORE KXPCM_AFTER [--dir DIR]
"""
import argparse
import itertools
import os
import re
import subprocess
import sys


def run(cmd):
    return subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("before")
    ap.add_argument("after")
    ap.add_argument("--dir", default="/dev/shm/kx_diff_cli")
    a = ap.parse_args()
    d = a.dir
    os.makedirs(d, exist_ok=True)
    p = lambda n: os.path.join(d, n)

    # Inputs: 3.3 s of noise (odd lengths of blocks and frames), by sox.
    inputs = {}
    for ch in (1, 2, 6, 8):
        for bits, enc in ((16, "signed-integer"), (24, "signed-integer"), (32, "floating-point")):
            for ext in ("wav", "aiff", "w64", "caf"):
                if ext == "aiff" and enc == "floating-point":
                    continue
                name = f"in_{ch}ch_{bits}{'f' if enc[0] == 'f' else ''}.{ext}"
                if not os.path.exists(p(name)):
                    subprocess.run(["sox", "-n", "-r", "48000", "-c", str(ch), "-b", str(bits), "-e", enc, p(name),
                                    "synth", "3.3", "whitenoise", "vol", "0.9"], check=True)
                inputs[name] = ch
    # A truncated WAV: its header promises more than it holds.
    t = p("in_2ch_24_trunc.wav")
    with open(p("in_2ch_24.wav"), "rb") as f:
        data = f.read()
    with open(t, "wb") as f:
        f.write(data[: len(data) - 1001])
    inputs[os.path.basename(t)] = 2

    jobs = []
    fmts = {"dvd": ".dvd", "hdmv": ".hdmv", "lpcm": ".lpcm", "302m": ".302m", "331m": ".331m", "382m": ".382m"}
    for name, ch in inputs.items():
        for fmt, bits in itertools.product(fmts, (16, 20, 24)):
            chans = [ch]
            if fmt == "dvd" and bits != 16 and ch > 2:
                continue
            for n in chans:
                base = ["encode", p(name), "--format", fmt, "--bits", str(bits), "--channels", str(n), "-y", "-q"]
                jobs.append((base, fmts[fmt]))
                if fmt == "hdmv" and ch > 2:
                    jobs.append((base + ["--channel-order", "keep"], fmts[fmt]))
                if bits == 16 and name.startswith("in_2ch_24"):
                    jobs.append((base + ["--dither", "tpdf"], fmts[fmt]))
                if name.endswith("_24.wav"):
                    jobs.append((base + ["--big-endian"], fmts[fmt]))
        if ch == 8 and name.endswith(".wav"):
            jobs.append((["encode", p(name), "--format", "hdmv", "--bits", "24", "--channels", "2", "--channel-map",
                          "1,0", "-y", "-q"], ".hdmv"))
            jobs.append((["encode", p(name), "--format", "302m", "--bits", "24", "--channels", "8", "-y", "-q"], ".ts"))
            jobs.append((["encode", p(name), "--format", "hdmv", "--bits", "24", "--channels", "8", "-y", "-q"],
                         ".m2ts"))
        if ch == 2 and name.endswith(".wav"):
            jobs.append((["encode", p(name), "--format", "dvd", "--bits", "16", "--channels", "2", "-y", "-q"], ".vob"))
            jobs.append((["encode", p(name), "--format", "302m", "--bits", "24", "--channels", "2", "-y", "-q"], ".ts"))
    # Raw PCM as --raw reads it.
    with open(p("in_8ch_24.wav"), "rb") as f:
        raw = f.read()[-48000 * 8 * 3 :]
    with open(p("in.raw"), "wb") as f:
        f.write(raw)
    jobs.append((["encode", p("in.raw"), "--raw", "48000:8:24", "--format", "hdmv", "--bits", "24", "--channels", "8",
                  "-y", "-q"], ".hdmv"))

    bad = 0
    for k, (args, ext) in enumerate(jobs):
        # Both write the same path, one after the other, so that their
        # messages name the same file.
        out = p(f"o{k}{ext}")
        outs = []
        for b in (a.before, a.after):
            if os.path.exists(out):
                os.remove(out)
            r = run([b] + args + ["-o", out])
            body = open(out, "rb").read() if os.path.exists(out) else None
            outs.append((r.returncode, steady(r.stderr), body))
        if outs[0] != outs[1]:
            bad += 1
            print("DIFFERS:", " ".join(args), ext, [o[0] for o in outs], outs[0][1][:300], outs[1][1][:300])
            continue
        if outs[0][2] is None:
            continue
        # The decode of the stream, by both.
        extra = []
        if ext == ".382m":
            extra = ["--channels", args[args.index("--channels") + 1], "--bits", args[args.index("--bits") + 1],
                     "--rate", "48000", "--fps", "25"]
        dec = []
        wav = p(f"d{k}.wav")
        for b in (a.before, a.after):
            if os.path.exists(wav):
                os.remove(wav)
            r = run([b, "decode", out, "-o", wav, "-y", "-q"] + extra)
            dec.append((r.returncode, open(wav, "rb").read() if os.path.exists(wav) else None, steady(r.stderr)))
        if dec[0] != dec[1]:
            bad += 1
            print("DECODE DIFFERS:", " ".join(args), ext, dec[0][0], dec[1][0], dec[0][2][:300], dec[1][2][:300])
        for f in (out, wav):
            if os.path.exists(f):
                os.remove(f)
    print(f"{len(jobs)} encodes and their decodes by both builds: {bad} difference{'s' if bad != 1 else ''}")
    more, more_bad = commands(a, p)
    print(f"{more} more runs (read commands, messages, documents, check, profiles, info, help, errors) by both "
          f"builds: {more_bad} difference{'s' if more_bad != 1 else ''}")
    sys.exit(1 if bad or more_bad else 0)


def steady(text):
    """The text less what changes from run to run: encode's speed (its
    summary's "NNx real time", the document's wall_seconds)."""
    text = re.sub(rb"[0-9.]+x real time", b"Nx real time", text)
    return re.sub(rb'"wall_seconds": [-0-9.e+]+', b'"wall_seconds": N', text)


def same_run(a, args, files=(), stdin=None):
    """Runs both builds with the same arguments (from the same folder, so
    that their messages name the same files); the exit status, standard
    output and error, and each of `files` as written, or None."""
    outs = []
    for b in (a.before, a.after):
        for f in files:
            if os.path.exists(f):
                os.remove(f)
        r = subprocess.run([b] + args, stdin=open(stdin, "rb") if stdin else subprocess.DEVNULL, capture_output=True)
        outs.append((r.returncode, steady(r.stdout), steady(r.stderr),
                     [open(f, "rb").read() if os.path.exists(f) else None for f in files]))
    return outs[0] == outs[1], outs


def commands(a, p):
    """The read commands, messages and documents, the other commands, the
    help and usage errors: (runs, differences)."""
    runs = []
    w2, w6, w8 = p("in_2ch_24.wav"), p("in_6ch_24.wav"), p("in_8ch_24.wav")
    # One stream of each format and container, with an index, in text and
    # --json, with the notes and the summary (no -q).
    streams = []
    for fmt, src, ext, extra in (("dvd", w2, ".dvd", ["--bits", "16"]), ("hdmv", w6, ".hdmv", []),
                                 ("lpcm", w2, ".lpcm", []), ("302m", w8, ".302m", ["--fps", "29.97"]),
                                 ("331m", w8, ".331m", ["--fps", "25"]), ("382m", w8, ".382m", []),
                                 ("302m", w2, ".ts", ["--time-offset", "01:00:00;00", "--fps", "29.97"]),
                                 ("hdmv", w8, ".m2ts", []), ("dvd", w2, ".vob", ["--bits", "16"])):
        out = p("s_" + fmt + ext)
        for idx in (".csv", ".json"):
            args = ["encode", src, "--format", fmt, "-y", "-o", out, "--index", p("s" + idx)] + extra
            runs.append((args, [out, p("s" + idx)]))
            runs.append((args + ["--json"], [out, p("s" + idx)]))
        streams.append((fmt, out))
    # Notes and warnings of encode: padding and its size, narrowing,
    # dither, a BWF time reference unused, a cut input, an odd count,
    # resampling, a missing --fps, an extension that disagrees, refusals.
    sox = lambda name, *opts: subprocess.run(["sox", "-n"] + list(opts) + [p(name), "synth", "0.7", "sine", "997"],
                                             check=True) if not os.path.exists(p(name)) else None
    sox("m44.wav", "-r", "44100", "-c", "1", "-b", "16")
    sox("c3.wav", "-r", "48000", "-c", "3", "-b", "24")
    for args in (["encode", w2, "--channels", "6", "--pad-channels", "--format", "hdmv"],
                 ["encode", w2, "--channels", "8", "--pad-channels", "--format", "382m"],
                 ["encode", p("in.raw"), "--raw", "48000:8:24", "--channels", "8", "--format", "hdmv"],
                 ["encode", w2, "--bits", "16", "--format", "hdmv"],
                 ["encode", w2, "--bits", "16", "--dither", "tpdf", "--format", "lpcm"],
                 ["encode", p("in_2ch_16.wav"), "--dither", "tpdf", "--format", "lpcm"],
                 ["encode", p("in_2ch_32f.wav"), "--format", "302m"],
                 ["encode", p("in_2ch_24_trunc.wav"), "--format", "302m"],
                 ["encode", p("c3.wav"), "--format", "hdmv"],
                 ["encode", p("c3.wav"), "--format", "hdmv", "--pad-channels"],
                 ["encode", p("m44.wav"), "--format", "302m"],
                 ["encode", p("m44.wav"), "--format", "302m", "--resample"],
                 ["encode", p("m44.wav"), "--format", "dvd", "--rate", "96000"],
                 ["encode", w8, "--format", "dvd", "--bits", "24"],
                 ["encode", w8, "--format", "302m", "--profile", "dvd"],
                 ["encode", w2, "--format", "302m", "--rate", "96000"],
                 ["encode", w2, "--format", "302m", "--fps", "30", "--headerless", "--big-endian"],
                 ["encode", w2, "--format", "lpcm", "--fps", "30"],
                 ["encode", w6, "--format", "hdmv", "--channel-map", "0,1,2,3,4,5", "--channel-order", "keep"],
                 ["encode", w6, "--format", "hdmv", "--channel-map", "5,4"],
                 ["encode", w2, "--format", "302m", "--duration", "1.25"],
                 ["encode", w2, "--format", "302m", "--time-offset", "input"],
                 ["encode", w2, "--format", "302m", "--time-offset", "10:00:00:00"],
                 ["encode", w2, "--format", "302m", "--mux-delay", "0.5"],
                 ["encode", "--tone", "1.5", "--profile", "xdcam-hd"],
                 ["encode", "--tone", "1", "--format", "hdmv", "--rate", "96000", "--channels", "8"],
                 ["encode", "--tone", "1", "--format", "dvd", "--bits", "24", "--channels", "2"]):
        for ext in (".ts", ".m2ts", ".vob", ".x302m", ""):
            if ext and args[-1] in ("--pad-channels",) and ext != ".m2ts":
                continue
            out = p("n" + (ext or ".stream"))
            if ext in ("", ".x302m"):
                o = args + ["-y", "-o", out]
            else:
                o = args + ["-y", "-o", out, "--container", {".ts": "ts", ".m2ts": "m2ts", ".vob": "ps"}[ext]]
            runs.append((o, [out]))
            runs.append((o + ["--json"], [out]))
            runs.append((o + ["-q"], [out]))
            if ext:
                break
    # The read commands over each stream.
    for fmt, s in streams:
        if os.path.exists(s):
            os.remove(s)
    for args, files in runs[:36]:
        same_run(a, args, files)  # the streams, for the reads below
    for fmt, s in streams:
        extra = ["--channels", "8", "--bits", "24", "--rate", "48000", "--fps", "25"] if fmt == "382m" else []
        for cmd in (["verify"], ["verify", "--json"], ["verify", "--strict"], ["verify", "--strict", "--json"],
                    ["inspect"], ["inspect", "--json"], ["verify", "--loudness"], ["verify", "--loudness", "--json"],
                    ["verify", "--target", "ebu-r128"], ["verify", "--target", "-16:-1", "--json"],
                    ["verify", "--loudness", "--layout", "5.1"], ["verify", "-q"], ["inspect", "--fps", "25"]):
            runs.append((cmd + [s] + extra, []))
        runs.append((["verify", s, "--report", p("r.html"), "-q"] + extra, [p("r.html")]))
        runs.append((["inspect", s, "--report", p("r.html"), "-y"] + extra, [p("r.html")]))
        for dx in ([], ["--json"], ["--channel-order", "keep"], ["--type", "au"], ["--split"], ["--layout", "5.1"]):
            runs.append((["decode", s, "-y", "-o", p("d.wav")] + dx + extra, [p("d.wav"), p("d.1.wav")]))
        runs.append((["decode", s, "-o", "-"] + extra, []))
        runs.append((["decode", s, "-o", "-", "--type", "raw", "--json"] + extra, []))
    # check, profiles, info, help and usage errors.
    for prof in ("0", "dvd", "dvd-vr", "bluray", "xdcam-hd", "0x2900", "vcd", "0x7100", "77777", "nope"):
        for opts in ([], ["--rate", "96000"], ["--format", "302m", "--channels", "3", "--bits", "24"],
                     ["--channels", "8", "--bits", "20"], ["--emphasis", "1", "--mute", "1"]):
            runs.append((["check", "--profile", prof] + opts, []))
            runs.append((["check", "--profile", prof, "--json"] + opts, []))
    runs += [(["profiles"], []), (["profiles", "--json"], []), (["info"], []), (["--version"], []), ([], []),
             (["--help"], [])]
    for c in ("encode", "verify", "inspect", "decode", "check", "profiles", "info", "demo"):
        runs.append(([c, "--help"], []))
    for args in (["encode"], ["encode", w2], ["encode", w2, "-o", p("e.302m"), "--bits", "18"],
                 ["encode", w2, "-o", p("e.302m"), "--fps", "33"], ["encode", w2, "-o", p("e.302m"), "--fps", "25",
                                                                   "--fps", "30"],
                 ["encode", w2, "-o", p("e.302m"), "--kernels", "avx2"], ["encode", w2, "-o", p("e.zz"), "--dither", "x"],
                 ["encode", w2, "--tone", "1", "-o", p("e.302m")], ["encode", "--tone", "1", "-o", w2],
                 ["encode", w2, "-o", w2, "-y"], ["encode", w2, "-o", p("e.302m"), "--index", p("e.txt")],
                 ["encode", w2, "-o", p("e.302m"), "--index", p("e.302m")], ["encode", p("missing.wav"), "-o", p("e.302m")],
                 ["encode", w2, "-o", p("e.302m"), "--time-offset", "01:00:00:00"], ["frobnicate"], ["--frob"],
                 ["verify"], ["verify", p("missing.302m")], ["verify", w2], ["verify", w2, "--format", "382m"],
                 ["decode", w2, "-o", p("e.wav")], ["inspect", w2, "--kernels", "avx9"], ["check", "--bits", "17"],
                 ["check", "--channels", "70000"], ["check", "--format", "nope"], ["encode", w2, "-y", "-n", "-o", "x"]):
        runs.append((args, [p("e.302m"), p("e.wav")]))
    bad = 0
    for args, files in runs:
        same, outs = same_run(a, args, files)
        if not same:
            bad += 1
            print("DIFFERS:", " ".join(args), [o[0] for o in outs], outs[0][2][:300], outs[1][2][:300],
                  outs[0][1][:200], outs[1][1][:200])
    return len(runs), bad


if __name__ == "__main__":
    main()
