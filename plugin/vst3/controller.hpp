/*
 * Declares the records and interfaces through which a host reads parameters from the edit
 * controller and the controller reports edits back. A host walks the parameters by index with
 * getParameterCount and getParameterInfo, which fills a ParameterInfo whose layout is pinned by
 * the static_asserts below. The controller receives its IComponentHandler through
 * setComponentHandler and calls back on it. IComponentHandler2 and IMidiMapping are separate
 * tables rooted at FUnknown, and IPlugView is only named here, so that createView can return a
 * pointer to it.
 */
#pragma once
// The VST 3 edit controller: parameters, the host's component handler, and
// the mapping of MIDI controllers to parameters.
#include "plugin/vst3/base.hpp"

namespace corvalune::vst3 {

class IPlugView;

// Each flag constant is a single bit, so several are combined by OR into flags.
struct ParameterInfo {
    static constexpr int32 kCanAutomate = 1;
    static constexpr int32 kIsReadOnly = 2;
    static constexpr int32 kIsWrapAround = 4;
    static constexpr int32 kIsList = 8;
    static constexpr int32 kIsHidden = 16;
    static constexpr int32 kIsProgramChange = 0x8000;
    static constexpr int32 kIsBypass = 0x10000;
    ParamID id;
    String128 title;
    String128 shortTitle;
    String128 units;
    int32 stepCount;
    ParamValue defaultNormalizedValue;
    int32 unitId;
    int32 flags;
};
// The id and three 256-byte titles end at 4 + 768 = 772, and stepCount at 776, already a multiple
// of 8, so the double needs no padding and the record ends at 792.
static_assert(sizeof(ParameterInfo) == 792);
static_assert(offsetof(ParameterInfo, title) == 4 && offsetof(ParameterInfo, shortTitle) == 260 &&
              offsetof(ParameterInfo, units) == 516 && offsetof(ParameterInfo, stepCount) == 772 &&
              offsetof(ParameterInfo, defaultNormalizedValue) == 776 && offsetof(ParameterInfo, unitId) == 784 &&
              offsetof(ParameterInfo, flags) == 788);

class IComponentHandler : public FUnknown {
public:
    static constexpr Uid iid = make_uid(0x93A0BEA3, 0x0BD045DB, 0x8E890B0C, 0xC1E46AC6);
    virtual tresult beginEdit(ParamID id) = 0;
    virtual tresult performEdit(ParamID id, ParamValue valueNormalized) = 0;
    virtual tresult endEdit(ParamID id) = 0;
    virtual tresult restartComponent(int32 flags) = 0;

protected:
    ~IComponentHandler() = default;
};

// Rooted in FUnknown rather than in IComponentHandler, so its methods begin again at slot 3 in a
// table of their own.
class IComponentHandler2 : public FUnknown {
public:
    static constexpr Uid iid = make_uid(0xF040B4B3, 0xA36045EC, 0xABCDC045, 0xB4D5A2CC);
    virtual tresult setDirty(TBool state) = 0;
    virtual tresult requestOpenEditor(FIDString name) = 0;
    virtual tresult startGroupEdit() = 0;
    virtual tresult finishGroupEdit() = 0;

protected:
    ~IComponentHandler2() = default;
};

class IEditController : public IPluginBase {
public:
    static constexpr Uid iid = make_uid(0xDCD7BBE3, 0x7742448D, 0xA874AACC, 0x979C759E);
    virtual tresult setComponentState(IBStream* state) = 0;
    virtual tresult setState(IBStream* state) = 0;
    virtual tresult getState(IBStream* state) = 0;
    virtual int32 getParameterCount() = 0;
    virtual tresult getParameterInfo(int32 paramIndex, ParameterInfo* info) = 0;
    virtual tresult getParamStringByValue(ParamID id, ParamValue valueNormalized, String128 string) = 0;
    virtual tresult getParamValueByString(ParamID id, char16* string, ParamValue* valueNormalized) = 0;
    virtual ParamValue normalizedParamToPlain(ParamID id, ParamValue valueNormalized) = 0;
    virtual ParamValue plainParamToNormalized(ParamID id, ParamValue plainValue) = 0;
    virtual ParamValue getParamNormalized(ParamID id) = 0;
    virtual tresult setParamNormalized(ParamID id, ParamValue value) = 0;
    virtual tresult setComponentHandler(IComponentHandler* handler) = 0;
    virtual IPlugView* createView(FIDString name) = 0;

protected:
    ~IEditController() = default;
};

class IMidiMapping : public FUnknown {
public:
    static constexpr Uid iid = make_uid(0xDF0FF9F7, 0x49B74669, 0xB63AB732, 0x7ADBF5E5);
    // The assigned parameter comes back through the id pointer, leaving the return value for the
    // result code.
    virtual tresult getMidiControllerAssignment(int32 busIndex, int16 channel, int16 midiControllerNumber,
                                                ParamID* id) = 0;

protected:
    ~IMidiMapping() = default;
};

static_assert(sizeof(IEditController) == sizeof(void*) && sizeof(IMidiMapping) == sizeof(void*));

}  // namespace corvalune::vst3
