#pragma once
// The VST 3 binary interface on x86-64 Linux, written from its public facts:
// the basic types, result codes, identifiers and the root interfaces.
//
// An interface is a class of pure virtual methods in a fixed slot order,
// after the three slots of FUnknown; none has a virtual destructor, which
// would add slots. Records use natural alignment; each is followed by
// static_asserts on its size and the offsets a host and the plug-in must
// agree on. Names follow the interface's own vocabulary so that a reader can
// match them against any public description of it.
//
// Where that description passes a record by reference and the plug-in must
// refuse a null one, it is declared here as a pointer: the two are the same
// on the wire, and a reference cannot be checked for null.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace corvalune::vst3 {

using int8 = std::int8_t;
using uint8 = std::uint8_t;
using int16 = std::int16_t;
using uint16 = std::uint16_t;
using int32 = std::int32_t;
using uint32 = std::uint32_t;
using int64 = std::int64_t;
using uint64 = std::uint64_t;

using tresult = int32;
using TBool = uint8;
using char16 = char16_t;  // never wchar_t, which is 32-bit here
using String128 = char16[128];
using ParamID = uint32;
using ParamValue = double;
using SpeakerArrangement = uint64;
using TUID = char[16];
using FIDString = const char*;  // an identifier is passed as its 16 raw bytes

static_assert(sizeof(TBool) == 1 && sizeof(char16) == 2 && sizeof(String128) == 256 && sizeof(TUID) == 16);

// Result codes, with their values off Windows.
inline constexpr tresult kNoInterface = -1;
inline constexpr tresult kResultOk = 0;
inline constexpr tresult kResultTrue = kResultOk;
inline constexpr tresult kResultFalse = 1;
inline constexpr tresult kInvalidArgument = 2;
inline constexpr tresult kNotImplemented = 3;
inline constexpr tresult kInternalError = 4;
inline constexpr tresult kNotInitialized = 5;
inline constexpr tresult kOutOfMemory = 6;

// The 16 bytes of an identifier written as four 32-bit words: on Linux the
// words one after another, each big-endian (Windows swaps the bytes inside
// the first two words, so the same words give other bytes there).
using Uid = std::array<char, 16>;

constexpr Uid make_uid(uint32 l1, uint32 l2, uint32 l3, uint32 l4) {
    Uid u{};
    const uint32 words[4] = {l1, l2, l3, l4};
    for (int w = 0; w < 4; ++w) {
        for (int b = 0; b < 4; ++b) u[4 * w + b] = static_cast<char>(static_cast<uint8>(words[w] >> (24 - 8 * b)));
    }
    return u;
}

// Whether 16 bytes a host handed in name the identifier u. Null is no match.
inline bool same_uid(const char* bytes, const Uid& u) {
    return bytes != nullptr && std::memcmp(bytes, u.data(), u.size()) == 0;
}

class FUnknown {
public:
    static constexpr Uid iid = make_uid(0x00000000, 0x00000000, 0xC0000000, 0x00000046);
    virtual tresult queryInterface(const TUID id, void** obj) = 0;
    virtual uint32 addRef() = 0;
    virtual uint32 release() = 0;

protected:
    ~FUnknown() = default;
};

class IPluginBase : public FUnknown {
public:
    static constexpr Uid iid = make_uid(0x22888DDB, 0x156E45AE, 0x8358B348, 0x08190625);
    virtual tresult initialize(FUnknown* context) = 0;
    virtual tresult terminate() = 0;

protected:
    ~IPluginBase() = default;
};

// Seek modes of IBStream.
inline constexpr int32 kIBSeekSet = 0;
inline constexpr int32 kIBSeekCur = 1;
inline constexpr int32 kIBSeekEnd = 2;

class IBStream : public FUnknown {
public:
    static constexpr Uid iid = make_uid(0xC3BF6EA2, 0x30994752, 0x9B6BF990, 0x1EE33E9B);
    virtual tresult read(void* buffer, int32 n, int32* done) = 0;
    virtual tresult write(void* buffer, int32 n, int32* done) = 0;
    virtual tresult seek(int64 pos, int32 mode, int64* result) = 0;
    virtual tresult tell(int64* pos) = 0;

protected:
    ~IBStream() = default;
};

class IHostApplication : public FUnknown {
public:
    static constexpr Uid iid = make_uid(0x58E595CC, 0xDB2D4969, 0x8B6AAF8C, 0x36A664E5);
    virtual tresult getName(String128 name) = 0;
    virtual tresult createInstance(TUID cid, TUID interface_id, void** obj) = 0;

protected:
    ~IHostApplication() = default;
};

// An interface is its table pointer and nothing else.
static_assert(sizeof(FUnknown) == sizeof(void*) && sizeof(IPluginBase) == sizeof(void*));
static_assert(sizeof(IBStream) == sizeof(void*) && sizeof(IHostApplication) == sizeof(void*));

}  // namespace corvalune::vst3
