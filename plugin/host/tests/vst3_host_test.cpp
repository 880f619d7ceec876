// A host of our own: it loads the built bundle with dlopen, as a VST 3 host
// does, and calls the plug-in only through the exported entry points and the
// interface tables.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include "plugin/testing/host_objects.hpp"
#include "plugin/testing/sequence.hpp"
#include "plugin/vst3/controller.hpp"
#include "plugin/vst3/factory.hpp"
#include "plugin/vst3/processor.hpp"
#include "plugin/vst3/view.hpp"

using namespace corvalune::vst3;
using namespace corvalune::testing;

// The host process's own sincos, which the process exports to every library
// it loads (see CMakeLists.txt): it counts its calls and gives NaN. The
// plug-in's FFT must never reach it, but use the deterministic one it
// carries, whatever the host has loaded.
std::atomic<int> host_sincos_calls{0};
// C linkage and the plain name let a loaded library's unresolved sincos bind to this definition;
// tests below check host_sincos_calls is still 0 after the plug-in has played.
extern "C" void sincos(double, double* s, double* c) noexcept {
    host_sincos_calls.fetch_add(1);
    *s = *c = std::numeric_limits<double>::quiet_NaN();
}

namespace {

// The one class the factory makes; createInstance refuses any other id.
const Uid kClass = make_uid(0xCCB497C9, 0x666F4101, 0xB8B162F5, 0x85D8DA7C);

// The loaded module and its three entry points.
class Module {
public:
    Module() {
        // RTLD_NOW resolves every symbol at load, so a missing one fails here rather than
        // mid-test; on failure handle_ stays null, loaded() is false and SetUp reports dlerror.
        handle_ = dlopen(CORVALUNE_VST3_MODULE, RTLD_NOW | RTLD_LOCAL);
        if (handle_ == nullptr) return;
        entry = reinterpret_cast<bool (*)(void*)>(dlsym(handle_, "ModuleEntry"));
        exit = reinterpret_cast<bool (*)()>(dlsym(handle_, "ModuleExit"));
        factory = reinterpret_cast<IPluginFactory* (*)()>(dlsym(handle_, "GetPluginFactory"));
    }
    // Module is a fixture member, so the library is closed only after TearDown has released every
    // object it made.
    ~Module() {
        if (handle_ != nullptr) dlclose(handle_);
    }
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    // Loaded means the handle and all three entry points were found.
    bool loaded() const { return handle_ != nullptr && entry && exit && factory; }
    // Used to show that names other than the entry points are not exported.
    void* symbol(const char* name) const { return dlsym(handle_, name); }

    bool (*entry)(void*) = nullptr;
    bool (*exit)() = nullptr;
    IPluginFactory* (*factory)() = nullptr;

private:
    void* handle_ = nullptr;
};

template <typename T>
T* query(FUnknown* object) {
    // A successful query adds a reference, so each pointer it returns must be released once.
    void* face = nullptr;
    if (object->queryInterface(T::iid.data(), &face) != kResultOk) return nullptr;
    return static_cast<T*>(face);
}

class Vst3Host : public ::testing::Test {
protected:
    void SetUp() override {
        // ModuleEntry comes before the first factory; TearDown balances it with ModuleExit after
        // releasing the factory.
        ASSERT_TRUE(module.loaded()) << dlerror();
        ASSERT_TRUE(module.entry(nullptr));
        factory = module.factory();
        ASSERT_NE(factory, nullptr);
    }
    void TearDown() override {
        if (factory != nullptr) {
            // The factory from SetUp holds one reference; a release reaching 0 shows no test left
            // one behind.
            EXPECT_EQ(factory->release(), 0u);
        }
        EXPECT_TRUE(module.exit());
    }

    // A new instance asked for as interface T.
    template <typename T>
    T* create() {
        // The object comes back holding one reference, which the caller must release.
        void* obj = nullptr;
        EXPECT_EQ(factory->createInstance(kClass.data(), T::iid.data(), &obj), kResultOk);
        return static_cast<T*>(obj);
    }

    Module module;
    IPluginFactory* factory = nullptr;
};

TEST_F(Vst3Host, ModuleEntryAndExitMayComeInAnyNumber) {
    // With SetUp's entry there are two entries, then three exits; the last entry balances the exit
    // TearDown makes.
    EXPECT_TRUE(module.entry(nullptr));
    EXPECT_TRUE(module.exit());
    EXPECT_TRUE(module.exit());
    EXPECT_TRUE(module.exit());  // one more exit than entries still succeeds
    EXPECT_TRUE(module.entry(nullptr));
    // Nothing else is reachable by name.
    EXPECT_EQ(module.symbol("InitDll"), nullptr);
    // An internal C++ symbol of the bundle must not be visible by name.
    EXPECT_EQ(module.symbol("_ZN9corvalune6plugin7Factory4makeEv"), nullptr);
}

TEST_F(Vst3Host, EachCallGivesANewFactoryForTheSameClass) {
    // Each call gives a distinct factory starting at one reference: addRef makes 2, and two
    // releases bring it to 0.
    IPluginFactory* other = module.factory();
    ASSERT_NE(other, nullptr);
    EXPECT_NE(other, factory);
    PClassInfo a{}, b{};
    EXPECT_EQ(factory->getClassInfo(0, &a), kResultOk);
    EXPECT_EQ(other->getClassInfo(0, &b), kResultOk);
    EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0);
    EXPECT_EQ(other->addRef(), 2u);
    EXPECT_EQ(other->release(), 1u);
    EXPECT_EQ(other->release(), 0u);
}

TEST_F(Vst3Host, FactoryInterfaces) {
    // Each supported id must succeed and add a reference, given back at once.
    for (const Uid& id : {FUnknown::iid, IPluginFactory::iid, IPluginFactory2::iid, IPluginFactory3::iid}) {
        void* face = nullptr;
        ASSERT_EQ(factory->queryInterface(id.data(), &face), kResultOk);
        EXPECT_NE(face, nullptr);
        static_cast<FUnknown*>(face)->release();
    }
    // The out pointer starts non-null, so the check below shows that a refused query writes null
    // into it.
    void* face = reinterpret_cast<void*>(1);
    EXPECT_EQ(factory->queryInterface(IComponent::iid.data(), &face), kNoInterface);
    EXPECT_EQ(face, nullptr);
}

// Every byte of a description the plug-in did not write must be zero: the
// expected record starts zeroed and the received one full of noise.
template <typename Info>
Info noisy() {
    // 0x5A bytes left unwritten by the plug-in differ from the zeroed expected record, so memcmp
    // catches them.
    Info info;
    std::memset(&info, 0x5A, sizeof info);
    return info;
}

template <std::size_t N>
void set(char (&field)[N], const char* text) {
    // Copies at most N − 1 bytes, so the field keeps its zero terminator.
    std::strncpy(field, text, N - 1);
}

// The texts here are ASCII: each byte widens to its unit.
template <std::size_t N>
void set(char16 (&field)[N], const char* text) {
    for (std::size_t i = 0; i + 1 < N && text[i] != '\0'; ++i) field[i] = static_cast<char16>(text[i]);
}

// A class description as the host must see it, in any of its three forms.
template <typename Info>
Info expected_class() {
    // Every field starts at zero, so whatever the text setters leave unwritten stays zero.
    Info info{};
    std::memcpy(info.cid, kClass.data(), 16);
    info.cardinality = PClassInfo::kManyInstances;
    set(info.category, "Audio Module Class");
    set(info.name, "Corvalune Player");
    // PClassInfo has only cid, cardinality, category and name; the longer forms add the fields
    // below.
    if constexpr (!std::is_same_v<Info, PClassInfo>) {
        set(info.subCategories, "Instrument|Piano");
        set(info.vendor, "Kelm Music Labs");
        set(info.version, "1.0.8");
        set(info.sdkVersion, "VST 3.8.0");
    }
    return info;
}

template <typename Info, typename Get>
void expect_class(Get get) {
    Info got = noisy<Info>();
    ASSERT_EQ(get(&got), kResultOk);
    const Info want = expected_class<Info>();
    // memcmp compares every byte, so a byte the plug-in left as noise fails the test.
    EXPECT_EQ(std::memcmp(&got, &want, sizeof want), 0);
}

TEST_F(Vst3Host, FactoryAndClassDescriptions) {
    PFactoryInfo factory_info = noisy<PFactoryInfo>();
    ASSERT_EQ(factory->getFactoryInfo(&factory_info), kResultOk);
    EXPECT_STREQ(factory_info.vendor, "Kelm Music Labs");
    // The web address and the e-mail address are checked only for their shape.
    EXPECT_NE(std::string(factory_info.url).find("://"), std::string::npos);
    EXPECT_NE(std::string(factory_info.email).find('@'), std::string::npos);
    EXPECT_EQ(factory_info.flags, PFactoryInfo::kUnicode);
    // The last byte of each fixed field must be a terminator even if the text would fill it.
    EXPECT_EQ(factory_info.vendor[sizeof factory_info.vendor - 1], '\0');
    EXPECT_EQ(factory_info.url[sizeof factory_info.url - 1], '\0');
    EXPECT_EQ(factory->getFactoryInfo(nullptr), kInvalidArgument);
    EXPECT_EQ(factory->countClasses(), 1);

    // Both queries add a reference, released at the end of the test.
    auto* factory2 = query<IPluginFactory2>(factory);
    auto* factory3 = query<IPluginFactory3>(factory);
    ASSERT_TRUE(factory2 && factory3);
    expect_class<PClassInfo>([&](PClassInfo* info) { return factory->getClassInfo(0, info); });
    expect_class<PClassInfo2>([&](PClassInfo2* info) { return factory2->getClassInfo2(0, info); });
    expect_class<PClassInfoW>([&](PClassInfoW* info) { return factory3->getClassInfoUnicode(0, info); });
    EXPECT_EQ(factory3->setHostContext(nullptr), kResultOk);

    // Only index 0 exists, and nothing is written for another.
    PClassInfo2 got2{};
    PClassInfoW gotW{};
    // Indices on either side of the only valid index 0.
    for (const int32 index : {1, -1}) {
        PClassInfo untouched = noisy<PClassInfo>();
        EXPECT_EQ(factory->getClassInfo(index, &untouched), kInvalidArgument);
        // cardinality still holding the noise shows that nothing was written on refusal.
        EXPECT_EQ(untouched.cardinality, 0x5A5A5A5A);
        EXPECT_EQ(factory2->getClassInfo2(index, &got2), kInvalidArgument);
        EXPECT_EQ(factory3->getClassInfoUnicode(index, &gotW), kInvalidArgument);
    }
    EXPECT_EQ(factory->getClassInfo(0, nullptr), kInvalidArgument);
    EXPECT_EQ(factory2->getClassInfo2(0, nullptr), kInvalidArgument);
    EXPECT_EQ(factory3->getClassInfoUnicode(0, nullptr), kInvalidArgument);
    factory3->release();
    factory2->release();
}

TEST_F(Vst3Host, CreateInstanceChecksItsArguments) {
    // The class id in the Windows byte order names another class here.
    const char windows_order[16] = {'\xC9', '\x97', '\xB4', '\xCC', '\x6F', '\x66', '\x01', '\x41',
                                    '\xB8', '\xB1', '\x62', '\xF5', '\x85', '\xD8', '\xDA', '\x7C'};
    // A non-null sentinel makes any write visible: after each refused call obj must still hold it.
    void* sentinel = reinterpret_cast<void*>(0x1234);
    void* obj = sentinel;
    EXPECT_EQ(factory->createInstance(windows_order, IComponent::iid.data(), &obj), kInvalidArgument);
    EXPECT_EQ(obj, sentinel);
    EXPECT_EQ(factory->createInstance(nullptr, IComponent::iid.data(), &obj), kInvalidArgument);
    EXPECT_EQ(factory->createInstance(kClass.data(), nullptr, &obj), kInvalidArgument);
    EXPECT_EQ(obj, sentinel);
    EXPECT_EQ(factory->createInstance(kClass.data(), IComponent::iid.data(), nullptr), kInvalidArgument);
    // The right class but an interface it lacks: no object, and none left
    // alive (the leak checker would see one).
    EXPECT_EQ(factory->createInstance(kClass.data(), IPlugView::iid.data(), &obj), kNoInterface);
    // On kNoInterface the out pointer is set to null.
    EXPECT_EQ(obj, nullptr);
}

TEST_F(Vst3Host, AllFiveFacesAreOneObject) {
    // Each query starts from the face found before it, so every face must lead on to the next.
    auto* controller = create<IEditController>();
    ASSERT_NE(controller, nullptr);
    auto* component = query<IComponent>(controller);
    ASSERT_NE(component, nullptr);
    auto* processor = query<IAudioProcessor>(component);
    auto* requirements = query<IProcessContextRequirements>(processor);
    auto* mapping = query<IMidiMapping>(requirements);
    auto* base = query<IPluginBase>(mapping);
    ASSERT_TRUE(processor && requirements && mapping && base);
    // IPluginBase and IComponent come back as the same pointer.
    EXPECT_EQ(static_cast<void*>(base), static_cast<void*>(component));
    // Every face gives the same identity.
    FUnknown* faces[] = {controller, component, processor, requirements, mapping};
    std::vector<FUnknown*> identities;
    // Querying FUnknown from any face must give the one identity pointer of the object.
    for (FUnknown* face : faces) identities.push_back(query<FUnknown>(face));
    for (FUnknown* identity : identities) EXPECT_EQ(identity, identities[0]);
    void* none = reinterpret_cast<void*>(1);
    // An instance must not answer for a factory interface, and it nulls the out pointer.
    EXPECT_EQ(mapping->queryInterface(IPluginFactory::iid.data(), &none), kNoInterface);
    EXPECT_EQ(none, nullptr);

    // One count for the object behind all of them: 1 from creation and one
    // per query above.
    for (FUnknown* identity : identities) identity->release();
    // The count: 1 from creation, 5 from the face queries and 5 from the identity queries make 11;
    // releasing the 5 identities and these 4 faces leaves 2, so component's release gives 1 and
    // controller's gives 0.
    for (FUnknown* face : {static_cast<FUnknown*>(base), static_cast<FUnknown*>(mapping),
                           static_cast<FUnknown*>(requirements), static_cast<FUnknown*>(processor)}) {
        face->release();
    }
    EXPECT_EQ(component->release(), 1u);
    EXPECT_EQ(controller->release(), 0u);
}

class Vst3Instance : public Vst3Host {
protected:
    // Makes one instance per test, queries its other faces and initializes it with the host
    // application app.
    void SetUp() override {
        Vst3Host::SetUp();
        component = create<IComponent>();
        ASSERT_NE(component, nullptr);
        processor = query<IAudioProcessor>(component);
        controller = query<IEditController>(component);
        mapping = query<IMidiMapping>(component);
        ASSERT_TRUE(processor && controller && mapping);
        // initialize comes after the queries; the plug-in may take references to app, which
        // TearDown checks are given back.
        ASSERT_EQ(component->initialize(&app), kResultOk);
    }
    void TearDown() override {
        if (component != nullptr) {
            // terminate comes first so the plug-in drops its host references; then the three
            // queried faces, and last the created reference, which must reach 0.
            EXPECT_EQ(component->terminate(), kResultOk);
            mapping->release();
            controller->release();
            processor->release();
            EXPECT_EQ(component->release(), 0u);
        }
        // Every reference the plug-in took to a host object is given back.
        EXPECT_EQ(app.refs, 1);
        Vst3Host::TearDown();
    }

    // A host application whose name has a non-ASCII character; it counts its references and how
    // often it is asked its name.
    HostApplication app{u"Test Host \u00E9"};
    IComponent* component = nullptr;
    IAudioProcessor* processor = nullptr;
    IEditController* controller = nullptr;
    IMidiMapping* mapping = nullptr;
};

TEST_F(Vst3Instance, InitializeAsksTheHostItsNameAndLetsGo) {
    // The name was asked for once and any reference taken was given back.
    EXPECT_EQ(app.asked, 1);
    EXPECT_EQ(app.refs, 1);
    // A context that is not a host application, or none, is no failure.
    ComponentHandler not_an_app;
    // refs staying at 1 shows the handler was not kept.
    EXPECT_EQ(controller->initialize(&not_an_app), kResultOk);
    EXPECT_EQ(not_an_app.refs, 1);
    EXPECT_EQ(component->initialize(nullptr), kResultOk);
}

TEST_F(Vst3Instance, Buses) {
    struct Row {
        int32 type, dir, count;
    };
    // One audio output and one event input; every other type and direction, including unknown type
    // 7, has no bus.
    for (const Row& row : {Row{kAudio, kOutput, 1}, Row{kEvent, kInput, 1}, Row{kAudio, kInput, 0},
                           Row{kEvent, kOutput, 0}, Row{7, kOutput, 0}}) {
        EXPECT_EQ(component->getBusCount(row.type, row.dir), row.count) << row.type << " " << row.dir;
    }
    // Noise first, so any field left unset shows.
    BusInfo bus = noisy<BusInfo>();
    ASSERT_EQ(component->getBusInfo(kAudio, kOutput, 0, &bus), kResultOk);
    EXPECT_EQ(bus.mediaType, kAudio);
    EXPECT_EQ(bus.direction, kOutput);
    EXPECT_EQ(bus.channelCount, 2);
    EXPECT_EQ(std::u16string(bus.name), u"Output");
    // The last of the 128 units of the name must be a terminator.
    EXPECT_EQ(bus.name[127], u'\0');
    EXPECT_EQ(bus.busType, kMain);
    EXPECT_EQ(bus.flags, BusInfo::kDefaultActive);
    bus = noisy<BusInfo>();
    ASSERT_EQ(component->getBusInfo(kEvent, kInput, 0, &bus), kResultOk);
    EXPECT_EQ(bus.mediaType, kEvent);
    EXPECT_EQ(bus.direction, kInput);
    EXPECT_EQ(bus.channelCount, 16);
    EXPECT_EQ(std::u16string(bus.name), u"MIDI in");
    EXPECT_EQ(bus.busType, kMain);
    EXPECT_EQ(bus.flags, BusInfo::kDefaultActive);

    // A second index, an absent bus and a null out pointer are all refused.
    EXPECT_EQ(component->getBusInfo(kAudio, kOutput, 1, &bus), kInvalidArgument);
    EXPECT_EQ(component->getBusInfo(kAudio, kInput, 0, &bus), kInvalidArgument);
    EXPECT_EQ(component->getBusInfo(kEvent, kOutput, 0, &bus), kInvalidArgument);
    EXPECT_EQ(component->getBusInfo(kAudio, kOutput, 0, nullptr), kInvalidArgument);

    RoutingInfo in{}, out{};
    // Routing info and a separate controller class are not given.
    EXPECT_EQ(component->getRoutingInfo(in, out), kNotImplemented);
    TUID controller_class{};
    EXPECT_EQ(component->getControllerClassId(controller_class), kNotImplemented);
    EXPECT_EQ(component->setIoMode(0), kResultOk);
    EXPECT_EQ(component->activateBus(kAudio, kOutput, 0, 1), kResultOk);
    EXPECT_EQ(component->setActive(0), kResultOk);
}

TEST_F(Vst3Instance, ArrangementsSampleSizesLatencyAndTail) {
    // Only one stereo output with no input bus is accepted; an input pointer with a count of 0 is
    // ignored.
    SpeakerArrangement stereo = kSpeakerStereo, mono = 1, surround = 0x3F;
    SpeakerArrangement input = kSpeakerStereo;
    EXPECT_EQ(processor->setBusArrangements(nullptr, 0, &stereo, 1), kResultOk);
    EXPECT_EQ(processor->setBusArrangements(&input, 0, &stereo, 1), kResultOk);
    // A mono output, another arrangement, an input bus, two outputs, or a missing output array is
    // refused with kResultFalse.
    EXPECT_EQ(processor->setBusArrangements(nullptr, 0, &mono, 1), kResultFalse);
    EXPECT_EQ(processor->setBusArrangements(nullptr, 0, &surround, 1), kResultFalse);
    EXPECT_EQ(processor->setBusArrangements(&input, 1, &stereo, 1), kResultFalse);
    SpeakerArrangement two[] = {kSpeakerStereo, kSpeakerStereo};
    EXPECT_EQ(processor->setBusArrangements(nullptr, 0, two, 2), kResultFalse);
    EXPECT_EQ(processor->setBusArrangements(nullptr, 0, nullptr, 1), kResultFalse);
    EXPECT_EQ(processor->setBusArrangements(nullptr, 0, nullptr, 0), kResultFalse);

    SpeakerArrangement arrangement = 0;
    EXPECT_EQ(processor->getBusArrangement(kOutput, 0, &arrangement), kResultOk);
    EXPECT_EQ(arrangement, kSpeakerStereo);
    EXPECT_EQ(processor->getBusArrangement(kOutput, 1, &arrangement), kInvalidArgument);
    EXPECT_EQ(processor->getBusArrangement(kInput, 0, &arrangement), kInvalidArgument);
    EXPECT_EQ(processor->getBusArrangement(kOutput, 0, nullptr), kInvalidArgument);

    // Only 32-bit samples are processed.
    EXPECT_EQ(processor->canProcessSampleSize(kSample32), kResultOk);
    EXPECT_EQ(processor->canProcessSampleSize(kSample64), kResultFalse);
    // The tail is reported as infinite.
    EXPECT_EQ(processor->getLatencySamples(), 0u);  // no player yet
    EXPECT_EQ(processor->getTailSamples(), kInfiniteTail);
    EXPECT_EQ(processor->setProcessing(1), kResultOk);
    auto* requirements = query<IProcessContextRequirements>(component);
    ASSERT_NE(requirements, nullptr);
    // The plug-in asks the host for no process-context fields.
    EXPECT_EQ(requirements->getProcessContextRequirements(), 0u);
    requirements->release();
}

TEST_F(Vst3Instance, SetupRefusesRatesOutsideTheRange) {
    // A null setup is invalid; rates just below 8000 or just above 768000, zero, negative and
    // non-finite rates are refused.
    EXPECT_EQ(processor->setupProcessing(nullptr), kInvalidArgument);
    for (const double rate : {7999.0, 768001.0, 0.0, -48000.0, std::numeric_limits<double>::quiet_NaN(),
                              std::numeric_limits<double>::infinity()}) {
        ProcessSetup setup{kRealtime, kSample32, 512, rate};
        EXPECT_EQ(processor->setupProcessing(&setup), kResultFalse) << rate;
    }
}

TEST_F(Vst3Instance, BeforeAnyPlayerExistsEveryBlockIsSilence) {
    // A note and a sustain change arrive, but with no setup or activation yet the output is only
    // cleared.
    EventList events;
    events.events = {EventList::note_on(0, 0, 60, 1.0f)};
    ParamQueue sustain(0, {{0, 1.0}});
    ParameterChanges changes;
    changes.queues = {&sustain};
    for (const int channels : {1, 2, 3}) {
        Buffers b(channels, 512);
        b.data.inputEvents = &events;
        b.data.inputParameterChanges = &changes;
        ASSERT_EQ(processor->process(b.data), kResultOk);
        // silenceFlags is 0 although the output is silent.
        EXPECT_EQ(b.bus.silenceFlags, 0u);
        for (int c = 0; c < channels; ++c) EXPECT_TRUE(b.all(0.0f, c)) << channels << " channels, channel " << c;
    }
    // A channel the host left out is skipped; a third is still cleared.
    Buffers gap(3, 64);
    // A channel pointer the host nulled is skipped, not written.
    gap.pointers[1] = nullptr;
    ASSERT_EQ(processor->process(gap.data), kResultOk);
    EXPECT_TRUE(gap.all(0.0f, 0));
    EXPECT_TRUE(gap.all(0.0f, 2));
    // Back to 1: process kept no reference to the event list or the parameter queue.
    EXPECT_EQ(events.refs, 1);
    EXPECT_EQ(sustain.refs, 1);
}

TEST_F(Vst3Instance, BlocksItCannotWriteAreLeftAlone) {
    // The buffers start filled with 0.75, so a block the plug-in does not write keeps that value.
    Buffers wide(2, 64);
    wide.data.symbolicSampleSize = kSample64;  // the pointers are not 32-bit channels
    EXPECT_EQ(processor->process(wide.data), kResultOk);
    EXPECT_TRUE(wide.all(0.75f, 0));
    // Every bit of the silence flags is set on the 64-bit block the plug-in does not write.
    EXPECT_EQ(wide.bus.silenceFlags, ~0ull);

    Buffers none(2, 64);
    // No outputs, a negative sample count and a null channel array are each accepted with
    // kResultOk, and nothing is written to the samples.
    none.data.numOutputs = 0;
    EXPECT_EQ(processor->process(none.data), kResultOk);
    EXPECT_TRUE(none.all(0.75f, 0));

    Buffers negative(2, 64);
    negative.data.numSamples = -64;
    EXPECT_EQ(processor->process(negative.data), kResultOk);
    EXPECT_TRUE(negative.all(0.75f, 0));

    Buffers no_channels(2, 64);
    no_channels.bus.channelBuffers32 = nullptr;
    EXPECT_EQ(processor->process(no_channels.data), kResultOk);
    // With no channel array, silenceFlags is still set to 0.
    EXPECT_EQ(no_channels.bus.silenceFlags, 0u);
}

TEST_F(Vst3Instance, Parameters) {
    // Six parameters, ids 0..5; 5 is hidden with one step, 0 can be automated, and 6 is past the
    // end.
    EXPECT_EQ(controller->getParameterCount(), 6);
    ParameterInfo info = noisy<ParameterInfo>();
    ASSERT_EQ(controller->getParameterInfo(5, &info), kResultOk);
    EXPECT_EQ(std::u16string(info.title), u"Piano edited");
    EXPECT_EQ(info.stepCount, 1);
    EXPECT_EQ(info.flags, ParameterInfo::kIsHidden);
    ASSERT_EQ(controller->getParameterInfo(0, &info), kResultOk);
    EXPECT_EQ(std::u16string(info.shortTitle), u"Sustain pedal");
    EXPECT_EQ(info.flags, ParameterInfo::kCanAutomate);
    EXPECT_EQ(controller->getParameterInfo(6, &info), kInvalidArgument);
    EXPECT_EQ(controller->getParameterInfo(0, nullptr), kInvalidArgument);

    String128 text;
    // '#' fill shows any text written without a terminator.
    std::fill_n(text, 128, u'#');
    // Both results fit a 0..127 display: 0.5 × 127 = 63.5 shows as 64, and 2.0 shows as 127 at
    // most.
    ASSERT_EQ(controller->getParamStringByValue(0, 2.0, text), kResultOk);
    EXPECT_EQ(std::u16string(text), u"127");
    ASSERT_EQ(controller->getParamStringByValue(2, 0.5, text), kResultOk);
    EXPECT_EQ(std::u16string(text), u"64");
    EXPECT_EQ(controller->getParamStringByValue(3, 0.5, text), kInvalidArgument);
    EXPECT_EQ(controller->getParamStringByValue(0, 0.5, nullptr), kInvalidArgument);

    // Spaces around the number are trimmed and "127" maps back to 1.0.
    char16 typed[] = u" 127 ";
    ParamValue value = -1.0;
    ASSERT_EQ(controller->getParamValueByString(1, typed, &value), kResultOk);
    EXPECT_EQ(value, 1.0);
    char16 empty[] = u"";
    char16 words[] = u"full";
    char16 nan[] = u"nan";
    // Empty text, a word, NaN, parameter 4 and null pointers are refused; value keeps the 1.0 from
    // the last success.
    EXPECT_EQ(controller->getParamValueByString(1, empty, &value), kInvalidArgument);
    EXPECT_EQ(controller->getParamValueByString(1, words, &value), kInvalidArgument);
    EXPECT_EQ(controller->getParamValueByString(1, nan, &value), kInvalidArgument);
    EXPECT_EQ(controller->getParamValueByString(4, typed, &value), kInvalidArgument);
    EXPECT_EQ(controller->getParamValueByString(1, nullptr, &value), kInvalidArgument);
    EXPECT_EQ(controller->getParamValueByString(1, typed, nullptr), kInvalidArgument);
    EXPECT_EQ(value, 1.0);

    // Normalized and plain values are the same numbers for these parameters.
    EXPECT_EQ(controller->normalizedParamToPlain(0, 0.3), 0.3);
    EXPECT_EQ(controller->plainParamToNormalized(5, 7.5), 7.5);

    // Pedals keep what they are given; the off messages keep nothing;
    // parameter 5 stays within 0..1.
    EXPECT_EQ(controller->setParamNormalized(0, 7.0), kResultOk);
    // The pedals keep 7.0 unclamped; parameters 1, 3 and 4 always read 0; 5 is clamped to 0..1; 6
    // and 99 read 0.
    EXPECT_EQ(controller->getParamNormalized(0), 7.0);
    EXPECT_EQ(controller->setParamNormalized(2, 0.25), kResultOk);
    EXPECT_EQ(controller->getParamNormalized(2), 0.25);
    EXPECT_EQ(controller->getParamNormalized(1), 0.0);
    EXPECT_EQ(controller->setParamNormalized(4, 1.0), kResultOk);
    EXPECT_EQ(controller->getParamNormalized(4), 0.0);
    EXPECT_EQ(controller->getParamNormalized(3), 0.0);
    EXPECT_EQ(controller->setParamNormalized(5, 7.0), kResultOk);
    EXPECT_EQ(controller->getParamNormalized(5), 1.0);
    EXPECT_EQ(controller->setParamNormalized(5, -3.0), kResultOk);
    EXPECT_EQ(controller->getParamNormalized(5), 0.0);
    EXPECT_EQ(controller->setParamNormalized(6, 0.5), kInvalidArgument);
    EXPECT_EQ(controller->getParamNormalized(6), 0.0);
    EXPECT_EQ(controller->getParamNormalized(99), 0.0);

    // The controller's own state calls take and give nothing.
    MemoryStream stream("anything");
    // The stream counts its calls; 0 reads and writes shows none of these three calls touched it.
    EXPECT_EQ(controller->setComponentState(&stream), kResultOk);
    EXPECT_EQ(controller->setState(&stream), kResultOk);
    EXPECT_EQ(controller->getState(&stream), kResultOk);
    EXPECT_EQ(stream.reads + stream.writes, 0);
}

TEST_F(Vst3Instance, MidiControllersMapOntoParameters) {
    struct Row {
        int32 bus;
        int16 channel, controller;
        tresult result;
        ParamID id;
    };
    // On bus 0, controllers 64, 66, 67, 120 and 123 map to parameters 0..4 on any channel; other
    // controllers and bus 1 give kResultFalse and leave id at 99.
    const Row rows[] = {
        {0, 9, 64, kResultOk, 0},  {0, 0, 66, kResultOk, 1},     {0, 15, 67, kResultOk, 2},
        {0, 3, 120, kResultOk, 3}, {0, 0, 123, kResultOk, 4},    {0, 0, 65, kResultFalse, 99},
        {0, 0, 7, kResultFalse, 99}, {1, 0, 64, kResultFalse, 99},
    };
    for (const Row& row : rows) {
        ParamID id = 99;
        EXPECT_EQ(mapping->getMidiControllerAssignment(row.bus, row.channel, row.controller, &id), row.result)
            << row.controller;
        EXPECT_EQ(id, row.id) << row.controller;
    }
    // A null out pointer gives kResultFalse, not kInvalidArgument.
    EXPECT_EQ(mapping->getMidiControllerAssignment(0, 0, 64, nullptr), kResultFalse);
}

TEST_F(Vst3Instance, ComponentHandlersAreHeldOneAtATime) {
    ComponentHandler first, second;
    // The controller holds one reference to the current handler: setting another releases the old
    // one, setting the same one again adds none, terminate lets it go, and setting null releases
    // the one held.
    EXPECT_EQ(controller->setComponentHandler(&first), kResultOk);
    EXPECT_EQ(first.refs, 2);
    EXPECT_EQ(controller->setComponentHandler(&second), kResultOk);
    EXPECT_EQ(first.refs, 1);
    EXPECT_EQ(second.refs, 2);
    EXPECT_EQ(controller->setComponentHandler(&second), kResultOk);  // the same again
    EXPECT_EQ(second.refs, 2);
    EXPECT_EQ(controller->terminate(), kResultOk);
    EXPECT_EQ(second.refs, 1);
    EXPECT_EQ(controller->setComponentHandler(&first), kResultOk);
    EXPECT_EQ(controller->setComponentHandler(nullptr), kResultOk);
    EXPECT_EQ(first.refs, 1);
}

TEST_F(Vst3Instance, StateStreamsTheComponentRefuses) {
    // A null stream gives kResultFalse for setState but kInvalidArgument for getState.
    EXPECT_EQ(component->setState(nullptr), kResultFalse);
    EXPECT_EQ(component->getState(nullptr), kInvalidArgument);

    // A byte that is not UTF-8, or a state padded past 64 KiB, is refused.
    MemoryStream not_utf8(std::string("Corvalune Player\nroom=Dry\xFF\n"));
    EXPECT_EQ(component->setState(&not_utf8), kResultFalse);
    MemoryStream too_long("Corvalune Player\n" + std::string(64 * 1024, ' '));
    EXPECT_EQ(component->setState(&too_long), kResultFalse);
    // A stream that never runs out is read only up to the longest state.
    MemoryStream endless;
    endless.endless = true;
    EXPECT_EQ(component->setState(&endless), kResultFalse);
    // At most 17 reads, and refs back at 1: the stream was not kept.
    EXPECT_LE(endless.reads, 17);
    EXPECT_EQ(endless.refs, 1);
}

// --- With a player ------------------------------------------------------------

// n samples of every channel of a bus of `channels`, rendered in blocks of
// `block` with the events of the first block.
std::vector<std::vector<float>> render(IAudioProcessor& processor, int channels, int n, int block,
                                       EventList* first_events = nullptr, int32 mode = kRealtime) {
    // One fresh Buffers per block, the events only in the first, the channels joined in order.
    std::vector<std::vector<float>> out(static_cast<std::size_t>(channels));
    for (int done = 0; done < n; done += block) {
        // The last block takes what is left: 20000 in blocks of 512 is 39 full blocks and one of
        // 32.
        Buffers b(channels, std::min(block, n - done));
        b.data.processMode = mode;
        if (done == 0) b.data.inputEvents = first_events;
        EXPECT_EQ(processor.process(b.data), kResultOk);
        // Every block must report no silence flags.
        EXPECT_EQ(b.bus.silenceFlags, 0u);
        for (int c = 0; c < channels; ++c) {
            auto& samples = b.samples[static_cast<std::size_t>(c)];
            out[static_cast<std::size_t>(c)].insert(out[static_cast<std::size_t>(c)].end(), samples.begin(), samples.end());
        }
    }
    return out;
}

std::size_t first_sound(const std::vector<float>& samples) {
    for (std::size_t i = 0; i < samples.size(); ++i) {
        if (samples[i] != 0.0f) return i;
    }
    // The size means no sample was nonzero.
    return samples.size();
}

// What an instance played of a note-on at sample 100 of its first block, in
// the process mode given, and when the reported latency says it is due.
struct Played {
    std::size_t due = 0;
    std::vector<std::vector<float>> out;
};

void play_one_note(IComponent& component, IAudioProcessor& processor, int32 mode, Played& played) {
    // 48 kHz with blocks of at most 512; latency is read only after setup and activation.
    ProcessSetup setup{mode, kSample32, 512, 48000.0};
    ASSERT_EQ(processor.setupProcessing(&setup), kResultOk);
    ASSERT_EQ(component.setActive(1), kResultOk);
    const uint32 latency = processor.getLatencySamples();
    ASSERT_GE(latency, 480u);  // at least the 10 ms scheduling delay
    EventList events;
    events.events = {EventList::note_on(100, 0, 60, 0.8f)};
    // 24 blocks of 512 make 12288 samples; the note is due at sample 100 plus the latency.
    played.out = render(processor, 2, 512 * 24, 512, &events, mode);
    played.due = 100 + latency;
    EXPECT_EQ(events.refs, 1);
}

TEST_F(Vst3Instance, ANoteSoundsAfterTheReportedLatency) {
    // Offline every note sounds on time however long it takes to build:
    // nothing before its time plus the latency, sound soon after.
    Played offline;
    ASSERT_NO_FATAL_FAILURE(play_one_note(*component, *processor, kOffline, offline));
    for (const auto& channel : offline.out) {
        const std::size_t first = first_sound(channel);
        EXPECT_GE(first, offline.due);
        // The first sound must come within 48 samples, 1 ms at 48 kHz, of the due time, and the
        // peak must pass 0.01.
        EXPECT_LT(first, offline.due + 48);
        float peak = 0.0f;
        for (const float s : channel) peak = std::max(peak, std::abs(s));
        EXPECT_GT(peak, 0.01f);
    }

    // In real time a note not built in time starts late or is dropped, as
    // rendering against the clock has it, but it never sounds before its
    // time plus the latency.
    auto* live = create<IComponent>();
    ASSERT_NE(live, nullptr);
    auto* live_processor = query<IAudioProcessor>(live);
    ASSERT_NE(live_processor, nullptr);
    Played real_time;
    ASSERT_NO_FATAL_FAILURE(play_one_note(*live, *live_processor, kRealtime, real_time));
    // Only the lower bound holds in real time.
    for (const auto& channel : real_time.out) EXPECT_GE(first_sound(channel), real_time.due);
    EXPECT_EQ(live->terminate(), kResultOk);
    live_processor->release();
    EXPECT_EQ(live->release(), 0u);
    // Both instances played without any call reaching the host's sincos.
    EXPECT_EQ(host_sincos_calls.load(), 0);
}

TEST_F(Vst3Host, AMonoBusGetsTheAverageOfTheTwoChannels) {
    // Two instances play the same; one gets a stereo bus, the other a mono
    // one, in a block longer than the scratch buffers (chunks of 8192, 8192
    // and 3616).
    std::vector<std::vector<float>> outs[2];
    // Instance 0 gets a stereo bus, instance 1 a mono one; both play the same two notes.
    const int channels[2] = {2, 1};
    for (int i = 0; i < 2; ++i) {
        auto* component = create<IComponent>();
        ASSERT_NE(component, nullptr);
        auto* processor = query<IAudioProcessor>(component);
        ASSERT_NE(processor, nullptr);
        ASSERT_EQ(component->setActive(1), kResultOk);
        EventList events;
        events.events = {EventList::note_on(0, 0, 45, 1.0f), EventList::note_on(0, 0, 69, 0.5f)};
        // Offline, so that both play every note on time whatever the load.
        outs[i] = render(*processor, channels[i], 20000, 20000, &events, kOffline);
        EXPECT_EQ(component->terminate(), kResultOk);
        processor->release();
        EXPECT_EQ(component->release(), 0u);
    }
    const auto& stereo = outs[0];
    const auto& mono = outs[1][0];
    ASSERT_EQ(mono.size(), 20000u);
    std::size_t sounding = 0;
    for (std::size_t i = 0; i < mono.size(); ++i) {
        // Exact equality: each mono sample is bit for bit (L + R) × 0.5 of the stereo one.
        ASSERT_EQ(mono[i], (stereo[0][i] + stereo[1][i]) * 0.5f) << i;
        sounding += mono[i] != 0.0f;
    }
    // More than 15000 of the 20000 samples must sound, so the comparison is not between two
    // silences.
    EXPECT_GT(sounding, 15000u);
}

TEST_F(Vst3Instance, StateThroughTheHostsStreams) {
    // A state before the player: kept for it.
    MemoryStream in("Corvalune Player\nroom=Studio\nvolume=-12.5\n");
    // 7 and 3 force the state to be read and written in short pieces; the text must still come
    // through whole.
    in.piece = 7;  // short reads
    ASSERT_EQ(component->setState(&in), kResultOk);
    MemoryStream out;
    out.piece = 3;  // short writes
    ASSERT_EQ(component->getState(&out), kResultOk);
    EXPECT_EQ(out.written, "Corvalune Player\nroom=Studio\nvolume=-12.5\n");

    // With the player: applied at once. A read that reports more than it
    // was asked for is taken only up to what was asked.
    MemoryStream overstated("Corvalune Player\nvolume=100\nroom=Dry\n");
    // volume 100 comes back as 14, and the keys come back as room before volume.
    overstated.overstate = 1 << 20;
    ASSERT_EQ(component->setState(&overstated), kResultOk);
    MemoryStream again;
    ASSERT_EQ(component->getState(&again), kResultOk);
    EXPECT_EQ(again.written, "Corvalune Player\nroom=Dry\nvolume=14\n");

    // Refused texts change nothing.
    for (const char* text : {"Corvalune Player\nvolume=nan\n", "room=Dry\n", "", "Corvalune Player\nroom=studio\n"}) {
        // A NaN volume, a missing header line, empty text and a room name in the wrong case are
        // each refused.
        MemoryStream refused(text);
        EXPECT_EQ(component->setState(&refused), kResultFalse) << text;
    }
    MemoryStream zero;
    // zero_write_at makes getState fail; the state from before is still given afterwards.
    zero.zero_write_at = 1;
    EXPECT_EQ(component->getState(&zero), kResultFalse);
    MemoryStream last;
    ASSERT_EQ(component->getState(&last), kResultOk);
    EXPECT_EQ(last.written, "Corvalune Player\nroom=Dry\nvolume=14\n");
}

}  // namespace

// Run by the plug-in's linked test (TheLoadedBundleGivesTheSameBits) in a
// process of its own, where nothing but the bundle brings the engine: the
// sequence's samples go to the file it names. Run any other way (by hand,
// without that file), there is nothing to do.
TEST(SameBitsChild, PlaysTheSequence) {
    // The parent test sets this variable; without it the test is skipped.
    const char* path = std::getenv("CORVALUNE_SAME_BITS_OUT");
    if (path == nullptr) GTEST_SKIP() << "only run by PluginPlayer.TheLoadedBundleGivesTheSameBits";
    Module module;
    ASSERT_TRUE(module.loaded()) << dlerror();
    ASSERT_TRUE(module.entry(nullptr));
    IPluginFactory* factory = module.factory();
    void* obj = nullptr;
    // No fixture here: entry, factory and instance are made by hand, so the process loads only the
    // bundle.
    ASSERT_EQ(factory->createInstance(kClass.data(), IComponent::iid.data(), &obj), kResultOk);
    auto* component = static_cast<IComponent*>(obj);
    auto* processor = query<IAudioProcessor>(component);
    HostApplication app{u"Same Bits Host"};
    ASSERT_EQ(component->initialize(&app), kResultOk);
    const std::vector<float> samples = play_sequence(*component, *processor);
    ASSERT_FALSE(samples.empty());
    EXPECT_EQ(host_sincos_calls.load(), 0);
    // Teardown runs in order: terminate, release the faces, release the factory, then ModuleExit.
    component->terminate();
    processor->release();
    EXPECT_EQ(component->release(), 0u);
    EXPECT_EQ(factory->release(), 0u);
    EXPECT_TRUE(module.exit());
    std::ofstream file(path, std::ios::binary);
    // Raw floats in the machine's byte order, for the parent test to compare bit for bit.
    file.write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(samples.size() * sizeof(float)));
    ASSERT_TRUE(file.good());
}
