/*
 * Answers a host's factory queries for the single instrument class and creates its instances. Each
 * describe overload zeroes its record and fills it from the identity constants. The three
 * class-info forms build on two shared helpers. The Factory methods check the index and pointer
 * before calling describe. The reference count starts at one for the creator and deletes the
 * factory at zero, and createInstance hands out a new plugin through the plugin's own
 * queryInterface.
 */
#include "plugin/lib/factory.hpp"

#include <cstring>
#include <new>

#include "plugin/lib/identity.hpp"
#include "plugin/lib/plugin.hpp"
#include "plugin/lib/utf16.hpp"

namespace corvalune::plugin {

using namespace vst3;

namespace {

template <typename Record>
void zero(Record& r) {
    // Zeroing first leaves each string field terminated and each field not set here at zero.
    std::memset(&r, 0, sizeof r);
}

// The fields the three class descriptions share, each in its own form.
template <typename Info>
void describe_class(Info& info) {
    zero(info);
    // The class id is copied byte for byte, so its byte order is the one kClassId was built with.
    std::memcpy(info.cid, kClassId.data(), kClassId.size());
    info.cardinality = PClassInfo::kManyInstances;
    put(kCategory, info.category);
}

template <typename Info>
void describe_class2(Info& info) {
    // The two newer class forms add flags and subcategories to the shared fields; only the width
    // of their remaining strings differs.
    describe_class(info);
    info.classFlags = 0;
    put(kSubCategories, info.subCategories);
}

}  // namespace

void describe(PFactoryInfo& info) {
    zero(info);
    put(kVendor, info.vendor);
    put(kVendorUrl, info.url);
    put(kVendorEmail, info.email);
    // kUnicode tells the host that getClassInfoUnicode gives the same descriptions as UTF-16.
    info.flags = PFactoryInfo::kUnicode;
}

void describe(PClassInfo& info) {
    describe_class(info);
    put(kClassName, info.name);
}

void describe(PClassInfo2& info) {
    describe_class2(info);
    put(kClassName, info.name);
    put(kVendor, info.vendor);
    put(kVersion, info.version);
    put(kSdkVersion, info.sdkVersion);
}

void describe(PClassInfoW& info) {
    describe_class2(info);
    // The wide record holds UTF-16 text, so each constant is converted before copying.
    put(utf16(kClassName), info.name);
    put(utf16(kVendor), info.vendor);
    put(utf16(kVersion), info.version);
    put(utf16(kSdkVersion), info.sdkVersion);
}

Factory* Factory::make() { return new Factory(); }

tresult Factory::queryInterface(const TUID id, void** obj) {
    if (obj == nullptr) return kInvalidArgument;
    // One table serves all three faces: each factory interface extends the
    // one before it.
    if (same_uid(id, FUnknown::iid) || same_uid(id, IPluginFactory::iid) || same_uid(id, IPluginFactory2::iid) ||
        same_uid(id, IPluginFactory3::iid)) {
        // The count rises before the pointer is handed out, so the caller owns one reference per
        // successful query.
        addRef();
        *obj = static_cast<IPluginFactory3*>(this);
        return kResultOk;
    }
    *obj = nullptr;
    return kNoInterface;
}

// A relaxed increment suffices here, since only a holder of a reference can take another.
uint32 Factory::addRef() { return count_.fetch_add(1, std::memory_order_relaxed) + 1; }

uint32 Factory::release() {
    // acq_rel makes the other threads' earlier use visible to the thread that brings the count to
    // zero and deletes.
    const uint32 left = count_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) delete this;
    return left;
}

tresult Factory::getFactoryInfo(PFactoryInfo* info) {
    if (info == nullptr) return kInvalidArgument;
    describe(*info);
    return kResultOk;
}

// One class, so index 0 is the only one the getClassInfo methods accept.
int32 Factory::countClasses() { return 1; }

tresult Factory::getClassInfo(int32 index, PClassInfo* info) {
    if (index != 0 || info == nullptr) return kInvalidArgument;
    describe(*info);
    return kResultOk;
}

tresult Factory::getClassInfo2(int32 index, PClassInfo2* info) {
    if (index != 0 || info == nullptr) return kInvalidArgument;
    describe(*info);
    return kResultOk;
}

tresult Factory::getClassInfoUnicode(int32 index, PClassInfoW* info) {
    if (index != 0 || info == nullptr) return kInvalidArgument;
    describe(*info);
    return kResultOk;
}

tresult Factory::createInstance(FIDString cid, FIDString interface_id, void** obj) {
    // A foreign class id or a missing pointer is refused before anything is created.
    if (cid == nullptr || interface_id == nullptr || obj == nullptr || !same_uid(cid, kClassId)) {
        return kInvalidArgument;
    }
    Plugin* plugin = Plugin::make();
    const tresult result = plugin->queryInterface(interface_id, obj);
    // On success the host now holds the only reference; on failure this
    // frees the object.
    plugin->release();
    return result;
}

// The host context is accepted and not kept.
tresult Factory::setHostContext(FUnknown*) { return kResultOk; }

}  // namespace corvalune::plugin
