#!/usr/bin/env python3
"""Differential run of two kxpcm builds: every encode of the option table
below (formats, widths, channel counts and orders, input file types and
sample formats, containers, byte order, dither, a truncated input) and the
decode of every stream, by both, compared byte for byte. Prints each
difference and exits 1 on any.

usage: diff_cli.py KXPCM_BEFORE KXPCM_AFTER [--dir DIR]
"""
import argparse
import itertools
import os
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
            outs.append((r.returncode, r.stderr, body))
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
            dec.append((r.returncode, open(wav, "rb").read() if os.path.exists(wav) else None, r.stderr))
        if dec[0] != dec[1]:
            bad += 1
            print("DECODE DIFFERS:", " ".join(args), ext, dec[0][0], dec[1][0], dec[0][2][:300], dec[1][2][:300])
        for f in (out, wav):
            if os.path.exists(f):
                os.remove(f)
    print(f"{len(jobs)} encodes and their decodes by both builds: {bad} difference{'s' if bad != 1 else ''}")
    sys.exit(1 if bad else 0)


if __name__ == "__main__":
    main()
