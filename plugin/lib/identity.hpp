#pragma once
// Who the plug-in is to a host: its one class and its maker.
#include "plugin/vst3/base.hpp"

namespace corvalune::plugin {

// The instrument's class id. Off Windows an identifier's bytes are its four
// words, each big-endian, so the same 32 hexadecimal digits
// CCB497C9-666F-4101-B8B1-62F585D8DA7C name the class on every platform.
inline constexpr vst3::Uid kClassId = vst3::make_uid(0xCCB497C9, 0x666F4101, 0xB8B162F5, 0x85D8DA7C);

inline constexpr const char* kVendor = "Kelm Music Labs";
// The maker's address and support mailbox. The reserved .example domain
// stands until the maker names real ones.
inline constexpr const char* kVendorUrl = "https://kelm-music-labs.example/";
inline constexpr const char* kVendorEmail = "support@kelm-music-labs.example";

inline constexpr const char* kClassName = "Corvalune Player";
inline constexpr const char* kCategory = "Audio Module Class";
inline constexpr const char* kSubCategories = "Instrument|Piano";
inline constexpr const char* kVersion = "1.0.8";
inline constexpr const char* kSdkVersion = "VST 3.8.0";

}  // namespace corvalune::plugin
