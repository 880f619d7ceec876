/*
 * Declares what passes between a host and the audio side of the plug-in. IComponent describes the
 * buses by type, direction and index, and IAudioProcessor takes their speaker arrangements, a
 * ProcessSetup, and then one ProcessData on each process call. A ProcessData leads through
 * pointers to the AudioBusBuffers of each bus, to the incoming and outgoing event lists and to the
 * parameter change queues. Events and parameter points are reached only through those interface
 * tables. Every record has its size, and the offsets that matter, pinned by static_asserts.
 */
#pragma once
// The VST 3 audio side: the component with its buses and state, the audio
// processor with its set-up and process call, and what a process call
// carries (audio buffers, events, parameter changes).
#include "plugin/vst3/base.hpp"

namespace corvalune::vst3 {

// Media type, direction and bus type all use the small values 0 and 1, so an argument's position,
// not its value, tells which of them is meant.
inline constexpr int32 kAudio = 0;  // media types
inline constexpr int32 kEvent = 1;
inline constexpr int32 kInput = 0;  // bus directions
inline constexpr int32 kOutput = 1;
inline constexpr int32 kMain = 0;  // bus types
inline constexpr int32 kAux = 1;

// Values for the symbolicSampleSize fields of ProcessSetup and ProcessData and for the argument of
// canProcessSampleSize.
inline constexpr int32 kSample32 = 0;  // symbolic sample sizes
inline constexpr int32 kSample64 = 1;
inline constexpr int32 kRealtime = 0;  // process modes
inline constexpr int32 kPrefetch = 1;
inline constexpr int32 kOffline = 2;

inline constexpr SpeakerArrangement kSpeakerStereo = 3;  // left | right
// The largest uint32, matching the return type of getTailSamples.
inline constexpr uint32 kInfiniteTail = 0xFFFFFFFF;

struct BusInfo {
    static constexpr uint32 kDefaultActive = 1;
    int32 mediaType;
    int32 direction;
    int32 channelCount;
    String128 name;
    int32 busType;
    uint32 flags;
};
// Three int32 fields and the 256-byte name put busType at 12 + 256 = 268, and flags then ends the
// record at 276 with 4-byte alignment throughout.
static_assert(sizeof(BusInfo) == 276);
static_assert(offsetof(BusInfo, channelCount) == 8 && offsetof(BusInfo, name) == 12 &&
              offsetof(BusInfo, busType) == 268 && offsetof(BusInfo, flags) == 272);

struct RoutingInfo {
    int32 mediaType;
    int32 busIndex;
    int32 channel;
};
static_assert(sizeof(RoutingInfo) == 12);

struct ProcessSetup {
    int32 processMode;
    int32 symbolicSampleSize;
    int32 maxSamplesPerBlock;
    double sampleRate;
};
static_assert(sizeof(ProcessSetup) == 24);
// The three int32 fields end at 12, and sampleRate needs 8-byte alignment, so four bytes of
// padding put it at 16 and the record at 24.
static_assert(offsetof(ProcessSetup, maxSamplesPerBlock) == 8 && offsetof(ProcessSetup, sampleRate) == 16);

// numChannels is followed by four bytes of padding, which puts the 64-bit silenceFlags at 8 and
// the pointer union at 16.
struct AudioBusBuffers {
    int32 numChannels;
    uint64 silenceFlags;
    // Both views share one 8-byte slot and only one is meaningful at a time. Nothing in the record
    // says which, so the reader must go by a sample size agreed elsewhere, such as
    // symbolicSampleSize.
    union {
        float** channelBuffers32;
        double** channelBuffers64;
    };
};
static_assert(sizeof(AudioBusBuffers) == 24);
static_assert(offsetof(AudioBusBuffers, silenceFlags) == 8 && offsetof(AudioBusBuffers, channelBuffers32) == 16 &&
              offsetof(AudioBusBuffers, channelBuffers64) == 16);

// Events inside a process call. The body is a union, 8-byte aligned.
struct NoteOnEvent {
    int16 channel;
    int16 pitch;
    float tuning;
    float velocity;
    int32 length;
    int32 noteId;
};
static_assert(sizeof(NoteOnEvent) == 20 && offsetof(NoteOnEvent, velocity) == 8 && offsetof(NoteOnEvent, noteId) == 16);

struct NoteOffEvent {
    int16 channel;
    int16 pitch;
    float velocity;
    int32 noteId;
    float tuning;
};
static_assert(sizeof(NoteOffEvent) == 16 && offsetof(NoteOffEvent, velocity) == 4 &&
              offsetof(NoteOffEvent, tuning) == 12);

struct DataEvent {
    uint32 size;
    uint32 type;
    const uint8* bytes;
};
static_assert(sizeof(DataEvent) == 16 && offsetof(DataEvent, bytes) == 8);

struct PolyPressureEvent {
    int16 channel;
    int16 pitch;
    float pressure;
    int32 noteId;
};
static_assert(sizeof(PolyPressureEvent) == 12);

struct NoteExpressionValueEvent {
    uint32 typeId;
    int32 noteId;
    double value;
};
static_assert(sizeof(NoteExpressionValueEvent) == 16 && offsetof(NoteExpressionValueEvent, value) == 8);

struct NoteExpressionTextEvent {
    uint32 typeId;
    int32 noteId;
    uint32 textLen;
    const char16* text;
};
// textLen ends at 12, and padding to 8-byte alignment places text at 16, so this 24-byte body is
// the largest in the Event union.
static_assert(sizeof(NoteExpressionTextEvent) == 24 && offsetof(NoteExpressionTextEvent, text) == 16);

struct ChordEvent {
    int16 root;
    int16 bassNote;
    int16 mask;
    uint16 textLen;
    const char16* text;
};
static_assert(sizeof(ChordEvent) == 16 && offsetof(ChordEvent, textLen) == 6 && offsetof(ChordEvent, text) == 8);

struct ScaleEvent {
    int16 root;
    int16 mask;
    uint16 textLen;
    const char16* text;
};
// Three 16-bit fields end at 6, so two bytes of padding come before the 8-aligned text pointer.
static_assert(sizeof(ScaleEvent) == 16 && offsetof(ScaleEvent, textLen) == 4 && offsetof(ScaleEvent, text) == 8);

struct LegacyMIDICCOutEvent {
    uint8 controlNumber;
    int8 channel;
    int8 value;
    int8 value2;
};
static_assert(sizeof(LegacyMIDICCOutEvent) == 4);

// Which union member holds is given by the type field, compared against EventTypes. The enum has a
// uint16 base so that kLegacyMIDICCOutEvent can be 65535, the top uint16 value.
struct Event {
    enum EventTypes : uint16 {
        kNoteOnEvent = 0,
        kNoteOffEvent = 1,
        kDataEvent = 2,
        kPolyPressureEvent = 3,
        kNoteExpressionValueEvent = 4,
        kNoteExpressionTextEvent = 5,
        kChordEvent = 6,
        kScaleEvent = 7,
        kLegacyMIDICCOutEvent = 65535,
    };
    int32 busIndex;
    int32 sampleOffset;
    double ppqPosition;
    uint16 flags;
    uint16 type;
    // The bodies holding pointers make the union 8-byte aligned, so after type ends at 20, four
    // bytes of padding put it at 24. The largest body, 24 bytes, then makes Event 48.
    union {
        NoteOnEvent noteOn;
        NoteOffEvent noteOff;
        DataEvent data;
        PolyPressureEvent polyPressure;
        NoteExpressionValueEvent noteExpressionValue;
        NoteExpressionTextEvent noteExpressionText;
        ChordEvent chord;
        ScaleEvent scale;
        LegacyMIDICCOutEvent midiCCOut;
    };
};
static_assert(sizeof(Event) == 48);
static_assert(offsetof(Event, sampleOffset) == 4 && offsetof(Event, ppqPosition) == 8 && offsetof(Event, flags) == 16 &&
              offsetof(Event, type) == 18 && offsetof(Event, noteOn) == 24 && offsetof(Event, noteOff) == 24 &&
              offsetof(Event, data) == 24 && offsetof(Event, midiCCOut) == 24);

class IEventList : public FUnknown {
public:
    static constexpr Uid iid = make_uid(0x3A2C4214, 0x346349FE, 0xB2C4F397, 0xB9695A44);
    virtual int32 getEventCount() = 0;
    virtual tresult getEvent(int32 index, Event& e) = 0;
    virtual tresult addEvent(Event& e) = 0;

protected:
    ~IEventList() = default;
};

class IParamValueQueue : public FUnknown {
public:
    static constexpr Uid iid = make_uid(0x01263A18, 0xED074F6F, 0x98C9D356, 0x4686F9BA);
    virtual ParamID getParameterId() = 0;
    virtual int32 getPointCount() = 0;
    // The point's offset and value come back through the two references, leaving the return value
    // for the result code.
    virtual tresult getPoint(int32 index, int32& sampleOffset, ParamValue& value) = 0;
    virtual tresult addPoint(int32 sampleOffset, ParamValue value, int32& index) = 0;

protected:
    ~IParamValueQueue() = default;
};

class IParameterChanges : public FUnknown {
public:
    static constexpr Uid iid = make_uid(0xA4779663, 0x0BB64A56, 0xB44384A8, 0x466FEB9D);
    virtual int32 getParameterCount() = 0;
    virtual IParamValueQueue* getParameterData(int32 index) = 0;
    // Returns the queue for id and reports its position through index. The id itself is a
    // reference, which on the wire is a pointer.
    virtual IParamValueQueue* addParameterData(const ParamID& id, int32& index) = 0;

protected:
    ~IParameterChanges() = default;
};

// The host's transport record; the plug-in asks for none of it, so its
// layout is left undeclared and only the pointer is carried.
struct ProcessContext;

struct ProcessData {
    int32 processMode;
    int32 symbolicSampleSize;
    int32 numSamples;
    int32 numInputs;
    int32 numOutputs;
    // Each points to an array of numInputs or numOutputs AudioBusBuffers, one per bus.
    AudioBusBuffers* inputs;
    AudioBusBuffers* outputs;
    IParameterChanges* inputParameterChanges;
    IParameterChanges* outputParameterChanges;
    IEventList* inputEvents;
    IEventList* outputEvents;
    ProcessContext* processContext;
};
// Five int32 fields end at 20, so four bytes of padding put the first of seven pointers at 24 and
// the last at 72, for 80 bytes.
static_assert(sizeof(ProcessData) == 80);
static_assert(offsetof(ProcessData, numSamples) == 8 && offsetof(ProcessData, numOutputs) == 16 &&
              offsetof(ProcessData, inputs) == 24 && offsetof(ProcessData, outputs) == 32 &&
              offsetof(ProcessData, inputParameterChanges) == 40 &&
              offsetof(ProcessData, outputParameterChanges) == 48 &&
              offsetof(ProcessData, inputEvents) == 56 && offsetof(ProcessData, outputEvents) == 64 &&
              offsetof(ProcessData, processContext) == 72);

class IComponent : public IPluginBase {
public:
    static constexpr Uid iid = make_uid(0xE831FF31, 0xF2D54301, 0x928EBBEE, 0x25697802);
    virtual tresult getControllerClassId(TUID classId) = 0;
    virtual tresult setIoMode(int32 mode) = 0;
    virtual int32 getBusCount(int32 type, int32 dir) = 0;
    virtual tresult getBusInfo(int32 type, int32 dir, int32 index, BusInfo* bus) = 0;
    virtual tresult getRoutingInfo(RoutingInfo& in, RoutingInfo& out) = 0;
    virtual tresult activateBus(int32 type, int32 dir, int32 index, TBool state) = 0;
    virtual tresult setActive(TBool state) = 0;
    virtual tresult setState(IBStream* state) = 0;
    virtual tresult getState(IBStream* state) = 0;

protected:
    ~IComponent() = default;
};

class IAudioProcessor : public FUnknown {
public:
    static constexpr Uid iid = make_uid(0x42043F99, 0xB7DA453C, 0xA569E79D, 0x9AAEC33D);
    // Each array has numIns or numOuts entries, one SpeakerArrangement bit mask per bus, such as
    // kSpeakerStereo.
    virtual tresult setBusArrangements(SpeakerArrangement* inputs, int32 numIns, SpeakerArrangement* outputs,
                                       int32 numOuts) = 0;
    virtual tresult getBusArrangement(int32 dir, int32 index, SpeakerArrangement* arr) = 0;
    virtual tresult canProcessSampleSize(int32 symbolicSampleSize) = 0;
    virtual uint32 getLatencySamples() = 0;
    virtual tresult setupProcessing(ProcessSetup* setup) = 0;
    virtual tresult setProcessing(TBool state) = 0;
    // ProcessData is taken by reference, which on the wire is a pointer to the host's record.
    virtual tresult process(ProcessData& data) = 0;
    virtual uint32 getTailSamples() = 0;

protected:
    ~IAudioProcessor() = default;
};

class IProcessContextRequirements : public FUnknown {
public:
    static constexpr Uid iid = make_uid(0x2A654303, 0xEF764E3D, 0x95B5FE83, 0x730EF6D0);
    virtual uint32 getProcessContextRequirements() = 0;

protected:
    ~IProcessContextRequirements() = default;
};

static_assert(sizeof(IComponent) == sizeof(void*) && sizeof(IAudioProcessor) == sizeof(void*));

}  // namespace corvalune::vst3
