#!/bin/sh
# Checks the built module as a host's loader sees it: the dynamic symbols it
# defines are the three entry points and nothing else, it is marked never to
# be unloaded, FFTW and the sine and cosine it calls are inside it (bound
# there to the deterministic ones, whatever the host has loaded), and it
# needs no video encoder library.
set -eu
module=$1
exports=$(nm -D --defined-only "$module" | awk '{print $3}' | sort | tr '\n' ' ')
if [ "$exports" != "GetPluginFactory ModuleEntry ModuleExit " ]; then
  echo "the module exports: $exports"
  exit 1
fi
if ! readelf -d "$module" | grep -q 'NODELETE'; then
  echo "the module is not linked -z nodelete"
  exit 1
fi
outside=$(nm -D --undefined-only "$module" | awk '{print $2}' | grep -E '^((sincos|sin|cos)(@|$)|fftwf?_)' || true)
if [ -n "$outside" ]; then
  echo "the module leaves these to the host process: $outside"
  exit 1
fi
needed=$(readelf -d "$module" | grep NEEDED || true)
if echo "$needed" | grep -qE 'fftw|libav|libswscale'; then
  echo "the module needs libraries it must not: $needed"
  exit 1
fi
echo "the module exports only its three entry points, is never unloaded and carries its own FFT"
