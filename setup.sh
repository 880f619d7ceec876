#!/usr/bin/env bash
# Sets up a Debian 12 machine for Corvalune, builds it and optionally runs the tests.
#   ./setup.sh          install missing packages, configure and build (release)
#   ./setup.sh test     the same, then build the sanitizer configuration and run
#                       the test suite under both; with clang installed, also
#                       build the fuzz targets and run each over its seeds
set -euo pipefail
cd "$(dirname "$0")"

packages=(
  build-essential cmake ninja-build pkg-config git
  libgtest-dev libgmock-dev libbenchmark-dev
  nlohmann-json3-dev libfftw3-dev libtbb-dev
  libflac-dev libsndfile1-dev libicu-dev libcli11-dev
  libavcodec-dev libavformat-dev libavutil-dev libx264-164
  libpng-dev libturbojpeg0-dev libexif-dev libfreetype-dev fonts-dejavu-core
  python3 python3-numpy python3-scipy
  libx11-dev libxtst-dev xvfb xclip libgl1-mesa-dri
  # sound devices: shared output, the exclusive hw: stream and its mixer,
  # MIDI input; the tests play through a JACK server on the dummy back end
  librtaudio-dev librtmidi-dev libasound2-dev libjack-jackd2-dev jackd2
  # the player window: Dear ImGui, OpenGL through libepoxy, Open Sans
  libimgui-dev libstb-dev libepoxy-dev libgl-dev libglfw3-dev fonts-open-sans
  # started by the desktop utilities: dialogs, opening, the file manager call
  zenity xdg-utils libglib2.0-bin
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

jobs=$(nproc)

configure_and_build() {
  local dir=$1 type=$2
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="$type" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

configure_and_build build/release Release

if [ "${1:-}" = "test" ]; then
  configure_and_build build/asan Asan
  status=0
  echo "== tests (release)"
  ctest --test-dir build/release -j "$jobs" --output-on-failure || status=1
  # The same bits must come out on machines without AVX2 or FMA: run the
  # tests whose results can depend on the processor (labelled "processor":
  # the engine's, and those that pin or compare whole renders) again with our
  # vector kernels off and the C library's FMA variants hidden, so golden
  # results pinned on this machine are checked on the plain path too.
  echo "== tests (release, plain kernels, no FMA in the C library)"
  GLIBC_TUNABLES=glibc.cpu.hwcaps=-AVX2_Usable,-FMA_Usable,-AVX2,-FMA CORVALUNE_PLAIN=1 \
    ctest --test-dir build/release -j "$jobs" -L processor --output-on-failure || status=1
  echo "== tests (address and undefined-behaviour sanitizers)"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    ctest --test-dir build/asan -j "$jobs" --output-on-failure || status=1
  # The live player's threaded pieces (ring and channel, key display,
  # statistics, renderer queues, player, transport, dropping a player on a
  # JACK server) under the thread sanitizer: only their test programs are
  # built and run.
  echo "== tests (thread sanitizer, live player)"
  tsan_tests=(live_ring_test live_keys_test live_shared_test live_renderer_test live_player_test live_transport_test
    live_drop_test)
  if cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Tsan >/dev/null &&
    cmake --build build/tsan -j "$jobs" --target "${tsan_tests[@]}"; then
    for t in "${tsan_tests[@]}"; do
      TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 CORVALUNE_NO_RT=1 "build/tsan/app/live/$t" \
        --gtest_brief=1 || { echo "$t failed under the thread sanitizer"; status=1; }
    done
  else
    status=1
  fi
  # The fuzz targets build only with clang (libFuzzer is clang's). When clang
  # is here, build them all and run each briefly: the MIDI and table targets
  # once over their seed files, the others for a few thousand inputs of a
  # fixed seed. So they cannot stop building, or crash at once, unseen: every
  # *_fuzz.cpp in the tree must have built, as part of corvalune_fuzzers, into
  # the program of its name in the same folder under build/fuzz (a program
  # left from an earlier build does not count).
  if command -v clang++ >/dev/null 2>&1; then
    echo "== fuzz targets (clang)"
    if CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja >/dev/null &&
      cmake --build build/fuzz -j "$jobs" --target corvalune_fuzzers; then
      members=$(cd build/fuzz && ninja -t query corvalune_fuzzers | awk '{ print $1 }')
      while IFS= read -r source; do
        program=$(dirname "$source")/$(basename "$source" .cpp)
        fuzzer=build/fuzz/$program
        if ! [ -x "$fuzzer" ] || ! grep -qxF "$program" <<<"$members"; then
          echo "The fuzz target $source was not built into $fuzzer: its folder's CMakeLists.txt must build it as part of corvalune_fuzzers."
          status=1
          continue
        fi
        case $program in
          */midi_fuzz) inputs=(tests/fixtures/midi/edge/*.mid tests/fixtures/midi/music/*.mid) ;;
          engine/fuzz/*) inputs=(engine/params/data/*.json) ;;
          *) inputs=(-seed=1 -runs=5000) ;;
        esac
        if "$fuzzer" -artifact_prefix=build/fuzz/ "${inputs[@]}" >build/fuzz/brief.log 2>&1; then
          echo "$fuzzer passed"
        else
          cat build/fuzz/brief.log
          echo "$fuzzer failed"
          status=1
        fi
      done < <(find . \( -path ./build -o -path './build-*' -o -name '.?*' \) -prune -o -name '*_fuzz.cpp' -print |
        sed 's|^\./||' | sort)
    else
      status=1
    fi
  else
    echo "== fuzz targets skipped: clang++ is not installed"
  fi
  exit $status
fi
