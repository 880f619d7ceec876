// The editor as a host sees it: the built bundle loaded with dlopen, an
// instance set up, its view attached to the host's window on a virtual X
// display with the host's run loop; input injected with XTest, pixels read
// back with XGetImage.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "app/desktop/tests/virtual_display.hpp"
#include "plugin/testing/host_objects.hpp"
#include "plugin/vst3/controller.hpp"
#include "plugin/vst3/factory.hpp"
#include "plugin/vst3/processor.hpp"
#include "plugin/vst3/view.hpp"
#include "plugin/testing/x11_host.hpp"

#include <X11/keysym.h>

using namespace corvalune::vst3;
using namespace corvalune::testing;
using namespace std::chrono_literals;

// Mesa keeps a few blocks to the end that the leak checker can neither name
// nor suppress: what is allocated while GL lives is left out of the check.

namespace {

const Uid kClass = make_uid(0xCCB497C9, 0x666F4101, 0xB8B162F5, 0x85D8DA7C);

// The window's colours where the tests look.
constexpr std::uint32_t kHeader = 0x1E222C;
constexpr std::uint32_t kPanel = 0x101216;
constexpr std::uint32_t kLit = 0xC33200;
constexpr std::uint32_t kWhiteKey = 0xE8E8E8;

template <typename T>
T* query(FUnknown* object) {
    void* face = nullptr;
    if (object->queryInterface(T::iid.data(), &face) != kResultOk) return nullptr;
    return static_cast<T*>(face);
}

std::string state_of(IComponent* component) {
    MemoryStream out;
    EXPECT_EQ(component->getState(&out), kResultOk);
    return out.written;
}

class Vst3Editor : public VirtualDisplay {
protected:
    std::string screen() const override { return "1400x600x24"; }

    void SetUp() override {
        VirtualDisplay::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        hide_leaks();
        module_ = dlopen(CORVALUNE_VST3_MODULE, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(module_, nullptr) << dlerror();
        auto entry = reinterpret_cast<bool (*)(void*)>(dlsym(module_, "ModuleEntry"));
        auto factory_of = reinterpret_cast<IPluginFactory* (*)()>(dlsym(module_, "GetPluginFactory"));
        ASSERT_TRUE(entry && factory_of);
        ASSERT_TRUE(entry(nullptr));
        factory_ = factory_of();
        void* obj = nullptr;
        ASSERT_EQ(factory_->createInstance(kClass.data(), IComponent::iid.data(), &obj), kResultOk);
        component_ = static_cast<IComponent*>(obj);
        processor_ = query<IAudioProcessor>(component_);
        controller_ = query<IEditController>(component_);
        ASSERT_TRUE(processor_ && controller_);
        ASSERT_EQ(component_->initialize(&app_), kResultOk);
        ProcessSetup setup{kRealtime, kSample32, 512, 48000.0};
        ASSERT_EQ(processor_->setupProcessing(&setup), kResultOk);
        ASSERT_EQ(controller_->setComponentHandler(&handler_), kResultOk);
        host_window_ = std::make_unique<HostWindow>(1300, 400);
        ASSERT_TRUE(host_window_->open());
    }

    void TearDown() override {
        if (view_ != nullptr) {
            EXPECT_EQ(view_->release(), 0u);
        }
        if (component_ != nullptr) {
            EXPECT_EQ(component_->terminate(), kResultOk);
            controller_->release();
            processor_->release();
            EXPECT_EQ(component_->release(), 0u);
        }
        if (factory_ != nullptr) factory_->release();
        if (module_ != nullptr) {
            reinterpret_cast<bool (*)()>(dlsym(module_, "ModuleExit"))();
            dlclose(module_);
        }
        host_window_.reset();
        EXPECT_EQ(handler_.refs, 1);
        EXPECT_EQ(frame_.refs, 1);
        EXPECT_EQ(loop_.refs, 1);
        VirtualDisplay::TearDown();
    }

    // The editor made, framed, attached, and its first frames painted.
    void open_editor() {
        view_ = controller_->createView(kEditor);
        ASSERT_NE(view_, nullptr);
        ASSERT_EQ(view_->setFrame(&frame_), kResultOk);
        ASSERT_EQ(view_->attached(host_window_->parent(), kPlatformTypeX11EmbedWindowID), kResultOk);
        // Painted at the zoom that fits the window (0.75 pixels per point):
        // the header band is the top 33 rows.
        ASSERT_TRUE(loop_.pump_until([&] {
            return host_window_->pixel(600, 5) == kHeader && host_window_->pixel(600, 40) == kPanel;
        })) << std::hex << host_window_->pixel(600, 5) << " " << host_window_->pixel(600, 40);
    }

    // Whether the status line shows text: yellow pixels where it begins.
    bool status_shown() const {
        for (int y = 208; y < 222; ++y) {
            for (int x = 9; x < 40; ++x) {
                const std::uint32_t p = host_window_->pixel(x, y);
                if (((p >> 16) & 0xFF) > 150 && ((p >> 8) & 0xFF) > 120 && (p & 0xFF) < 90) return true;
            }
        }
        return false;
    }

    bool shows(int x, int y, std::uint32_t colour) {
        return loop_.pump_until([&] { return host_window_->pixel(x, y) == colour; });
    }

    // One host block of 512 frames with the given note events.
    void process(std::vector<Event> events = {}) {
        std::vector<float> left(512), right(512);
        float* channels[] = {left.data(), right.data()};
        AudioBusBuffers bus{};
        bus.numChannels = 2;
        bus.channelBuffers32 = channels;
        EventList list;
        list.events = std::move(events);
        ProcessData data{};
        data.processMode = kRealtime;
        data.symbolicSampleSize = kSample32;
        data.numSamples = 512;
        data.numOutputs = 1;
        data.outputs = &bus;
        data.inputEvents = &list;
        ASSERT_EQ(processor_->process(data), kResultOk);
    }

    void* module_ = nullptr;
    IPluginFactory* factory_ = nullptr;
    IComponent* component_ = nullptr;
    IAudioProcessor* processor_ = nullptr;
    IEditController* controller_ = nullptr;
    IPlugView* view_ = nullptr;
    HostApplication app_{u"Test Host"};
    SpyHandler handler_;
    RunLoop loop_;
    PlugFrame frame_{&loop_};
    std::unique_ptr<HostWindow> host_window_;
};

TEST_F(Vst3Editor, TheEditorShowsThePlayerWindowInTheHostsWindow) {
    EXPECT_EQ(controller_->createView("Editor"), nullptr);
    EXPECT_EQ(controller_->createView(nullptr), nullptr);
    open_editor();
    ASSERT_EQ(host_window_->children().size(), 1u);
    EXPECT_EQ(host_window_->pixel(600, 5), kHeader);
    EXPECT_EQ(host_window_->pixel(600, 30), kHeader);
    EXPECT_EQ(host_window_->pixel(600, 40), kPanel);
    // The size constraint through the host's table of the view.
    ViewRect r{0, 0, 500, 0};
    ASSERT_EQ(view_->checkSizeConstraint(&r), kResultOk);
    EXPECT_EQ(r.right, 640);
    EXPECT_EQ(r.bottom, 123);
    EXPECT_TRUE(handler_.calls.empty());
}

TEST_F(Vst3Editor, ChoosingARoomIsSavedAndToldToTheHost) {
    open_editor();
    // The room picker's face (x0+12..x0+192, y0+72..y0+98 points at 0.75
    // pixels per point), then, once its list has opened below it, the
    // list's second entry.
    const std::uint32_t before = host_window_->pixel(30, 91);
    host_window_->click(70, 64);
    ASSERT_TRUE(loop_.pump_until([&] { return host_window_->pixel(30, 91) != before; }));
    host_window_->click(30, 91);
    EXPECT_TRUE(loop_.pump_until([&] { return state_of(component_).find("room=Dry\n") != std::string::npos; }))
        << state_of(component_);
    EXPECT_TRUE(loop_.pump_until([&] { return handler_.calls.size() >= 4; }));
    EXPECT_EQ(handler_.calls, (std::vector<std::string>{"dirty", "begin 5", "perform 5 1.000000", "end 5"}));
    EXPECT_EQ(controller_->getParamNormalized(5), 1.0);
    // The room's engine is built on a worker of the player's; the status
    // line (yellow text at x0+12, y0+286 points) tells when it is in. The
    // build takes a minute on two busy cores under the address checker: the
    // test waits for the line itself, and the limit is only a hang guard.
    EXPECT_TRUE(loop_.pump_until([&] { return status_shown(); }, std::chrono::minutes(5)));
}

TEST_F(Vst3Editor, AStateFromTheHostIsNotToldBack) {
    open_editor();
    MemoryStream saved("Corvalune Player\nroom=Dry\nvolume=-3\n");
    ASSERT_EQ(component_->setState(&saved), kResultOk);
    loop_.pump(300ms);
    EXPECT_TRUE(handler_.calls.empty());
    // A change made in the editor afterwards is the only one told: had the
    // host's state been told back, parameter 5 would have flipped twice.
    host_window_->click(600, 150);
    host_window_->key(XK_KP_Add);
    EXPECT_TRUE(loop_.pump_until([&] { return handler_.calls.size() >= 4; }));
    loop_.pump(100ms);
    EXPECT_EQ(handler_.calls, (std::vector<std::string>{"dirty", "begin 5", "perform 5 1.000000", "end 5"}));
    EXPECT_EQ(state_of(component_), "Corvalune Player\nroom=Dry\nvolume=-2\n");
}

TEST_F(Vst3Editor, AKeyLightsAfterANoteOn) {
    open_editor();
    // Middle C, white key 23: its lower half at (670, 250) points.
    EXPECT_EQ(host_window_->pixel(502, 187), kWhiteKey);
    process({EventList::note_on(0, 0, 60, 0.8f)});
    for (int block = 0; block < 4; ++block) process();
    EXPECT_TRUE(shows(502, 187, kLit)) << std::hex << host_window_->pixel(502, 187);
}

TEST_F(Vst3Editor, RemovedThenAttachedPaintsAgainAndReleaseDestroysTheWindow) {
    open_editor();
    ASSERT_EQ(view_->removed(), kResultOk);
    EXPECT_TRUE(host_window_->children().empty());
    EXPECT_TRUE(loop_.timers.empty());
    ASSERT_EQ(view_->attached(host_window_->parent(), kPlatformTypeX11EmbedWindowID), kResultOk);
    EXPECT_TRUE(shows(600, 5, kHeader)) << std::hex << host_window_->pixel(600, 5);
    EXPECT_EQ(view_->release(), 0u);
    view_ = nullptr;
    EXPECT_TRUE(host_window_->children().empty());
    EXPECT_TRUE(loop_.timers.empty());
    EXPECT_TRUE(loop_.handlers.empty());
}

}  // namespace
