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

#include <vector>

#include "bench/passage.hpp"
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
    bench::Passage passage("wq296df7434.mid", 1e9, kPassage, kWarmUp, kRate);
    if (passage.empty()) {
        state.SkipWithError("the performance could not be read");
        return;
    }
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
    std::size_t notes = 0;
    // The song's notes as the host's note events, its pedals as changes of
    // the pedal parameters.
    const auto to_host = [&](std::uint64_t at, const stream::Event& e) {
        const auto offset = static_cast<int32>(at);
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
    };
    const auto block = [&] {
        events.events.clear();
        changes.queues.clear();
        for (ParamQueue& q : pedals) q.points.clear();
        passage.block(kBlock, to_host);
        p->process(out.data);
    };
    while (passage.seconds() < kWarmUp) block();

    notes = 0;
    bench::time_blocks(state, kBlock / kRate, block);
    state.counters["block_us"] = kBlock / kRate * 1e6;
    state.counters["note_ons"] = static_cast<double>(notes);
    p->terminate();
    p->release();
}
BENCHMARK(BM_PluginProcessDensePassage)
    ->Iterations(static_cast<benchmark::IterationCount>(kPassage * kRate / kBlock))
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
