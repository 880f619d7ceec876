#!/bin/sh
# Checks the built module as a host's loader sees it: the dynamic symbols it
# defines are the three entry points and nothing else, and it is marked never
# to be unloaded.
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
echo "the module exports only its three entry points and is never unloaded"
