"""The machine and the tables of bench_cli.py."""
import os
import platform
import resource
import statistics
import subprocess


def cpuinfo():
    info = {}
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if ":" not in line:
                    if info:
                        break
                    continue
                k, v = (s.strip() for s in line.split(":", 1))
                info.setdefault(k, v)
    except OSError:
        pass
    return info


def isa_level(flags):
    """The x86-64 micro-architecture level the CPU's flags reach."""
    v2 = {"cx16", "lahf_lm", "popcnt", "sse4_1", "sse4_2", "ssse3"}
    v3 = {"avx", "avx2", "bmi1", "bmi2", "f16c", "fma", "abm", "movbe", "xsave"}
    v4 = {"avx512f", "avx512bw", "avx512cd", "avx512dq", "avx512vl"}
    level = "x86-64"
    for name, need in (("x86-64-v2", v2), ("x86-64-v3", v3), ("x86-64-v4", v4)):
        if not need <= flags:
            break
        level = name
    return level


def ffmpeg_version(ff):
    if not ff:
        return "no FFmpeg"
    out = subprocess.run([ff, "-version"], capture_output=True, text=True).stdout
    return out.splitlines()[0].split(" Copyright")[0] if out else "FFmpeg ?"


def machine_lines(tools, a, cpus):
    c = cpuinfo()
    flags = set(c.get("flags", "").split())
    mem = {}
    with open("/proc/meminfo") as f:
        for line in f:
            k, v = line.split(":", 1)
            mem[k] = int(v.split()[0]) // 1024
    fs = subprocess.run(["stat", "-f", "-c", "%T", a.dir], capture_output=True, text=True).stdout.strip()
    return [f"machine: {c.get('model name', '?')} (family {c.get('cpu family', '?')}, model {c.get('model', '?')}), "
            f"{os.cpu_count()} CPUs online, {len(cpus)} in this run's affinity mask ({compact(cpus)}), "
            f"{isa_level(flags)}{' (AVX-512 VBMI, GFNI)' if {'avx512vbmi', 'gfni'} <= flags else ''}, "
            f"Linux {platform.release()}, {mem.get('MemTotal', 0) // 1024} GiB",
            f"load average at the start: {' '.join(f'{x:.1f}' for x in os.getloadavg())}; "
            f"memory available {mem.get('MemAvailable', 0)} MB; files in {a.dir} ({fs}); {ffmpeg_version(tools['ffmpeg'])}"
            f"; one-core rows on CPU {a.core}",
            "outputs: " + ("--replace: each command rewrites the same name every run, replacing its last output"
                           if a.replace else "a fresh name for every run, removed after it outside the timed region")]


def compact(cpus):
    runs, start = [], None
    for i, c in enumerate(cpus):
        if start is None:
            start = c
        if i + 1 == len(cpus) or cpus[i + 1] != c + 1:
            runs.append(f"{start}" if start == c else f"{start}-{c}")
            start = None
    return ",".join(runs)


def med(v):
    return statistics.median(v) if v else None


def spread(v):
    return f"{(max(v) - min(v)) / statistics.median(v) * 100:.0f}%" if v else "-"


def verdict(ratio, target):
    if target is None or ratio is None:
        return ""
    return f"<= {target:g} {'met' if ratio <= target else 'NOT'}"


def partner_line(row, p, first):
    k, o = med(p.kx_t), med(p.t)
    ratio = k / o if k and o else None
    length = f"{row.minutes:g}" if first else ""
    name = row.name if first else ""
    rss = rss_text(row.rss) if first else ""
    beside = p.label + (f" ({p.note})" if p.note else "")
    return (f"| {length} | {name} | {k:.3f} | {spread(p.kx_t)} | {beside} | {o:.3f} | {spread(p.t)} | "
            f"{ratio:.2f} | {verdict(ratio, p.target)} | {rss} |"), ratio, p.target


def pairing_line(row):
    by = {p.label: p for p in row.partners}
    if row.pairing is None or "io" not in by or "ffmpeg" not in by:
        return None, None, None
    r = med(by["ffmpeg"].kx_t) / med(by["io"].kx_t)
    return f"| | | | | pairing: kxpcm beside ffmpeg / beside io | | | {r:.2f} | {verdict(r, row.pairing)} | |", r, \
        row.pairing


def print_rows(rows, repeats, hour_repeats):
    print(f"\nmedians of {repeats} paired runs ({hour_repeats} at an hour); spread (max-min)/median; kxpcm's time "
          "is the median of its runs just after that partner; x = kxpcm / partner")
    print("\n| min | job | kxpcm s | spr | beside | its s | spr | x | target | kxpcm RSS MB |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    met = missed = 0
    for row in rows:
        lines = [partner_line(row, p, i == 0) for i, p in enumerate(row.partners)] + [pairing_line(row)]
        for text, ratio, target in lines:
            if text is None:
                continue
            print(text)
            if target is not None and ratio is not None:
                met, missed = (met + 1, missed) if ratio <= target else (met, missed + 1)
    print_rss_flatness(rows)
    print(f"\ntargets: {met} met, {missed} not met")


def print_rss_flatness(rows):
    by = {}
    for r in rows:
        by.setdefault(r.name, {})[r.minutes] = r.rss
    flat = [(n, m) for n, m in by.items() if 60 in m and len(m) > 1]
    if not flat:
        return
    print("\npeak RSS from 10 minutes (or the longest below an hour) to an hour:")
    for name, m in flat:
        below = max(x for x in m if x < 60)
        print(f"  {name}: {m[below] / 1024:.1f} MB at {below:g} min, {m[60] / 1024:.1f} MB at 60 min "
              f"(x {m[60] / m[below]:.2f})")


def pct(v, q):
    s = sorted(v)
    return s[min(len(s) - 1, int(q * len(s)))]


def rss_text(kib):
    """A child's ru_maxrss counts the launcher's RSS before the exec: a
    value no higher than that says only that the process stayed below."""
    own = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    return f"<= {own / 1024:.0f}" if kib <= own else f"{kib / 1024:.1f}"


def print_startup(ups, repeats):
    print(f"\nstart-up: whole processes, medians of {repeats} interleaved runs, p10-p90 and (max-min) over the median"
          ", peak RSS, and whether the command runs under a 64 MB address-space cap (prlimit --as)")
    print("\n| process | median ms | p10-p90 ms | spr | RSS MB | under 64 MB AS | target |")
    print("|---|---|---|---|---|---|---|")
    for u in ups:
        m = med(u.t)
        cap = "-" if u.capped is None else ("yes" if u.capped else "NO")
        target = f"<= {u.target * 1000:g} ms {'met' if m <= u.target else 'NOT'}" if u.target else ""
        print(f"| {u.name} | {m * 1000:.2f} | {pct(u.t, 0.1) * 1000:.2f}-{pct(u.t, 0.9) * 1000:.2f} | {spread(u.t)} "
              f"| {rss_text(u.rss)} | {cap} | {target} |")
