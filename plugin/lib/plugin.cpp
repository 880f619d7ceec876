/*
 * Implements the instrument as one object that is both audio processor and edit controller. ensure
 * builds a player and its render side at the current sample rate. The player sits under
 * kept_->lock for state, controller and editor calls. The render side sits under render_lock_ for
 * process. State set before any player exists waits in pending_ and seeds the next one. The host
 * name, rate and block size form a line the player reports. The component handler and the
 * piano-edited value live in a host record shared with editor views.
 */
#include "plugin/lib/plugin.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <span>

#include "app/osc/utf8.hpp"
#include "engine/util/numeric.hpp"
#include "plugin/lib/params.hpp"
#include "plugin/lib/streams.hpp"
#include "plugin/lib/utf16.hpp"
#include "plugin/lib/view.hpp"

namespace corvalune::plugin {

using namespace vst3;

namespace {

// setupProcessing refuses rates outside 8000..768000 Hz.
constexpr double kLowestRate = 8000.0;
constexpr double kHighestRate = 768000.0;
// The rate used when ensure runs before setupProcessing has stored a usable one.
constexpr std::uint32_t kRateBeforeSetup = 48000;

struct BusRow {
    int32 type, dir;
    const char* name;
    int32 channels;
};

// One stereo audio output and one 16-channel event input; there is no audio input, so getBusCount
// gives 0 for it.
constexpr std::array<BusRow, 2> kBuses = {{
    {kAudio, kOutput, "Output", 2},
    {kEvent, kInput, "MIDI in", 16},
}};

const BusRow* bus_row(int32 type, int32 dir) {
    for (const BusRow& row : kBuses) {
        if (row.type == type && row.dir == dir) return &row;
    }
    return nullptr;
}

// The first output bus's 32-bit channels: left, right, and any further ones.
struct Outputs {
    float* left = nullptr;
    float* right = nullptr;
    std::span<float*> extra;
};

Outputs outputs_of(ProcessData& data) {
    Outputs out;
    // A 64-bit block or missing outputs give all-null channels, so process renders into scratch
    // and writes nothing.
    if (data.numOutputs <= 0 || data.outputs == nullptr || data.symbolicSampleSize != kSample32) return out;
    AudioBusBuffers& bus = data.outputs[0];
    // Each channel is reported as carrying signal, since process always writes the block.
    bus.silenceFlags = 0;
    if (bus.numChannels < 1 || bus.channelBuffers32 == nullptr) return out;
    out.left = bus.channelBuffers32[0];
    if (bus.numChannels >= 2) out.right = bus.channelBuffers32[1];
    // Channels past the second are only zeroed by process.
    if (bus.numChannels > 2) out.extra = {bus.channelBuffers32 + 2, static_cast<std::size_t>(bus.numChannels - 2)};
    return out;
}

void silence(float* channel, std::size_t n) {
    if (channel != nullptr) std::fill_n(channel, n, 0.0f);
}

// A block's events into the player's queue, each at its offset after the
// samples rendered so far and the scheduling delay; note-on velocities go
// through the player's velocity table there.
class ToPlayer final : public Schedule {
public:
    explicit ToPlayer(live::HostRender& host) : host_(host) {}
    void at(int32 offset, std::uint8_t channel, stream::EventKind event) override {
        // The offset is never negative here: read_host_events has already clamped it.
        host_.event(static_cast<std::uint64_t>(offset), channel, event);
    }

private:
    live::HostRender& host_;
};

}  // namespace

std::uint32_t player_rate(double host_rate) {
    // 44100.4 becomes 44100, and a rate that rounds to 0 gives 48000.
    const auto rate = num::round_saturate<std::uint32_t>(host_rate);
    return rate == 0 ? kRateBeforeSetup : rate;
}

std::string host_info(std::string_view host_name, std::uint32_t rate, std::uint64_t largest_block) {
    // For example "Some Host, 48000 Hz, largest block 512"; an unknown block size leaves the last
    // part off.
    std::string text(host_name.empty() ? "a host that did not give its name" : host_name);
    text += ", " + std::to_string(rate) + " Hz";
    if (largest_block != 0) text += ", largest block " + std::to_string(largest_block);
    return text;
}

Plugin* Plugin::make() { return new Plugin(); }

// Both records are shared pointers, so editor views can hold them too.
Plugin::Plugin() : kept_(std::make_shared<KeptPlayer>()), host_(std::make_shared<Host>()) {}

// --- FUnknown ---------------------------------------------------------------

tresult Plugin::queryInterface(const TUID id, void** obj) {
    if (obj == nullptr) return kInvalidArgument;
    void* face = nullptr;
    if (same_uid(id, FUnknown::iid) || same_uid(id, IPluginBase::iid) || same_uid(id, IComponent::iid)) {
        face = static_cast<IComponent*>(this);
    } else if (same_uid(id, IAudioProcessor::iid)) {
        face = static_cast<IAudioProcessor*>(this);
    } else if (same_uid(id, IProcessContextRequirements::iid)) {
        face = static_cast<IProcessContextRequirements*>(this);
    } else if (same_uid(id, IEditController::iid)) {
        face = static_cast<IEditController*>(this);
    } else if (same_uid(id, IMidiMapping::iid)) {
        face = static_cast<IMidiMapping*>(this);
    }
    *obj = face;
    if (face == nullptr) return kNoInterface;
    addRef();
    return kResultOk;
}

uint32 Plugin::addRef() { return count_.fetch_add(1, std::memory_order_relaxed) + 1; }

uint32 Plugin::release() {
    const uint32 left = count_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    // The shared kept player and host record outlive this object while an
    // editor view still holds them.
    if (left == 0) delete this;
    return left;
}

// --- Life cycle ---------------------------------------------------------------

tresult Plugin::initialize(FUnknown* context) {
    // A missing context, or a host without IHostApplication, still initializes; the name then
    // stays empty and host_info falls back to its own wording.
    if (context == nullptr) return kResultOk;
    void* found = nullptr;
    if (context->queryInterface(IHostApplication::iid.data(), &found) != kResultOk || found == nullptr) {
        return kResultOk;
    }
    // adopt, since the successful queryInterface already added the reference; it is released when
    // app goes out of scope.
    const auto app = Counted<IHostApplication>::adopt(static_cast<IHostApplication*>(found));
    String128 name{};
    if (app->getName(name) == kResultOk) {
        // until_nul is given the array's length, so an unterminated name stops at 128 characters.
        std::string text = utf8(until_nul(name, std::size(name)));
        std::lock_guard lock(host_name_lock_);
        host_name_ = std::move(text);
    }
    return kResultOk;
}

tresult Plugin::terminate() {
    std::unique_ptr<Sound> sound;
    {
        std::lock_guard render(render_lock_);
        sound.swap(sound_);
    }
    // The render side is freed outside the render lock: the audio thread
    // finds it gone at once and renders silence.
    sound.reset();
    {
        std::lock_guard kept(kept_->lock);
        // Dropping the player stops and joins its threads.
        kept_->kept.reset();
    }
    // Swapping an empty handler in leaves the shared record with none, so later views find no
    // handler.
    Counted<IComponentHandler> handler;
    {
        std::lock_guard lock(host_->lock);
        handler.swap(host_->handler);
    }
    // The handler is released here, after the lock: a release is a call
    // into the host.
    return kResultOk;
}

// host_name_lock_ guards only the name; the block size is its own atomic.
std::string Plugin::host_line(std::uint32_t rate) {
    std::lock_guard lock(host_name_lock_);
    return host_info(host_name_, rate, largest_block_.load(std::memory_order_relaxed));
}

Status Plugin::ensure() {
    // The rate is read before the kept lock is taken; ensure is called from setup, activation,
    // get_state and createView.
    const std::uint32_t rate = player_rate(sample_rate_.load(std::memory_order_relaxed));
    std::lock_guard hold(kept_->lock);
    std::optional<Kept>& kept = kept_->kept;
    // A player already running at this rate is kept as it is.
    if (kept && kept->rate == rate) return {};

    std::optional<std::string> text;
    {
        std::lock_guard pending(pending_lock_);
        text.swap(pending_);
    }
    // A rate change carries room and volume over; a waiting text wins.
    if (!text && kept) text = kept->player->piano();
    Result<live::HostedPlayer::Made> made =
        live::HostedPlayer::make(rate, text ? std::optional<std::string_view>(*text) : std::nullopt);
    // On failure the old player and render side stay as they were.
    if (!made) return Error{made.error()};

    made->player->lite().host_info = host_line(rate);
    // told is taken from the new player's own text, as set_state also does.
    const std::uint64_t told = live::told_of(made->player->piano());
    kept.reset();  // the old player's threads are stopped and joined first
    // The stored rate lets the next ensure at the same rate return early.
    kept = Kept{std::move(made->player), told, rate};

    auto sound = std::make_unique<Sound>();
    sound->host = std::move(made->host);
    {
        std::lock_guard render(render_lock_);
        sound.swap(sound_);
    }
    // `sound` now holds the old render side, freed here outside the render
    // lock so that the audio thread never waits for it.
    return {};
}

// --- IComponent -----------------------------------------------------------------

// The controller is this same object; there is no class of its own.
tresult Plugin::getControllerClassId(TUID) { return kNotImplemented; }

// The I/O mode is accepted and not kept.
tresult Plugin::setIoMode(int32) { return kResultOk; }

int32 Plugin::getBusCount(int32 type, int32 dir) { return bus_row(type, dir) != nullptr ? 1 : 0; }

// Both buses exist once each, so index 0 is the only valid one.
tresult Plugin::getBusInfo(int32 type, int32 dir, int32 index, BusInfo* bus) {
    const BusRow* row = bus_row(type, dir);
    if (row == nullptr || index != 0 || bus == nullptr) return kInvalidArgument;
    std::memset(bus, 0, sizeof *bus);
    bus->mediaType = type;
    bus->direction = dir;
    bus->channelCount = row->channels;
    put(utf16(row->name), bus->name);
    bus->busType = kMain;
    bus->flags = BusInfo::kDefaultActive;
    return kResultOk;
}

tresult Plugin::getRoutingInfo(RoutingInfo&, RoutingInfo&) { return kNotImplemented; }

tresult Plugin::activateBus(int32, int32, int32, TBool) { return kResultOk; }

// Deactivation does nothing; activation fails when no player can be built.
tresult Plugin::setActive(TBool state) {
    if (!state) return kResultOk;
    return ensure() ? kResultOk : kResultFalse;
}

tresult Plugin::set_state(IBStream* state) {
    if (state == nullptr) return kResultFalse;
    // The whole stream is read into one text before anything is checked.
    std::optional<std::string> text = read_all(*state);
    if (!text) return kResultFalse;
    // Bytes that are not valid UTF-8 are refused before the parser sees them.
    if (!osc::valid_utf8({reinterpret_cast<const std::uint8_t*>(text->data()), text->size()})) return kResultFalse;
    const Result<live::State> read = live::lite::read_state(*text);
    if (!read) return kResultFalse;

    std::lock_guard hold(kept_->lock);
    // With a player the state is applied now; without one it waits in pending_ for the next
    // ensure.
    if (std::optional<Kept>& kept = kept_->kept) {
        // A new room builds its engine now, on this thread.
        if (!kept->player->apply(*read)) return kResultFalse;
        // The text as the player now writes it, not the bytes received, is
        // the one the editor compares against.
        kept->told = live::told_of(kept->player->piano());
        return kResultOk;
    }
    std::lock_guard pending(pending_lock_);
    pending_ = std::move(text);
    return kResultOk;
}

tresult Plugin::get_state(IBStream* state) {
    if (state == nullptr) return kInvalidArgument;
    // ensure builds a player first, so a query before activation still returns a full text.
    if (!ensure()) return kResultFalse;
    std::string text;
    {
        std::lock_guard hold(kept_->lock);
        // terminate on another thread may have emptied it since.
        if (!kept_->kept) return kResultFalse;
        text = kept_->kept->player->piano();
    }
    return write_all(*state, text) ? kResultOk : kResultFalse;
}

// --- IAudioProcessor ----------------------------------------------------------

tresult Plugin::setBusArrangements(SpeakerArrangement*, int32 n_in, SpeakerArrangement* outputs, int32 n_out) {
    // Only no inputs with one stereo output is accepted; getBusArrangement reports the same.
    const bool stereo_only = n_in == 0 && n_out == 1 && outputs != nullptr && outputs[0] == kSpeakerStereo;
    return stereo_only ? kResultOk : kResultFalse;
}

tresult Plugin::getBusArrangement(int32 dir, int32 index, SpeakerArrangement* arr) {
    if (dir != kOutput || index != 0 || arr == nullptr) return kInvalidArgument;
    *arr = kSpeakerStereo;
    return kResultOk;
}

tresult Plugin::canProcessSampleSize(int32 size) { return size == kSample32 ? kResultOk : kResultFalse; }

uint32 Plugin::getLatencySamples() {
    // The render lock ensures the latency comes from the current render side and not from one
    // being replaced.
    std::lock_guard render(render_lock_);
    if (!sound_) return 0;
    // A latency beyond the 32-bit range is reported as the largest 32-bit value.
    return static_cast<uint32>(std::min<std::uint64_t>(sound_->host->latency(), std::numeric_limits<uint32>::max()));
}

tresult Plugin::setupProcessing(ProcessSetup* setup) {
    if (setup == nullptr) return kInvalidArgument;
    const double rate = setup->sampleRate;
    if (!(rate >= kLowestRate && rate <= kHighestRate)) return kResultFalse;  // NaN fails too
    sample_rate_.store(rate, std::memory_order_relaxed);
    // A negative block size is stored as 0 and then left out of the host line.
    largest_block_.store(static_cast<std::uint64_t>(std::max(setup->maxSamplesPerBlock, 0)), std::memory_order_relaxed);
    // A rate change rebuilds the player; the same rate keeps it and only refreshes its host line
    // below.
    if (!ensure()) return kResultFalse;
    std::lock_guard hold(kept_->lock);
    if (std::optional<Kept>& kept = kept_->kept) kept->player->lite().host_info = host_line(kept->rate);
    return kResultOk;
}

tresult Plugin::setProcessing(TBool) { return kResultOk; }

tresult Plugin::process(ProcessData& data) {
    // A negative sample count is treated as an empty block.
    const auto n = static_cast<std::size_t>(std::max(data.numSamples, 0));
    const Outputs out = outputs_of(data);
    // Extra channels are zeroed before the lock, since they never depend on the render side.
    for (float* channel : out.extra) silence(channel, n);
    // The lock is held for the whole block, so terminate and ensure cannot free the render side
    // mid-render.
    std::lock_guard render(render_lock_);
    if (!sound_) {
        silence(out.left, n);
        silence(out.right, n);
        return kResultOk;
    }
    Sound& sound = *sound_;
    // A host that bounces offline calls as fast as it can: then every note
    // sounds on time however long it takes to build, and a bounce is the same
    // every time.
    sound.host->renderer().real_time(data.processMode != kOffline);
    ToPlayer to(*sound.host);
    // Events are queued before rendering, so each one lands inside the samples this block renders.
    read_host_events(data, static_cast<int32>(n), pedals_, to);
    // The render side's own buffers serve as scratch when the output lacks a channel.
    render_block(out.left, out.right, n, sound.left, sound.right, [&](float* left, float* right, std::size_t count) {
        sound.host->render({left, count}, {right, count});
    });
    return kResultOk;
}

// kInfiniteTail tells the host the sound may ring on indefinitely, so it keeps calling process
// after input stops.
uint32 Plugin::getTailSamples() { return kInfiniteTail; }

// 0 asks the host for no process context fields.
uint32 Plugin::getProcessContextRequirements() { return 0; }

// --- IEditController ----------------------------------------------------------

int32 Plugin::getParameterCount() { return kParameterCount; }

tresult Plugin::getParameterInfo(int32 index, ParameterInfo* info) {
    if (info == nullptr) return kInvalidArgument;
    // describe_parameter rejects negative indexes and any from 6 up.
    return describe_parameter(index, *info) ? kResultOk : kInvalidArgument;
}

tresult Plugin::getParamStringByValue(ParamID id, ParamValue value, String128 text) {
    if (id >= PEDALS.size() || text == nullptr) return kInvalidArgument;
    // Only pedals have text; the host's 128-character field bounds the copy.
    put(utf16(pedal_text(value)), std::span<char16>(text, 128));
    return kResultOk;
}

tresult Plugin::getParamValueByString(ParamID id, char16* text, ParamValue* value) {
    if (id >= PEDALS.size() || text == nullptr || value == nullptr) return kInvalidArgument;
    // npos sets no length bound, so the host's text must end in a nul.
    const std::optional<double> read = pedal_value(until_nul(text, std::u16string_view::npos));
    if (!read) return kInvalidArgument;
    *value = *read;
    return kResultOk;
}

// Plain and normalized values are the same for every parameter.
ParamValue Plugin::normalizedParamToPlain(ParamID, ParamValue value) { return value; }

ParamValue Plugin::plainParamToNormalized(ParamID, ParamValue value) { return value; }

ParamValue Plugin::getParamNormalized(ParamID id) {
    // Returns the value last stored by the host or by process, as it was stored.
    if (id < PEDALS.size()) return pedals_[id].load(std::memory_order_relaxed);
    if (id == kPianoEdited) {
        std::lock_guard lock(host_->lock);
        return host_->piano_edited;
    }
    return 0.0;
}

tresult Plugin::setParamNormalized(ParamID id, ParamValue value) {
    if (id >= static_cast<ParamID>(kParameterCount)) return kInvalidArgument;
    if (id < PEDALS.size()) {
        // These are the same atomics process writes from parameter changes.
        pedals_[id].store(value, std::memory_order_relaxed);
    } else if (id == kPianoEdited) {
        std::lock_guard lock(host_->lock);
        // The piano-edited value is clamped into 0..1 and kept in the host record shared with
        // views.
        host_->piano_edited = num::clamp(value, 0.0, 1.0);
    }
    return kResultOk;
}

tresult Plugin::setComponentHandler(IComponentHandler* handler) {
    // share takes a reference of its own; a null handler clears the record.
    auto taken = Counted<IComponentHandler>::share(handler);
    {
        std::lock_guard lock(host_->lock);
        taken.swap(host_->handler);
    }
    // `taken` now holds the previous handler, released here after the lock.
    return kResultOk;
}

// No editor without a player to show in it.
IPlugView* Plugin::createView(FIDString name) {
    // Only the editor named kEditor is offered.
    if (name == nullptr || std::strcmp(name, kEditor) != 0) return nullptr;
    if (!ensure()) return nullptr;
    // The view shares the kept player and host record, so it can outlive this object.
    return View::make(kept_, host_);
}

// --- IMidiMapping ---------------------------------------------------------------

tresult Plugin::getMidiControllerAssignment(int32 bus, int16, int16 controller, ParamID* id) {
    // A missing out-pointer or an unmapped controller answers kResultFalse.
    if (id == nullptr) return kResultFalse;
    const std::optional<ParamID> parameter = controller_parameter(bus, controller);
    if (!parameter) return kResultFalse;
    *id = *parameter;
    return kResultOk;
}

}  // namespace corvalune::plugin
