#pragma once
// The one object behind every instance of the instrument: to the host it is
// at once the component, the audio processor, the edit controller and the
// MIDI mapping.
//
// Three locks, always taken in this order when nested: the kept player's,
// then the pending state text's, then the render lock. The audio thread
// takes only the render lock, so it never waits while a player is built. The
// host-name lock is taken alone or inside the kept player's; the host
// record's lock is taken briefly and never around a call to the host.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/live/host_render.hpp"
#include "app/window/hosted.hpp"
#include "engine/util/result.hpp"
#include "plugin/lib/counted.hpp"
#include "plugin/lib/events.hpp"
#include "plugin/vst3/controller.hpp"
#include "plugin/vst3/processor.hpp"

namespace corvalune::plugin {

// The rate a player is built for: the host's rate rounded, 48000 before the
// host has given one.
std::uint32_t player_rate(double host_rate);

// What the About box says of the host the player runs inside.
std::string host_info(std::string_view host_name, std::uint32_t rate, std::uint64_t largest_block);

// The host's component handler and the value of parameter 5, shared by the
// plug-in and its editor views.
struct Host {
    std::mutex lock;
    Counted<vst3::IComponentHandler> handler;
    double piano_edited = 0.0;
};

// The player an instance keeps, with the fingerprint (live::told_of) of the
// state text last seen and the rate it was built for.
struct Kept {
    std::unique_ptr<live::HostedPlayer> player;
    std::uint64_t told = 0;
    std::uint32_t rate = 0;
};

// The kept player, shared by the plug-in and its editor views: empty until
// the first setupProcessing, setActive, getState or createView, and again
// after terminate.
struct KeptPlayer {
    std::mutex lock;
    std::optional<Kept> kept;  // under lock
};

// What the audio thread renders with: the player's host side and the two
// scratch channels of a block written to fewer than two outputs.
struct Sound {
    std::unique_ptr<live::HostRender> host;
    std::array<float, kScratch> left{};
    std::array<float, kScratch> right{};
};

// The component's and the controller's state calls share their signatures
// but not their meaning; each face answers its own here.
template <typename Self>
class ComponentFace : public vst3::IComponent {
public:
    vst3::tresult setState(vst3::IBStream* state) final { return static_cast<Self*>(this)->set_state(state); }
    vst3::tresult getState(vst3::IBStream* state) final { return static_cast<Self*>(this)->get_state(state); }

protected:
    ~ComponentFace() = default;
};

// The controller keeps no state of its own: the component's is the whole.
class ControllerFace : public vst3::IEditController {
public:
    vst3::tresult setComponentState(vst3::IBStream*) final { return vst3::kResultOk; }
    vst3::tresult setState(vst3::IBStream*) final { return vst3::kResultOk; }
    vst3::tresult getState(vst3::IBStream*) final { return vst3::kResultOk; }

protected:
    ~ControllerFace() = default;
};

class Plugin final : public ComponentFace<Plugin>,
                     public vst3::IAudioProcessor,
                     public vst3::IProcessContextRequirements,
                     public ControllerFace,
                     public vst3::IMidiMapping {
public:
    // A new instance with one reference, which the caller owns.
    static Plugin* make();

    // FUnknown, the same on all five faces.
    vst3::tresult queryInterface(const vst3::TUID id, void** obj) override;
    vst3::uint32 addRef() override;
    vst3::uint32 release() override;

    // IPluginBase, for the component and the controller alike.
    vst3::tresult initialize(vst3::FUnknown* context) override;
    vst3::tresult terminate() override;

    // IComponent.
    vst3::tresult getControllerClassId(vst3::TUID class_id) override;
    vst3::tresult setIoMode(vst3::int32 mode) override;
    vst3::int32 getBusCount(vst3::int32 type, vst3::int32 dir) override;
    vst3::tresult getBusInfo(vst3::int32 type, vst3::int32 dir, vst3::int32 index, vst3::BusInfo* bus) override;
    vst3::tresult getRoutingInfo(vst3::RoutingInfo& in, vst3::RoutingInfo& out) override;
    vst3::tresult activateBus(vst3::int32 type, vst3::int32 dir, vst3::int32 index, vst3::TBool state) override;
    vst3::tresult setActive(vst3::TBool state) override;
    vst3::tresult set_state(vst3::IBStream* state);
    vst3::tresult get_state(vst3::IBStream* state);

    // IAudioProcessor.
    vst3::tresult setBusArrangements(vst3::SpeakerArrangement* inputs, vst3::int32 n_in,
                                     vst3::SpeakerArrangement* outputs, vst3::int32 n_out) override;
    vst3::tresult getBusArrangement(vst3::int32 dir, vst3::int32 index, vst3::SpeakerArrangement* arr) override;
    vst3::tresult canProcessSampleSize(vst3::int32 size) override;
    vst3::uint32 getLatencySamples() override;
    vst3::tresult setupProcessing(vst3::ProcessSetup* setup) override;
    vst3::tresult setProcessing(vst3::TBool state) override;
    vst3::tresult process(vst3::ProcessData& data) override;
    vst3::uint32 getTailSamples() override;

    // IProcessContextRequirements.
    vst3::uint32 getProcessContextRequirements() override;

    // IEditController.
    vst3::int32 getParameterCount() override;
    vst3::tresult getParameterInfo(vst3::int32 index, vst3::ParameterInfo* info) override;
    vst3::tresult getParamStringByValue(vst3::ParamID id, vst3::ParamValue value, vst3::String128 text) override;
    vst3::tresult getParamValueByString(vst3::ParamID id, vst3::char16* text, vst3::ParamValue* value) override;
    vst3::ParamValue normalizedParamToPlain(vst3::ParamID id, vst3::ParamValue value) override;
    vst3::ParamValue plainParamToNormalized(vst3::ParamID id, vst3::ParamValue value) override;
    vst3::ParamValue getParamNormalized(vst3::ParamID id) override;
    vst3::tresult setParamNormalized(vst3::ParamID id, vst3::ParamValue value) override;
    vst3::tresult setComponentHandler(vst3::IComponentHandler* handler) override;
    vst3::IPlugView* createView(vst3::FIDString name) override;

    // IMidiMapping.
    vst3::tresult getMidiControllerAssignment(vst3::int32 bus, vst3::int16 channel, vst3::int16 controller,
                                              vst3::ParamID* id) override;

    // Builds the player for the current rate unless one for that rate exists:
    // from a pending state text, else the kept player's own (a rate change
    // keeps room and volume), else the defaults.
    Status ensure();

    // The kept player and the host record, which editor views share.
    const std::shared_ptr<KeptPlayer>& kept_player() const { return kept_; }
    const std::shared_ptr<Host>& host_record() const { return host_; }

private:
    // The About box's host line for a player at `rate`.
    std::string host_line(std::uint32_t rate);

    Plugin();
    ~Plugin() = default;

    std::atomic<vst3::uint32> count_{1};

    std::mutex pending_lock_;
    std::optional<std::string> pending_;  // a state text waiting for a player

    std::mutex host_name_lock_;
    std::string host_name_;

    // The render lock, around the render side; without one every block is
    // silence.
    std::mutex render_lock_;
    std::unique_ptr<Sound> sound_;

    std::atomic<double> sample_rate_{0.0};
    std::atomic<std::uint64_t> largest_block_{0};
    PedalValues pedals_{};

    std::shared_ptr<KeptPlayer> kept_;
    std::shared_ptr<Host> host_;
};

}  // namespace corvalune::plugin
