#!/usr/bin/env bash
# Renders the four bundled performances with FluidSynth (FluidR3_GM at 48 kHz,
# the open MIDI renderer a Linux user already has) and with the built program
# at each quality, interleaved piece by piece so that a change in the
# machine's load falls on both alike, and prints each quality's speed as a
# ratio of FluidSynth's in the same run (FluidSynth's time over ours, so above
# 1 is faster), per piece and as the geometric mean of the pieces. Times are
# the wall-clock time of each whole program run. Run from the project folder:
#   bench/against_fluidsynth.sh [--install] [--rounds N] [build/release] [extra render options...]
# --install installs the Debian packages fluidsynth and fluid-soundfont-gm
# when they are missing (with sudo when not root); without it, missing
# packages end the script. --rounds N renders everything N times and keeps
# each program's fastest time. Options after the build folder go to every
# render of ours; unless they give --threads, ours run with --threads set to
# the number of processors this script may use (the program's own default is
# 2 workers), so that the ratio is of what the machine can do.
set -euo pipefail
cd "$(dirname "$0")/.."

install=0
rounds=1
while [ $# -gt 0 ]; do
  case $1 in
    --install) install=1; shift ;;
    --rounds) rounds=$2; shift 2 ;;
    *) break ;;
  esac
done
build=${1:-build/release}
shift || true
ours=("$@")
if ! printf '%s\n' "${ours[@]}" | grep -q -- '^--threads'; then ours+=(--threads "$(nproc)"); fi

font=/usr/share/sounds/sf2/FluidR3_GM.sf2
if ! command -v fluidsynth >/dev/null 2>&1 || ! [ -f "$font" ]; then
  if [ "$install" -ne 1 ]; then
    echo "FluidSynth or its General MIDI SoundFont is missing: run with --install to install fluidsynth and fluid-soundfont-gm." >&2
    exit 1
  fi
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends \
    fluidsynth fluid-soundfont-gm
fi
cli="$build/cli/corvaluneplayer-cli"
if ! [ -x "$cli" ]; then
  echo "The program $cli is not built: run ./setup.sh first." >&2
  exit 1
fi

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
qualities=(draft regular final)

# Seconds of wall-clock time the command takes.
seconds() {
  local start end
  start=$(date +%s.%N)
  "$@" >/dev/null 2>&1
  end=$(date +%s.%N)
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }'
}

# best[piece,program]: the fastest time over the rounds.
declare -A best
keep() {
  local key=$1 t=$2
  if [ -z "${best[$key]:-}" ] || awk -v a="$t" -v b="${best[$key]}" 'BEGIN { exit !(a < b) }'; then
    best[$key]=$t
  fi
}

echo "our render options: ${ours[*]}"
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
pieces=(tests/fixtures/midi/music/*.mid)
for ((round = 0; round < rounds; round++)); do
  for midi in "${pieces[@]}"; do
    name=$(basename "$midi" .mid)
    keep "$name,fluidsynth" "$(seconds fluidsynth -ni -q -r 48000 -F "$out/$name.wav" "$font" "$midi")"
    for quality in "${qualities[@]}"; do
      keep "$name,$quality" "$(seconds "$cli" render "$midi" -o "$out/$name.flac" --quality "$quality" "${ours[@]}")"
    done
  done
done
echo "load average after:  $(cut -d' ' -f1-3 /proc/loadavg)"

printf '%-14s %11s' piece fluidsynth
for quality in "${qualities[@]}"; do printf ' %9s %7s' "$quality" ratio; done
printf '\n'
declare -A logsum
for midi in "${pieces[@]}"; do
  name=$(basename "$midi" .mid)
  fs=${best[$name,fluidsynth]}
  printf '%-14s %10ss' "$name" "$fs"
  for quality in "${qualities[@]}"; do
    t=${best[$name,$quality]}
    ratio=$(awk -v f="$fs" -v t="$t" 'BEGIN { printf "%.3f", f / t }')
    logsum[$quality]=$(awk -v s="${logsum[$quality]:-0}" -v r="$ratio" 'BEGIN { printf "%.9f", s + log(r) }')
    printf ' %8ss %6sx' "$t" "$ratio"
  done
  printf '\n'
done
printf '%-26s' "geometric mean"
for quality in "${qualities[@]}"; do
  printf ' %9s %6sx' "" "$(awk -v s="${logsum[$quality]}" -v n="${#pieces[@]}" 'BEGIN { printf "%.3f", exp(s / n) }')"
done
printf '\n'
