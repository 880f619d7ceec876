/*
 * Declares what a host reads from the plug-in's factory to list and create its classes. The three
 * factory interfaces extend one another, so each adds slots after its parent's: getClassInfo2
 * lands at 7 and the two IPluginFactory3 methods at 8 and 9. Each form of class description has
 * its own record. PClassInfo2 keeps the first 116 bytes of PClassInfo unchanged, while PClassInfoW
 * shares only the first 52 before its wide name.
 */
#pragma once
// The VST 3 class factory: its description, the three forms of a class
// description, and the factory interfaces.
#include "plugin/vst3/base.hpp"

namespace corvalune::vst3 {

struct PFactoryInfo {
    static constexpr int32 kUnicode = 16;
    char vendor[64];
    char url[256];
    char email[128];
    int32 flags;
};
// 64 + 256 + 128 bytes of text put flags at 448 and end the record at 452, with no padding because
// every field before it is char.
static_assert(sizeof(PFactoryInfo) == 452);
static_assert(offsetof(PFactoryInfo, url) == 64 && offsetof(PFactoryInfo, email) == 320 &&
              offsetof(PFactoryInfo, flags) == 448);

struct PClassInfo {
    // The largest int32, for the cardinality field.
    static constexpr int32 kManyInstances = 0x7FFFFFFF;
    TUID cid;
    int32 cardinality;
    char category[32];
    char name[64];
};
static_assert(sizeof(PClassInfo) == 116);
static_assert(offsetof(PClassInfo, cardinality) == 16 && offsetof(PClassInfo, category) == 20 &&
              offsetof(PClassInfo, name) == 52);

struct PClassInfo2 {
    TUID cid;
    int32 cardinality;
    char category[32];
    char name[64];
    uint32 classFlags;
    char subCategories[128];
    char vendor[64];
    char version[64];
    char sdkVersion[64];
};
static_assert(sizeof(PClassInfo2) == 440);
static_assert(offsetof(PClassInfo2, name) == 52 && offsetof(PClassInfo2, classFlags) == 116 &&
              offsetof(PClassInfo2, subCategories) == 120 && offsetof(PClassInfo2, vendor) == 248 &&
              offsetof(PClassInfo2, version) == 312 && offsetof(PClassInfo2, sdkVersion) == 376);

// As PClassInfo2 with the name, vendor and versions in UTF-16; the category
// and subcategories stay 8-bit.
struct PClassInfoW {
    TUID cid;
    int32 cardinality;
    char category[32];
    char16 name[64];
    uint32 classFlags;
    char subCategories[128];
    char16 vendor[64];
    char16 version[64];
    char16 sdkVersion[64];
};
// Doubling name to 128 bytes moves classFlags to 52 + 128 = 180, and the wide vendor and versions
// end the record at 696 instead of 440.
static_assert(sizeof(PClassInfoW) == 696);
static_assert(offsetof(PClassInfoW, name) == 52 && offsetof(PClassInfoW, classFlags) == 180 &&
              offsetof(PClassInfoW, subCategories) == 184 && offsetof(PClassInfoW, vendor) == 312 &&
              offsetof(PClassInfoW, version) == 440 && offsetof(PClassInfoW, sdkVersion) == 568);

class IPluginFactory : public FUnknown {
public:
    static constexpr Uid iid = make_uid(0x7A4D811C, 0x52114A1F, 0xAED9D2EE, 0x0B43BF9F);
    virtual tresult getFactoryInfo(PFactoryInfo* info) = 0;
    virtual int32 countClasses() = 0;
    virtual tresult getClassInfo(int32 index, PClassInfo* info) = 0;
    // cid and interface_id each arrive as 16 raw bytes, and the new object comes back through obj.
    virtual tresult createInstance(FIDString cid, FIDString interface_id, void** obj) = 0;

protected:
    ~IPluginFactory() = default;
};

class IPluginFactory2 : public IPluginFactory {
public:
    static constexpr Uid iid = make_uid(0x0007B650, 0xF24B4C0B, 0xA464EDB9, 0xF00B2ABB);
    virtual tresult getClassInfo2(int32 index, PClassInfo2* info) = 0;

protected:
    ~IPluginFactory2() = default;
};

class IPluginFactory3 : public IPluginFactory2 {
public:
    static constexpr Uid iid = make_uid(0x4555A2AB, 0xC1234E57, 0x9B122910, 0x36878931);
    virtual tresult getClassInfoUnicode(int32 index, PClassInfoW* info) = 0;
    virtual tresult setHostContext(FUnknown* context) = 0;

protected:
    ~IPluginFactory3() = default;
};

static_assert(sizeof(IPluginFactory3) == sizeof(void*));

}  // namespace corvalune::vst3
