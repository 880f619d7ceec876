#pragma once
// The plug-in's editor: the IPlugView a host attaches to one of its X11
// windows. Attaching makes an X11 child window with an OpenGL context and a
// GUI context of its own, and registers a 15 ms frame timer and the X
// connection's descriptor with the host's run loop; everything then runs on
// the host's GUI thread, in the run loop's callbacks. Each GUI pass draws the
// kept player's window under the kept player's lock and tells the host when
// the player's state text changed.
#include <atomic>
#include <memory>

#include "plugin/lib/counted.hpp"
#include "plugin/lib/plugin.hpp"
#include "plugin/vst3/view.hpp"

struct ImGuiContext;

namespace corvalune::plugin {

namespace view {
class Window;
}

// The size the view is made with, and the size constraint's limits: the
// player window's design proportions, 1606 x 308.
inline constexpr int kViewWidth = 1205;
inline constexpr int kViewHeight = 231;
inline constexpr int kNarrowest = 640;
inline constexpr int kWidest = 6400;

// The size constraint: the width clamped to 640..6400, the height following
// it in the design proportions.
vst3::ViewRect constrained(const vst3::ViewRect& rect);

class View final : public vst3::IPlugView {
public:
    // A view with one reference, which the caller owns, sharing the
    // plug-in's kept player and host record.
    static View* make(std::shared_ptr<KeptPlayer> kept, std::shared_ptr<Host> host);

    vst3::tresult queryInterface(const vst3::TUID id, void** obj) override;
    vst3::uint32 addRef() override;
    vst3::uint32 release() override;

    vst3::tresult isPlatformTypeSupported(vst3::FIDString type) override;
    vst3::tresult attached(void* parent, vst3::FIDString type) override;
    vst3::tresult removed() override;
    vst3::tresult onWheel(float distance) override;
    vst3::tresult onKeyDown(vst3::char16 key, vst3::int16 code, vst3::int16 modifiers) override;
    vst3::tresult onKeyUp(vst3::char16 key, vst3::int16 code, vst3::int16 modifiers) override;
    vst3::tresult getSize(vst3::ViewRect* size) override;
    vst3::tresult onSize(vst3::ViewRect* size) override;
    vst3::tresult onFocus(vst3::TBool state) override;
    vst3::tresult setFrame(vst3::IPlugFrame* frame) override;
    vst3::tresult canResize() override;
    vst3::tresult checkSizeConstraint(vst3::ViewRect* rect) override;

    // The child window's record while attached, for tests.
    const view::Window* window() const { return window_.get(); }
    view::Window* window() { return window_.get(); }

private:
    View(std::shared_ptr<KeptPlayer> kept, std::shared_ptr<Host> host);
    ~View();

    std::atomic<vst3::uint32> count_{1};
    std::shared_ptr<KeptPlayer> kept_;
    std::shared_ptr<Host> host_;
    std::unique_ptr<view::Window> window_;
    int width_ = kViewWidth;
    int height_ = kViewHeight;
    Counted<vst3::IPlugFrame> frame_;
};

}  // namespace corvalune::plugin
