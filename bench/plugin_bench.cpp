// The plug-in's real-time path: Plugin::process of stereo blocks at 48 kHz on
// the instance's own player (the Studio room at final quality, as a host gets
// it), playing the densest five seconds of the densest performance of the
// music fixtures (about 115 note-ons). The song's notes arrive as the host's
// note events and its pedals as parameter changes, at their offsets in each
// block; two seconds before the passage play unmeasured so that it starts
// with notes sounding.
// - BM_PluginProcessDensePassage: 512-frame blocks back to back; the mean
//   time of one block, its worst, and the mean as a share of the block's
//   10.7 ms.
// - BM_PluginPacedDensePassage/<frames>: blocks of 128, 256 and 512 frames,
//   each process call made at its block's deadline as a host's audio thread
//   makes it; the late blocks (slower than their period: a dropout), the
//   blocks over half the period, the mean and the worst.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <vector>

#include "bench/passage.hpp"
#include "plugin/lib/plugin.hpp"
#include "plugin/testing/host_objects.hpp"

using namespace corvalune;
using namespace corvalune::testing;

namespace {

constexpr double kRate = 48000;
constexpr double kPassage = 5.0;
constexpr double kWarmUp = 2.0;

// One plug-in instance playing the passage in blocks of a given length.
class PluginRun {
public:
    explicit PluginRun(int block)
        : block_(block), passage_("wq296df7434.mid", 1e9, kPassage, kWarmUp, kRate), out_(2, block) {
        if (passage_.empty()) {
            error_ = "the performance could not be read";
            return;
        }
        plugin_ = plugin::Plugin::make();
        ProcessSetup setup{kRealtime, kSample32, block, kRate};
        if (plugin_->setupProcessing(&setup) != kResultOk || plugin_->setActive(1) != kResultOk) {
            error_ = "the plug-in's player could not be built";
            return;
        }
        out_.data.inputEvents = &events_;
        out_.data.inputParameterChanges = &changes_;
        while (passage_.seconds() < kWarmUp) this->block();
        notes = 0;
    }
    ~PluginRun() {
        if (plugin_ == nullptr) return;
        plugin_->terminate();
        plugin_->release();
    }
    PluginRun(const PluginRun&) = delete;
    PluginRun& operator=(const PluginRun&) = delete;

    const char* error() const { return error_; }

    // The passage's next block: its notes as the host's note events, its
    // pedals as changes of the pedal parameters.
    void block() {
        events_.events.clear();
        changes_.queues.clear();
        for (ParamQueue& q : pedals_) q.points.clear();
        passage_.block(static_cast<std::uint64_t>(block_), [this](std::uint64_t at, const stream::Event& e) {
            const auto offset = static_cast<int32>(at);
            const auto channel = static_cast<int16>(e.channel);
            switch (e.kind.kind) {
                case stream::Kind::NoteOn:
                    events_.events.push_back(EventList::note_on(offset, channel, e.kind.key, e.kind.velocity / 127.0f));
                    ++notes;
                    break;
                case stream::Kind::NoteOff:
                    events_.events.push_back(EventList::note_off(offset, channel, e.kind.key));
                    break;
                case stream::Kind::Sustain:
                case stream::Kind::Sostenuto:
                case stream::Kind::Soft: {
                    ParamQueue& q = pedals_[static_cast<int>(e.kind.kind) - static_cast<int>(stream::Kind::Sustain)];
                    if (q.points.empty()) changes_.queues.push_back(&q);
                    q.points.emplace_back(offset, e.kind.key / 127.0);
                    break;
                }
                default:
                    break;
            }
        });
        plugin_->process(out_.data);
    }

    double block_seconds() const { return block_ / kRate; }
    std::size_t passage_blocks() const { return static_cast<std::size_t>(kPassage * kRate / block_); }

    std::size_t notes = 0;

private:
    int block_;
    bench::Passage passage_;
    plugin::Plugin* plugin_ = nullptr;
    const char* error_ = nullptr;
    Buffers out_;
    EventList events_;
    ParamQueue pedals_[3] = {ParamQueue(0), ParamQueue(1), ParamQueue(2)};
    ParameterChanges changes_;
};

constexpr int kTimedBlock = 512;

void BM_PluginProcessDensePassage(benchmark::State& state) {
    PluginRun run(kTimedBlock);
    if (run.error()) {
        state.SkipWithError(run.error());
        return;
    }
    bench::time_blocks(state, run.block_seconds(), [&] { run.block(); });
    state.counters["block_us"] = run.block_seconds() * 1e6;
    state.counters["note_ons"] = static_cast<double>(run.notes);
}
BENCHMARK(BM_PluginProcessDensePassage)
    ->Iterations(static_cast<benchmark::IterationCount>(kPassage * kRate / kTimedBlock))
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

void BM_PluginPacedDensePassage(benchmark::State& state) {
    PluginRun run(static_cast<int>(state.range(0)));
    if (run.error()) {
        state.SkipWithError(run.error());
        return;
    }
    bench::pace_blocks(state, run.block_seconds(), run.passage_blocks(), [&] { run.block(); });
    state.counters["note_ons"] = static_cast<double>(run.notes);
}
BENCHMARK(BM_PluginPacedDensePassage)->Arg(128)->Arg(256)->Arg(512)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
