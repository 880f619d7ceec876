#!/bin/sh
# Checks the built module as a host's loader sees it: the dynamic symbols it
# defines are the three entry points and nothing else, it is marked never to
# be unloaded, FFTW and the sine and cosine it calls are inside it (bound
# there to the deterministic ones, whatever the host has loaded), and it
# needs no library that only the stand-alone player uses: no sound device or
# MIDI library, no picture decoder, no audio file or video encoder library.
# A host that runs its own JACK or ALSA client would otherwise share those
# libraries' state with a plug-in that never opens a device.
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
needed=$(readelf -d "$module" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p')
refused=$(echo "$needed" | grep -E '^lib(fftw3|av(codec|format|util)|sw(scale|resample)|rtaudio|rtmidi|asound|jack|pulse|turbojpeg|exif|FLAC|sndfile)' || true)
if [ -n "$refused" ]; then
  echo "the module needs libraries it must not:" $refused
  exit 1
fi
echo "the module exports only its three entry points, is never unloaded, carries its own FFT and needs only:" $needed
