#!/usr/bin/env python3
"""Whole kxpcm jobs against their floors and FFmpeg's same job, in one run.

Each row is one kxpcm job timed beside its partners, paired: every repeat
runs each partner and then the job (P1 A P2 A ...), so that each ratio
compares runs made side by side, and the job's median is also kept by the
run that came just before it (the pairing check: the job's time beside
FFmpeg over its time beside the I/O floor). Partners:
  io      the I/O floor: read(2) of the input in 1 MiB blocks and write(2)
          of as many bytes as the job writes
  publish with --replace, for the encodes: the I/O floor publishing its
          output as kxpcm does (a temporary file, fsync, a rename over the
          last output, fsync of the folder)
  lean    the lean demux floor: libavformat's read of the container with
          the format named and no probe beyond the tables that name the
          stream (probesize 32, fpsprobesize 0, max_probe_packets 0, no
          find_stream_info), packets dropped, plus writing the output's
          bytes; at start-up it is shown to read the same packets and codec
          as libavformat's probing read
  ffmpeg  FFmpeg's same job (for verify --loudness its ebur128 filter with
          true peak; for verify a decode to -f null)
  verify  for verify --loudness on all cores: the same verify without it
Every output goes to a name of its own that does not exist yet, and is
removed after the run, outside the timed region: no run replaces a file
(whose freeing would be timed) or reuses the pages another writer just
freed by truncating its own output.

Lengths: 2 and 10 minutes of 48 kHz noise (sox); --hour adds 1-hour rows
for the jobs whose memory must stay flat. The loudness rows run once pinned
to one core (taskset, a CPU of this process's affinity mask) and once on
all. The start-up rows time whole processes of no real work (a bare encode
of a few frames, info, check, profiles) many times.

usage: bench_cli.py KXPCM FLOOR [--minutes 2,10] [--hour] [--repeats N]
                    [--hour-repeats N] [--startup-repeats N] [--dir DIR]
                    [--only TEXT] [--no-ffmpeg] [--core CPU] [--keep]
                    [--replace]
"""
import argparse
import os
import platform
import shutil
import subprocess
import sys
import tempfile
import time

from bench_cli_rows import build_rows, input_plan, startup_rows
from bench_cli_report import machine_lines, print_rows, print_startup


class Runner:
    """Runs whole processes and times them: wall seconds and peak RSS."""

    def __init__(self, out_dir, replace=False):
        self.out_dir = out_dir
        self.replace = replace  # --replace: the old protocol, for comparison
        self.serial = 0
        self.err = tempfile.TemporaryFile()

    def fresh(self, ext):
        self.serial += 1
        return os.path.join(self.out_dir, f"run{self.serial}.{ext}")

    def run(self, cmd, ext=None, must=True, key=None):
        """(wall s, peak RSS KiB, output size) of CMD with '{out}' replaced
        by a fresh name, which is removed afterwards (untimed); with MUST
        false, (None, exit status, 0) if it fails. With --replace, a
        command given a KEY writes the same name on every run, replacing
        the file its last run wrote (kxpcm with -y)."""
        fixed = self.replace and key is not None and ext
        out = os.path.join(self.out_dir, f"{key}.{ext}") if fixed else self.fresh(ext) if ext else None
        argv = [out if a == "{out}" else a for a in cmd]
        if fixed and os.path.basename(argv[0]) == "kxpcm" and "-y" not in argv:
            argv.append("-y")
        self.err.seek(0)
        self.err.truncate()
        t0 = time.perf_counter()
        p = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=self.err)
        _, status, usage = os.wait4(p.pid, 0)
        wall = time.perf_counter() - t0
        p.returncode = os.waitstatus_to_exitcode(status)
        if p.returncode != 0 and not must:
            return None, p.returncode, 0
        if p.returncode != 0:
            self.err.seek(0)
            sys.exit(f"bench_cli: {' '.join(argv)} failed ({p.returncode}):\n{self.err.read().decode(errors='replace')}")
        size = 0
        if out and os.path.exists(out):
            size = os.path.getsize(out)
            if not fixed:
                os.unlink(out)
        return wall, usage.ru_maxrss, size


def mem_available_mb():
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("MemAvailable:"):
                return int(line.split()[1]) // 1024
    return 0


class Inputs:
    """The inputs of one length, made when a row first needs them and
    removed once no row left needs them."""

    def __init__(self, runner, kx, folder, secs):
        self.runner, self.kx, self.folder, self.secs = runner, kx, folder, secs
        self.plan = input_plan(kx, folder, secs)
        self.made = set()

    def path(self, name):
        return self.plan[name][0]

    def ensure(self, name):
        if name in self.made:
            return
        path, make, deps = self.plan[name]
        for d in deps:
            self.ensure(d)
        need = self.estimate_mb(name)
        if mem_available_mb() < need + 3072:
            sys.exit(f"bench_cli: {path} needs about {need} MB of tmpfs and memory; "
                     f"only {mem_available_mb()} MB available")
        subprocess.run(make, check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
        self.made.add(name)

    def estimate_mb(self, name):
        per_sec = {"in8": 1.15, "in2": 0.29, "in2_16": 0.19, "tiny": 0}.get(name, 1.4)
        return int(per_sec * self.secs) + 1

    def release(self, keep):
        """Removes what no row left needs, keeping what the inputs still to
        be made are made from."""
        keep = set(keep)
        todo = [n for n in keep if n not in self.made]
        while todo:
            deps = self.plan[todo.pop()][2]
            todo += [d for d in deps if d not in keep]
            keep.update(deps)
        for name in sorted(self.made - keep):
            if name in self.plan and name != "tiny":
                os.unlink(self.plan[name][0])
                self.made.discard(name)


def run_row(row, runner, repeats):
    """Warm-up (also sizes the floors' output), then REPEATS of each
    partner followed by the job."""
    _, _, size = runner.run(row.kx, row.ext, key="kx")
    row.out_bytes = size
    for p in row.partners:
        runner.run(row.partner_cmd(p), p.ext, key=p.label)
    for _ in range(repeats):
        for p in row.partners:
            w, _, _ = runner.run(row.partner_cmd(p), p.ext, key=p.label)
            p.t.append(w)
            w, rss, _ = runner.run(row.kx, row.ext, key="kx")
            p.kx_t.append(w)
            row.rss = max(row.rss, rss)
    for leaf in os.listdir(runner.out_dir):  # --replace's files
        os.unlink(os.path.join(runner.out_dir, leaf))


def check_lean_read(floor, inputs, name, fmt):
    """The lean read must see the packets and codec of the probing one;
    prints what both saw, and the time each took."""
    path = inputs.path(name)
    seen = {}
    for how, args in (("probing", ["demux"]), ("lean", ["lean", fmt])):
        t0 = time.perf_counter()
        out = subprocess.run([floor, "list", *args, path], check=True, capture_output=True, text=True).stdout
        seen[how] = ([l for l in out.splitlines() if "packets" in l], time.perf_counter() - t0)
    if seen["probing"][0] != seen["lean"][0]:
        sys.exit(f"bench_cli: the lean read of {path} differs from the probing read:\n{seen}")
    return (f"lean read of {os.path.basename(path)} ({fmt}) = probing read: "
          + "; ".join(l.split(" hash")[0] for l in seen["lean"][0])
          + f" (with hashing: probing {seen['probing'][1]:.3f} s, lean {seen['lean'][1]:.3f} s)")


def run_length(a, runner, tools, minutes, only_hour):
    secs = int(round(minutes * 60))
    inputs = Inputs(runner, tools["kx"], a.dir, secs)
    rows = [r for r in build_rows(tools, inputs, minutes, a.core) if a.only in r.name and (r.hour or not only_hour)]
    checked = set()
    repeats = a.hour_repeats if only_hour else a.repeats
    for i, row in enumerate(rows):
        for need in row.needs:
            inputs.ensure(need)
        if not a.keep:
            inputs.release({n for r in rows[i:] for n in r.needs} | {"tiny"})
        room = int(row.out_mb_per_s * secs) + 1024  # its largest output, and some to spare
        if mem_available_mb() < room:
            sys.exit(f"bench_cli: {row.name} at {minutes:g} min writes up to {room - 1024} MB; "
                     f"only {mem_available_mb()} MB of memory available")
        if row.lean_input and row.lean_input not in checked:
            a.notes.append(f"{minutes:g} min: " + check_lean_read(tools["floor"], inputs, row.lean_input, row.lean_fmt))
            checked.add(row.lean_input)
        t0 = time.perf_counter()
        run_row(row, runner, repeats)
        print(f"  {minutes:g} min {row.name}: {time.perf_counter() - t0:.0f} s", file=sys.stderr, flush=True)
        if not a.keep:
            inputs.release({n for r in rows[i + 1:] for n in r.needs} | {"tiny"})
    if not a.keep:
        inputs.release({"tiny"})
    return rows


def parse_args():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("kxpcm")
    ap.add_argument("floor")
    ap.add_argument("--minutes", default="2,10", help="lengths in minutes, comma-separated (default 2,10)")
    ap.add_argument("--hour", action="store_true", help="also the 1-hour rows (RSS flatness)")
    ap.add_argument("--repeats", type=int, default=5)
    ap.add_argument("--hour-repeats", type=int, default=3)
    ap.add_argument("--startup-repeats", type=int, default=60)
    ap.add_argument("--dir", default="/dev/shm/kx_bench_cli")
    ap.add_argument("--only", default="", help="only the rows whose name holds TEXT")
    ap.add_argument("--no-ffmpeg", action="store_true")
    ap.add_argument("--core", type=int, default=None, help="the CPU of the one-core rows (default: the affinity "
                    "mask's last)")
    ap.add_argument("--keep", action="store_true", help="keep the inputs in DIR")
    ap.add_argument("--replace", action="store_true", help="the old protocol, for comparison: each command "
                    "writes the same name on every run, replacing its last output inside the timed run")
    return ap.parse_args()


def main():
    a = parse_args()
    a.notes = []
    cpus = sorted(os.sched_getaffinity(0))
    a.core = cpus[-1] if a.core is None else a.core
    tools = {"kx": os.path.abspath(a.kxpcm), "floor": os.path.abspath(a.floor),
             "ffmpeg": None if a.no_ffmpeg else shutil.which("ffmpeg"), "taskset": shutil.which("taskset"),
             "replace": a.replace}
    os.makedirs(os.path.join(a.dir, "out"), exist_ok=True)
    runner = Runner(os.path.join(a.dir, "out"), a.replace)
    start = machine_lines(tools, a, cpus)
    lengths = [float(m) for m in a.minutes.split(",") if m]
    results = []
    for m in lengths:
        results += run_length(a, runner, tools, m, False)
    if a.hour:
        results += run_length(a, runner, tools, 60, True)
    inputs = Inputs(runner, tools["kx"], a.dir, 1)
    inputs.ensure("tiny")
    ups = startup_rows(tools, inputs)
    run_startup(ups, runner, a.startup_repeats)
    print("\n".join(start + a.notes))
    print(f"load average at the end: {' '.join(f'{x:.1f}' for x in os.getloadavg())}; "
          f"{platform.node()}")
    print_rows(results, a.repeats, a.hour_repeats)
    print_startup(ups, a.startup_repeats)


def run_startup(ups, runner, repeats):
    for _ in range(2):
        for u in ups:
            runner.run(u.cmd, u.ext)
    for _ in range(repeats):
        for u in ups:
            w, rss, _ = runner.run(u.cmd, u.ext)
            u.t.append(w)
            u.rss = max(u.rss, rss)
    for u in ups:
        u.capped = u.cap_cmd is None or runner.run(u.cap_cmd, u.ext, must=False)[0] is not None


if __name__ == "__main__":
    main()
