#pragma once
// The host's side of the VST 3 boundary, as the plug-in's tests play it:
// streams, event lists, parameter changes, the host application and a
// component handler. Each lives on the test's stack and counts the
// references the plug-in takes and gives back, so a test can check that
// every one is returned.
#include <algorithm>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "plugin/vst3/controller.hpp"
#include "plugin/vst3/processor.hpp"

namespace corvalune::testing {

using namespace corvalune::vst3;

// FUnknown for an object the test owns: queryInterface answers the
// interface's own id and FUnknown's, and references are only counted.
template <typename Interface>
class Hosted : public Interface {
public:
    tresult queryInterface(const TUID id, void** obj) override {
        if (same_uid(id, FUnknown::iid) || same_uid(id, Interface::iid)) {
            ++refs;
            *obj = static_cast<Interface*>(this);
            return kResultOk;
        }
        *obj = nullptr;
        return kNoInterface;
    }
    uint32 addRef() override { return static_cast<uint32>(++refs); }
    uint32 release() override { return static_cast<uint32>(--refs); }

    // The test's own reference is the first.
    int refs = 1;

protected:
    ~Hosted() = default;
};

// A stream over bytes in memory whose reads and writes can be made to
// misbehave the ways hosts' streams do.
class MemoryStream final : public Hosted<IBStream> {
public:
    MemoryStream() = default;
    explicit MemoryStream(std::string bytes) : bytes(std::move(bytes)) {}

    tresult read(void* buffer, int32 n, int32* done) override {
        ++reads;
        if (fail_read_at && reads == fail_read_at) return kResultFalse;
        if (endless) {
            std::memset(buffer, 'x', static_cast<std::size_t>(n));
            *done = n;
            return kResultOk;
        }
        const auto left = static_cast<int32>(bytes.size() - at);
        const int32 given = std::min({n, left, piece});
        std::memcpy(buffer, bytes.data() + at, static_cast<std::size_t>(given));
        at += static_cast<std::size_t>(given);
        *done = given + (given > 0 ? overstate : 0);
        return kResultOk;
    }
    tresult write(void* buffer, int32 n, int32* done) override {
        ++writes;
        if (fail_write_at && writes == fail_write_at) return kResultFalse;
        if (zero_write_at && writes == zero_write_at) {
            *done = 0;
            return kResultOk;
        }
        const int32 taken = std::min(n, piece);
        written.append(static_cast<const char*>(buffer), static_cast<std::size_t>(taken));
        *done = taken + overstate;
        return kResultOk;
    }
    tresult seek(int64 pos, int32 mode, int64* result) override {
        const int64 base = mode == kIBSeekSet ? 0 : mode == kIBSeekCur ? static_cast<int64>(at)
                                                                       : static_cast<int64>(bytes.size());
        at = static_cast<std::size_t>(std::clamp<int64>(base + pos, 0, static_cast<int64>(bytes.size())));
        if (result) *result = static_cast<int64>(at);
        return kResultOk;
    }
    tresult tell(int64* pos) override {
        *pos = static_cast<int64>(at);
        return kResultOk;
    }

    std::string bytes;      // what reads give
    std::size_t at = 0;
    std::string written;    // what writes took
    int32 piece = 1 << 30;  // the most one read or write moves
    int32 overstate = 0;    // added to every nonzero count reported
    int fail_read_at = 0;   // the read (counted from 1) that fails
    int fail_write_at = 0;
    int zero_write_at = 0;  // the write that reports 0 bytes
    bool endless = false;   // reads never run out
    int reads = 0, writes = 0;
};

class EventList final : public Hosted<IEventList> {
public:
    int32 getEventCount() override { return static_cast<int32>(events.size()); }
    tresult getEvent(int32 index, Event& e) override {
        if (index < 0 || index >= getEventCount() || failing.count(index)) return kResultFalse;
        e = events[static_cast<std::size_t>(index)];
        return kResultOk;
    }
    tresult addEvent(Event& e) override {
        events.push_back(e);
        return kResultOk;
    }

    static Event note_on(int32 offset, int16 channel, int16 pitch, float velocity) {
        Event e{};
        e.sampleOffset = offset;
        e.type = Event::kNoteOnEvent;
        e.noteOn.channel = channel;
        e.noteOn.pitch = pitch;
        e.noteOn.velocity = velocity;
        e.noteOn.noteId = -1;
        return e;
    }
    static Event note_off(int32 offset, int16 channel, int16 pitch) {
        Event e{};
        e.sampleOffset = offset;
        e.type = Event::kNoteOffEvent;
        e.noteOff.channel = channel;
        e.noteOff.pitch = pitch;
        e.noteOff.noteId = -1;
        return e;
    }

    std::vector<Event> events;
    std::set<int32> failing;  // indices whose getEvent fails
};

class ParamQueue final : public Hosted<IParamValueQueue> {
public:
    explicit ParamQueue(ParamID id, std::vector<std::pair<int32, double>> points = {})
        : id(id), points(std::move(points)) {}
    ParamID getParameterId() override { return id; }
    int32 getPointCount() override { return static_cast<int32>(points.size()); }
    tresult getPoint(int32 index, int32& offset, ParamValue& value) override {
        if (index < 0 || index >= getPointCount() || failing.count(index)) return kResultFalse;
        offset = points[static_cast<std::size_t>(index)].first;
        value = points[static_cast<std::size_t>(index)].second;
        return kResultOk;
    }
    tresult addPoint(int32 offset, ParamValue value, int32& index) override {
        index = getPointCount();
        points.emplace_back(offset, value);
        return kResultOk;
    }

    ParamID id;
    std::vector<std::pair<int32, double>> points;
    std::set<int32> failing;
};

class ParameterChanges final : public Hosted<IParameterChanges> {
public:
    int32 getParameterCount() override { return static_cast<int32>(queues.size()); }
    IParamValueQueue* getParameterData(int32 index) override {
        if (index < 0 || index >= getParameterCount()) return nullptr;
        return queues[static_cast<std::size_t>(index)];
    }
    IParamValueQueue* addParameterData(const ParamID&, int32& index) override {
        index = -1;
        return nullptr;
    }

    std::vector<IParamValueQueue*> queues;  // a null entry stands for a queue the host cannot give
};

class HostApplication final : public Hosted<IHostApplication> {
public:
    explicit HostApplication(std::u16string name) : name(std::move(name)) {}
    tresult getName(String128 out) override {
        ++asked;
        std::fill_n(out, 128, u'\0');
        std::copy_n(name.begin(), std::min<std::size_t>(name.size(), 128), out);
        return kResultOk;
    }
    tresult createInstance(TUID, TUID, void** obj) override {
        *obj = nullptr;
        return kNotImplemented;
    }

    std::u16string name;
    int asked = 0;
};

class ComponentHandler final : public Hosted<IComponentHandler> {
public:
    tresult beginEdit(ParamID) override { return kResultOk; }
    tresult performEdit(ParamID, ParamValue) override { return kResultOk; }
    tresult endEdit(ParamID) override { return kResultOk; }
    tresult restartComponent(int32) override { return kResultOk; }
};

// One process call's output: a bus of `channels` channels of n samples, all
// filled with `fill` (noise the plug-in must overwrite) and every silence
// flag set, and the call's record pointing at them, with no events.
struct Buffers {
    Buffers(int channels, int n, float fill = 0.75f)
        : samples(static_cast<std::size_t>(channels), std::vector<float>(static_cast<std::size_t>(n), fill)) {
        for (auto& channel : samples) pointers.push_back(channel.data());
        bus.numChannels = channels;
        bus.silenceFlags = ~0ull;
        bus.channelBuffers32 = pointers.data();
        data.processMode = kRealtime;
        data.symbolicSampleSize = kSample32;
        data.numSamples = n;
        data.numOutputs = 1;
        data.outputs = &bus;
    }
    // The record points into this object.
    Buffers(const Buffers&) = delete;
    Buffers& operator=(const Buffers&) = delete;

    bool all(float value, int channel) const {
        for (const float s : samples[static_cast<std::size_t>(channel)]) {
            if (s != value) return false;
        }
        return true;
    }
    std::vector<std::vector<float>> samples;
    std::vector<float*> pointers;
    AudioBusBuffers bus{};
    ProcessData data{};
};

}  // namespace corvalune::testing
