#!/usr/bin/env bash
# Renders the four bundled performances with the built program at each
# quality and prints the real-time factor of each, from the program's own
# verbose summary. Run from the project folder after ./setup.sh:
#   bench/render_fixtures.sh [build/release] [extra render options...]
set -euo pipefail
build=${1:-build/release}
shift || true
cli="$build/cli/corvaluneplayer-cli"
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
printf '%-18s %-8s %s\n' performance quality summary
for quality in draft regular final; do
  for midi in tests/fixtures/midi/music/*.mid; do
    name=$(basename "$midi" .mid)
    summary=$("$cli" render "$midi" -o "$out/$name.flac" --quality "$quality" --verbose "$@" 2>&1 | tail -n 1)
    printf '%-18s %-8s %s\n' "$name" "$quality" "$summary"
  done
done
