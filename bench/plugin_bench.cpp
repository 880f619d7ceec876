// The plug-in's real-time path: Plugin::process of 512-frame stereo blocks at
// 48 kHz (10.7 ms of sound each) on the instance's own player (the Studio
// room at final quality, as a host gets it), playing the densest five seconds
// of the densest performance of the music fixtures (about 115 note-ons). The
// song's notes arrive as the host's note events and its pedals as parameter
// changes, at their offsets in each block; two seconds before the passage
// play unmeasured so that it starts with notes sounding. Reported: the mean
// time of one block, its worst, and the mean as a share of the block's
// 10.7 ms.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "engine/stream/tests/layer_pianos.hpp"
#include "plugin/lib/plugin.hpp"
#include "plugin/testing/host_objects.hpp"

using namespace corvalune;
using namespace corvalune::testing;

namespace {

constexpr double kRate = 48000;
constexpr int kBlock = 512;
constexpr double kPassage = 5.0;
constexpr double kWarmUp = 2.0;

void BM_PluginProcessDensePassage(benchmark::State& state) {
    const std::vector<stream::Event> song = stream::pianos::opening("wq296df7434.mid", 1e9);
    if (song.empty()) {
        state.SkipWithError("the performance could not be read");
        return;
    }
    const double from = std::max(stream::pianos::densest(song, kPassage) - kWarmUp, 0.0);
    plugin::Plugin* p = plugin::Plugin::make();
    ProcessSetup setup{kRealtime, kSample32, kBlock, kRate};
    if (p->setupProcessing(&setup) != kResultOk || p->setActive(1) != kResultOk) {
        state.SkipWithError("the plug-in's player could not be built");
        p->release();
        return;
    }

    Buffers out(2, kBlock);
    EventList events;
    ParamQueue pedals[3] = {ParamQueue(0), ParamQueue(1), ParamQueue(2)};
    ParameterChanges changes;
    out.data.inputEvents = &events;
    out.data.inputParameterChanges = &changes;

    std::size_t next = static_cast<std::size_t>(
        std::lower_bound(song.begin(), song.end(), from, [](const stream::Event& e, double t) { return e.time < t; }) -
        song.begin());
    std::uint64_t frame = 0;
    std::size_t notes = 0;
    const auto block = [&] {
        const std::uint64_t end = frame + kBlock;
        events.events.clear();
        changes.queues.clear();
        for (ParamQueue& q : pedals) q.points.clear();
        for (; next < song.size(); ++next) {
            const stream::Event& e = song[next];
            const auto at = static_cast<std::uint64_t>((e.time - from) * kRate);
            if (at >= end) break;
            const auto offset = static_cast<int32>(at - std::min(at, frame));
            const auto channel = static_cast<int16>(e.channel);
            switch (e.kind.kind) {
                case stream::Kind::NoteOn:
                    events.events.push_back(EventList::note_on(offset, channel, e.kind.key, e.kind.velocity / 127.0f));
                    ++notes;
                    break;
                case stream::Kind::NoteOff:
                    events.events.push_back(EventList::note_off(offset, channel, e.kind.key));
                    break;
                case stream::Kind::Sustain:
                case stream::Kind::Sostenuto:
                case stream::Kind::Soft: {
                    ParamQueue& q = pedals[static_cast<int>(e.kind.kind) - static_cast<int>(stream::Kind::Sustain)];
                    if (q.points.empty()) changes.queues.push_back(&q);
                    q.points.emplace_back(offset, e.kind.key / 127.0);
                    break;
                }
                default:
                    break;
            }
        }
        p->process(out.data);
        frame = end;
    };
    while (static_cast<double>(frame) < kWarmUp * kRate) block();

    notes = 0;
    double worst = 0.0, sum = 0.0;
    std::size_t blocks = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        block();
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.SetIterationTime(s);
        worst = std::max(worst, s);
        sum += s;
        ++blocks;
    }
    state.counters["block_us"] = kBlock / kRate * 1e6;
    state.counters["worst_us"] = worst * 1e6;
    state.counters["share_of_block"] = sum / static_cast<double>(blocks) / (kBlock / kRate);
    state.counters["note_ons"] = static_cast<double>(notes);
    p->terminate();
    p->release();
}
BENCHMARK(BM_PluginProcessDensePassage)
    ->Iterations(static_cast<benchmark::IterationCount>(kPassage * kRate / kBlock))
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
