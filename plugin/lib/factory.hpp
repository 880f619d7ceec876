#pragma once
// The class factory a host reaches through GetPluginFactory: it describes
// the one instrument class and makes its instances.
#include <atomic>

#include "plugin/vst3/factory.hpp"

namespace corvalune::plugin {

// The factory and class descriptions, each filled whole: unwritten bytes are
// zero.
void describe(vst3::PFactoryInfo& info);
void describe(vst3::PClassInfo& info);
void describe(vst3::PClassInfo2& info);
void describe(vst3::PClassInfoW& info);

class Factory final : public vst3::IPluginFactory3 {
public:
    // A new factory with one reference, which the caller owns.
    static Factory* make();

    vst3::tresult queryInterface(const vst3::TUID id, void** obj) override;
    vst3::uint32 addRef() override;
    vst3::uint32 release() override;

    vst3::tresult getFactoryInfo(vst3::PFactoryInfo* info) override;
    vst3::int32 countClasses() override;
    vst3::tresult getClassInfo(vst3::int32 index, vst3::PClassInfo* info) override;
    vst3::tresult createInstance(vst3::FIDString cid, vst3::FIDString interface_id, void** obj) override;
    vst3::tresult getClassInfo2(vst3::int32 index, vst3::PClassInfo2* info) override;
    vst3::tresult getClassInfoUnicode(vst3::int32 index, vst3::PClassInfoW* info) override;
    vst3::tresult setHostContext(vst3::FUnknown* context) override;

private:
    Factory() = default;
    ~Factory() = default;
    std::atomic<vst3::uint32> count_{1};
};

}  // namespace corvalune::plugin
