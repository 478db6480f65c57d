#!/usr/bin/env bash
# `make bench-cli`: kxpcm verify --loudness against FFmpeg's ebur128 filter
# on the same stream, SMPTE 302M in MPEG-TS, 8 channels of 24 bits at
# 48 kHz, BENCH_CLI_SECONDS long (default 3600: one hour, about 5 GB).
# Both read the file, measure loudness and true peak and print a summary;
# the table gives wall time, CPU time and peak memory (RSS) of each. The
# stream is made by kxpcm encode in build/bench-cli and removed afterwards
# (BENCH_CLI_KEEP=1 keeps it). A benchmark, not a test: nothing fails on
# the figures.
set -euo pipefail
cd "$(dirname "$0")/.."

KXPCM=${KXPCM:-build/release/tools/kxpcm/kxpcm}
SECONDS_LONG=${BENCH_CLI_SECONDS:-3600}
DIR=build/bench-cli
STREAM=$DIR/bench-8ch-24bit.ts
mkdir -p "$DIR"
command -v ffmpeg >/dev/null || { echo "bench-cli needs ffmpeg (apt-get install ffmpeg)"; exit 1; }
[ -x "$KXPCM" ] || { echo "no $KXPCM: build first (make build)"; exit 1; }

cleanup() { [ "${BENCH_CLI_KEEP:-0}" = 1 ] || rm -f "$STREAM"; }
trap cleanup EXIT

if [ ! -s "$STREAM" ]; then
  echo "Making $SECONDS_LONG s of 8 channels, 24 bits, 48 kHz, SMPTE 302M in MPEG-TS: $STREAM"
  "$KXPCM" encode --tone "$SECONDS_LONG" --channels 8 --bits 24 --fps 25 -o "$STREAM" -q -y
fi
BYTES=$(stat -c %s "$STREAM")

# Runs a command under /usr/bin/time; prints "wall cpu rss_kb".
measure() {
  local log=$DIR/time.log
  /usr/bin/time -f '%e %U %S %M' -o "$log" "$@" >"$DIR/out.log" 2>&1 || { cat "$DIR/out.log"; exit 1; }
  awk '{ printf "%s %.2f %s\n", $1, $2 + $3, $4 }' "$log"
}

# The page cache warmed for both.
cat "$STREAM" >/dev/null
read -r k_wall k_cpu k_rss < <(measure "$KXPCM" verify "$STREAM" --loudness -q)
k_out=$(grep -m1 "integrated loudness" "$DIR/out.log" || true)
read -r f_wall f_cpu f_rss < <(measure ffmpeg -nostdin -hide_banner -nostats -i "$STREAM" -af ebur128=peak=true -f null -)
f_out=$(sed -n '/Summary:/,$p' "$DIR/out.log" | grep -m1 " I:" | sed 's/^ *//' || true)
read -r l_wall l_cpu l_rss < <(measure "$KXPCM" verify "$STREAM" --loudness --layout 7.1 -q)
l_out=$(grep -m1 "integrated loudness" "$DIR/out.log" || true)
read -r v_wall v_cpu v_rss < <(measure "$KXPCM" verify "$STREAM" -q)

printf '\n%s s of audio, %s bytes, %s threads available\n\n' "$SECONDS_LONG" "$BYTES" "$(nproc)"
printf '%-56s %9s %9s %9s %8s\n' "run" "wall s" "cpu s" "x real" "RSS MB"
row() { printf '%-56s %9.2f %9.2f %9.0f %8.1f\n' "$1" "$2" "$3" "$(echo "$SECONDS_LONG / $2" | bc -l)" "$(echo "$4 / 1024" | bc -l)"; }
row "kxpcm verify --loudness" "$k_wall" "$k_cpu" "$k_rss"
row "kxpcm verify --loudness --layout 7.1 (one programme)" "$l_wall" "$l_cpu" "$l_rss"
row "ffmpeg -af ebur128=peak=true -f null -" "$f_wall" "$f_cpu" "$f_rss"
row "kxpcm verify (format checks alone)" "$v_wall" "$v_cpu" "$v_rss"
printf '\nkxpcm, channels 1 and 2: %s\nkxpcm, 7.1: %s\nffmpeg, all 8 channels: %s\n' "$k_out" "$l_out" "$f_out"
