// The player window's per-frame cost and its font atlas: one frame pass of the
// controller in a headless context (the window asks for 30 of them a second
// at most), the main panel alone, under the help and under the About box with
// its credits, and a rebuild of the atlas at each scale, with its size.
#include <benchmark/benchmark.h>

#include "app/window/gui.hpp"
#include "app/window/headless.hpp"
#include "app/window/lite.hpp"
#include "app/window/state.hpp"

using namespace corvalune;

// Arg: 0 the main panel alone, 1 under the help, 2 under the About box with
// its credits shown.
static void BM_WindowFrame(benchmark::State& state) {
    auto made = live::Lite::make(48000);
    if (!made) {
        state.SkipWithError(made.error().c_str());
        return;
    }
    live::Lite& lite = **made;
    gui::Headless window;
    const auto over = [&]() -> std::optional<live::Over> {
        switch (state.range(0)) {
            case 1:
                return live::Help{};
            case 2:
                return live::About{false, true};
            default:
                return std::nullopt;
        }
    }();
    for (auto _ : state) {
        lite.overlay = over;
        window.pass({}, [&](const gui::FrameKeys& keys) { lite.frame(window.context(), keys); });
    }
}
BENCHMARK(BM_WindowFrame)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

static void BM_FontAtlas(benchmark::State& state) {
    gui::Headless window;
    const float scale = static_cast<float>(state.range(0));
    float next = scale;
    for (auto _ : state) {
        // Alternate with a nearby scale so that every round rebuilds.
        next = next == scale ? scale + 0.01f : scale;
        gui::set_pixels_per_point(window.context(), next);
        benchmark::DoNotOptimize(gui::begin_frame(window.context()));
    }
    const gui::Current current(window.context());
    const ImFontAtlas& atlas = *ImGui::GetIO().Fonts;
    state.counters["atlas_width"] = atlas.TexWidth;
    state.counters["atlas_height"] = atlas.TexHeight;
}
BENCHMARK(BM_FontAtlas)->Arg(1)->Arg(2)->Arg(3)->Unit(benchmark::kMillisecond);

static void BM_StateText(benchmark::State& state) {
    float volume = -36.0f;
    for (auto _ : state) {
        volume = volume >= 14.0f ? -36.0f : volume + 0.37f;
        const std::string text = live::state_text({2, volume});
        benchmark::DoNotOptimize(live::lite::read_state(text));
        benchmark::DoNotOptimize(live::told_of(text));
    }
}
BENCHMARK(BM_StateText);
