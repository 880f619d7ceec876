// The VST 3 interface headers: identifier bytes, and the slot of every
// method as a host calls it. Record sizes and offsets are checked where the
// records are declared; including the headers here compiles those checks.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "plugin/vst3/base.hpp"
#include "plugin/vst3/controller.hpp"
#include "plugin/vst3/factory.hpp"
#include "plugin/vst3/processor.hpp"
#include "plugin/vst3/view.hpp"

using namespace corvalune::vst3;

namespace {

// Widens each byte through unsigned char first, so 0xCC compares and prints as 204 rather than as
// a negative char.
std::vector<unsigned> bytes_of(const Uid& u) {
    std::vector<unsigned> out;
    for (const char c : u) out.push_back(static_cast<unsigned char>(c));
    return out;
}

// Each word's top byte comes first, so 0xCCB497C9 yields CC B4 97 C9 before any byte of the next
// word.
TEST(Vst3Abi, IdentifiersAreTheFourWordsBigEndian) {
    // The plug-in's class id, as the same 32 hexadecimal digits on every
    // platform.
    EXPECT_EQ(bytes_of(make_uid(0xCCB497C9, 0x666F4101, 0xB8B162F5, 0x85D8DA7C)),
              (std::vector<unsigned>{0xCC, 0xB4, 0x97, 0xC9, 0x66, 0x6F, 0x41, 0x01, 0xB8, 0xB1, 0x62, 0xF5, 0x85, 0xD8,
                                     0xDA, 0x7C}));
    // FUnknown's third word, 0xC0000000, puts 0xC0 at byte 8, and its last word, 0x46, puts 0x46
    // at byte 15, with zeros everywhere else.
    EXPECT_EQ(bytes_of(FUnknown::iid),
              (std::vector<unsigned>{0, 0, 0, 0, 0, 0, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0x46}));
    EXPECT_EQ(bytes_of(IComponent::iid),
              (std::vector<unsigned>{0xE8, 0x31, 0xFF, 0x31, 0xF2, 0xD5, 0x43, 0x01, 0x92, 0x8E, 0xBB, 0xEE, 0x25, 0x69,
                                     0x78, 0x02}));

    // Matching an identifier against itself, against another interface's and against null covers
    // each way same_uid can answer.
    EXPECT_TRUE(same_uid(IComponent::iid.data(), IComponent::iid));
    EXPECT_FALSE(same_uid(IAudioProcessor::iid.data(), IComponent::iid));
    EXPECT_FALSE(same_uid(nullptr, IComponent::iid));
}

// A repeated identifier would make a request by that identifier ambiguous between two tables.
TEST(Vst3Abi, EveryInterfaceHasItsOwnIdentifier) {
    const Uid ids[] = {FUnknown::iid,          IPluginBase::iid,        IPluginFactory::iid,
                       IPluginFactory2::iid,   IPluginFactory3::iid,    IComponent::iid,
                       IAudioProcessor::iid,   IProcessContextRequirements::iid, IEditController::iid,
                       IMidiMapping::iid,      IPlugView::iid,          IPlugFrame::iid,
                       Linux::IRunLoop::iid,   Linux::IEventHandler::iid, Linux::ITimerHandler::iid,
                       IHostApplication::iid,  IBStream::iid,           IComponentHandler::iid,
                       IComponentHandler2::iid, IEventList::iid,        IParameterChanges::iid,
                       IParamValueQueue::iid};
    // std::array compares lexicographically, so the set drops duplicates, and its size equals the
    // 22 entries only when every identifier differs.
    EXPECT_EQ(std::set<Uid>(std::begin(ids), std::end(ids)).size(), std::size(ids));
}

// The table slot of a virtual method. On x86-64 Linux a pointer to a virtual
// member function holds 1 + the slot's byte offset in the table.
template <typename Method>
long slot_of(Method method) {
    // Under the Itanium C++ ABI a member function pointer is two words, a function word and a this
    // adjustment. The assertion stops memcpy from misreading any other layout.
    static_assert(sizeof(Method) == 2 * sizeof(long));
    long words[2];
    // memcpy reads the pointer's representation directly, which no cast allows for member
    // pointers.
    std::memcpy(words, &method, sizeof words);
    // A non-virtual member pointer holds a function address, which is even, while a virtual one
    // stores the table offset plus 1, so bit 0 tells them apart.
    if ((words[0] & 1) == 0) return -1;  // not virtual
    // For slot 3 the byte offset is 24, stored as 25, and (25 - 1) / 8 gives back 3.
    return (words[0] - 1) / static_cast<long>(sizeof(void*));
}

// Pairs a method's name, used in the failure message, with the slot measured and the slot
// expected.
struct Slot {
    const char* method;
    long slot, want;
};

// Slots count from 0 in each table. An interface deriving from IPluginBase starts its own methods
// at 5 and one deriving directly from FUnknown starts at 3, while each factory version continues
// where its parent ends.
TEST(Vst3Abi, MethodsSitInTheirSlots) {
    const Slot slots[] = {
        {"FUnknown::queryInterface", slot_of(&FUnknown::queryInterface), 0},
        {"FUnknown::addRef", slot_of(&FUnknown::addRef), 1},
        {"FUnknown::release", slot_of(&FUnknown::release), 2},
        {"IPluginBase::initialize", slot_of(&IPluginBase::initialize), 3},
        {"IPluginBase::terminate", slot_of(&IPluginBase::terminate), 4},

        {"IPluginFactory::getFactoryInfo", slot_of(&IPluginFactory::getFactoryInfo), 3},
        {"IPluginFactory::countClasses", slot_of(&IPluginFactory::countClasses), 4},
        {"IPluginFactory::getClassInfo", slot_of(&IPluginFactory::getClassInfo), 5},
        {"IPluginFactory::createInstance", slot_of(&IPluginFactory::createInstance), 6},
        {"IPluginFactory2::getClassInfo2", slot_of(&IPluginFactory2::getClassInfo2), 7},
        {"IPluginFactory3::getClassInfoUnicode", slot_of(&IPluginFactory3::getClassInfoUnicode), 8},
        {"IPluginFactory3::setHostContext", slot_of(&IPluginFactory3::setHostContext), 9},

        {"IComponent::getControllerClassId", slot_of(&IComponent::getControllerClassId), 5},
        {"IComponent::setIoMode", slot_of(&IComponent::setIoMode), 6},
        {"IComponent::getBusCount", slot_of(&IComponent::getBusCount), 7},
        {"IComponent::getBusInfo", slot_of(&IComponent::getBusInfo), 8},
        {"IComponent::getRoutingInfo", slot_of(&IComponent::getRoutingInfo), 9},
        {"IComponent::activateBus", slot_of(&IComponent::activateBus), 10},
        {"IComponent::setActive", slot_of(&IComponent::setActive), 11},
        {"IComponent::setState", slot_of(&IComponent::setState), 12},
        {"IComponent::getState", slot_of(&IComponent::getState), 13},

        {"IAudioProcessor::setBusArrangements", slot_of(&IAudioProcessor::setBusArrangements), 3},
        {"IAudioProcessor::getBusArrangement", slot_of(&IAudioProcessor::getBusArrangement), 4},
        {"IAudioProcessor::canProcessSampleSize", slot_of(&IAudioProcessor::canProcessSampleSize), 5},
        {"IAudioProcessor::getLatencySamples", slot_of(&IAudioProcessor::getLatencySamples), 6},
        {"IAudioProcessor::setupProcessing", slot_of(&IAudioProcessor::setupProcessing), 7},
        {"IAudioProcessor::setProcessing", slot_of(&IAudioProcessor::setProcessing), 8},
        {"IAudioProcessor::process", slot_of(&IAudioProcessor::process), 9},
        {"IAudioProcessor::getTailSamples", slot_of(&IAudioProcessor::getTailSamples), 10},
        {"IProcessContextRequirements::getProcessContextRequirements",
         slot_of(&IProcessContextRequirements::getProcessContextRequirements), 3},

        {"IEditController::setComponentState", slot_of(&IEditController::setComponentState), 5},
        {"IEditController::setState", slot_of(&IEditController::setState), 6},
        {"IEditController::getState", slot_of(&IEditController::getState), 7},
        {"IEditController::getParameterCount", slot_of(&IEditController::getParameterCount), 8},
        {"IEditController::getParameterInfo", slot_of(&IEditController::getParameterInfo), 9},
        {"IEditController::getParamStringByValue", slot_of(&IEditController::getParamStringByValue), 10},
        {"IEditController::getParamValueByString", slot_of(&IEditController::getParamValueByString), 11},
        {"IEditController::normalizedParamToPlain", slot_of(&IEditController::normalizedParamToPlain), 12},
        {"IEditController::plainParamToNormalized", slot_of(&IEditController::plainParamToNormalized), 13},
        {"IEditController::getParamNormalized", slot_of(&IEditController::getParamNormalized), 14},
        {"IEditController::setParamNormalized", slot_of(&IEditController::setParamNormalized), 15},
        {"IEditController::setComponentHandler", slot_of(&IEditController::setComponentHandler), 16},
        {"IEditController::createView", slot_of(&IEditController::createView), 17},
        {"IMidiMapping::getMidiControllerAssignment", slot_of(&IMidiMapping::getMidiControllerAssignment), 3},

        {"IPlugView::isPlatformTypeSupported", slot_of(&IPlugView::isPlatformTypeSupported), 3},
        {"IPlugView::attached", slot_of(&IPlugView::attached), 4},
        {"IPlugView::removed", slot_of(&IPlugView::removed), 5},
        {"IPlugView::onWheel", slot_of(&IPlugView::onWheel), 6},
        {"IPlugView::onKeyDown", slot_of(&IPlugView::onKeyDown), 7},
        {"IPlugView::onKeyUp", slot_of(&IPlugView::onKeyUp), 8},
        {"IPlugView::getSize", slot_of(&IPlugView::getSize), 9},
        {"IPlugView::onSize", slot_of(&IPlugView::onSize), 10},
        {"IPlugView::onFocus", slot_of(&IPlugView::onFocus), 11},
        {"IPlugView::setFrame", slot_of(&IPlugView::setFrame), 12},
        {"IPlugView::canResize", slot_of(&IPlugView::canResize), 13},
        {"IPlugView::checkSizeConstraint", slot_of(&IPlugView::checkSizeConstraint), 14},
        {"IPlugFrame::resizeView", slot_of(&IPlugFrame::resizeView), 3},
        {"IRunLoop::registerEventHandler", slot_of(&Linux::IRunLoop::registerEventHandler), 3},
        {"IRunLoop::unregisterEventHandler", slot_of(&Linux::IRunLoop::unregisterEventHandler), 4},
        {"IRunLoop::registerTimer", slot_of(&Linux::IRunLoop::registerTimer), 5},
        {"IRunLoop::unregisterTimer", slot_of(&Linux::IRunLoop::unregisterTimer), 6},
        {"IEventHandler::onFDIsSet", slot_of(&Linux::IEventHandler::onFDIsSet), 3},
        {"ITimerHandler::onTimer", slot_of(&Linux::ITimerHandler::onTimer), 3},

        {"IHostApplication::getName", slot_of(&IHostApplication::getName), 3},
        {"IHostApplication::createInstance", slot_of(&IHostApplication::createInstance), 4},
        {"IBStream::read", slot_of(&IBStream::read), 3},
        {"IBStream::write", slot_of(&IBStream::write), 4},
        {"IBStream::seek", slot_of(&IBStream::seek), 5},
        {"IBStream::tell", slot_of(&IBStream::tell), 6},
        {"IComponentHandler::beginEdit", slot_of(&IComponentHandler::beginEdit), 3},
        {"IComponentHandler::performEdit", slot_of(&IComponentHandler::performEdit), 4},
        {"IComponentHandler::endEdit", slot_of(&IComponentHandler::endEdit), 5},
        {"IComponentHandler::restartComponent", slot_of(&IComponentHandler::restartComponent), 6},
        {"IComponentHandler2::setDirty", slot_of(&IComponentHandler2::setDirty), 3},
        {"IComponentHandler2::requestOpenEditor", slot_of(&IComponentHandler2::requestOpenEditor), 4},
        {"IComponentHandler2::startGroupEdit", slot_of(&IComponentHandler2::startGroupEdit), 5},
        {"IComponentHandler2::finishGroupEdit", slot_of(&IComponentHandler2::finishGroupEdit), 6},
        {"IEventList::getEventCount", slot_of(&IEventList::getEventCount), 3},
        {"IEventList::getEvent", slot_of(&IEventList::getEvent), 4},
        {"IEventList::addEvent", slot_of(&IEventList::addEvent), 5},
        {"IParameterChanges::getParameterCount", slot_of(&IParameterChanges::getParameterCount), 3},
        {"IParameterChanges::getParameterData", slot_of(&IParameterChanges::getParameterData), 4},
        {"IParameterChanges::addParameterData", slot_of(&IParameterChanges::addParameterData), 5},
        {"IParamValueQueue::getParameterId", slot_of(&IParamValueQueue::getParameterId), 3},
        {"IParamValueQueue::getPointCount", slot_of(&IParamValueQueue::getPointCount), 4},
        {"IParamValueQueue::getPoint", slot_of(&IParamValueQueue::getPoint), 5},
        {"IParamValueQueue::addPoint", slot_of(&IParamValueQueue::addPoint), 6},
    };
    // Streaming the name into EXPECT_EQ tells which entry failed, since every entry is checked in
    // one loop.
    for (const Slot& s : slots) EXPECT_EQ(s.slot, s.want) << s.method;
}

// A stream as a host written in C sees it: a table of plain functions taking
// the object first.
class Bytes final : public IBStream {
public:
    // Answers no interface to every request and leaves obj null; the test calls only through the
    // table and never queries.
    tresult queryInterface(const TUID, void** obj) override {
        *obj = nullptr;
        return kNoInterface;
    }
    // Constant counts suffice because the object lives on the test's stack and nothing is freed on
    // release.
    uint32 addRef() override { return 1; }
    uint32 release() override { return 1; }
    // Fills exactly n bytes with 'x' and reports n through done when it is given, so the test can
    // check both the bytes and the count.
    tresult read(void* buffer, int32 n, int32* done) override {
        std::memset(buffer, 'x', static_cast<std::size_t>(n));
        if (done) *done = n;
        return kResultOk;
    }
    // Writing is refused with kResultFalse; the test never writes.
    tresult write(void*, int32, int32*) override { return kResultFalse; }
    // Returns pos + mode, so one number shows that both arguments arrived in their places: 100
    // with kIBSeekEnd, which is 2, gives 102.
    tresult seek(int64 pos, int32 mode, int64* result) override {
        if (result) *result = pos + mode;
        return kResultOk;
    }
    // A fixed position that the test does not call.
    tresult tell(int64* pos) override {
        *pos = 42;
        return kResultOk;
    }
};

// Calls through raw table entries the way a C host would, passing the object as the first argument
// in place of this.
TEST(Vst3Abi, AnObjectIsCalledThroughItsTableLikeAPlainFunction) {
    Bytes stream;
    IBStream* object = &stream;
    // The first word of the object is its table pointer, as the sizeof assertions in the headers
    // require.
    void** table = *reinterpret_cast<void***>(object);
    using Read = tresult (*)(void* self, void* buffer, int32 n, int32* done);
    using Seek = tresult (*)(void* self, int64 pos, int32 mode, int64* result);
    // Four zeroed bytes take a 3-byte read and keep a terminating zero, so std::string(buffer)
    // stops after the three x characters.
    char buffer[4] = {};
    int32 done = 0;
    // Entry 3 is read, the first slot after the three FUnknown methods.
    EXPECT_EQ(reinterpret_cast<Read>(table[3])(object, buffer, 3, &done), kResultOk);
    EXPECT_EQ(done, 3);
    EXPECT_EQ(std::string(buffer), "xxx");
    int64 at = 0;
    // Entry 5 is seek, following read at 3 and write at 4.
    EXPECT_EQ(reinterpret_cast<Seek>(table[5])(object, 100, kIBSeekEnd, &at), kResultOk);
    EXPECT_EQ(at, 102);
}

}  // namespace
