/*
 * Implements the VST 3 editor view the host sees: reference counting, the size protocol, and
 * attaching to an X11 parent. The host first hands in a frame with setFrame; attached asks that
 * frame for the Linux run loop and hands the parent id, the last known size, the kept player and
 * the host record to view::Window::open, which does all drawing and input from then on. removed or
 * the last release drops the window. getSize, onSize and checkSizeConstraint keep width_ and
 * height_ and pass new sizes to an open window.
 */
#include "plugin/lib/view.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>

#include "app/window/lite.hpp"
#include "plugin/lib/view_window.hpp"

namespace corvalune::plugin {

using namespace vst3;

ViewRect constrained(const ViewRect& rect) {
    // The difference is taken in 64 bits so extreme coordinates cannot overflow; a zero or
    // negative width clamps up to kNarrowest.
    const std::int64_t asked = static_cast<std::int64_t>(rect.right) - rect.left;
    const auto width = static_cast<int32>(std::clamp<std::int64_t>(asked, kNarrowest, kWidest));
    // The height follows the width in design proportions, for example a width of 1000 gives 1000 ×
    // 308 / 1606 ≈ 191.8, rounded to 192; a width of 100 is first raised to 640, giving 123.
    const float height = static_cast<float>(width) * live::kDesignHeight / live::kDesignWidth;
    ViewRect out = rect;
    out.right = rect.left + width;
    out.bottom = rect.top + static_cast<int32>(std::lround(height));
    return out;
}

View* View::make(std::shared_ptr<KeptPlayer> kept, std::shared_ptr<Host> host) {
    return new View(std::move(kept), std::move(host));
}

View::View(std::shared_ptr<KeptPlayer> kept, std::shared_ptr<Host> host)
    : kept_(std::move(kept)), host_(std::move(host)) {}

// The window goes first: it leaves the host's run loop and destroys the
// child window; the frame is released after it.
View::~View() {
    window_.reset();
}

tresult View::queryInterface(const TUID id, void** obj) {
    if (obj == nullptr) return kInvalidArgument;
    if (same_uid(id, FUnknown::iid) || same_uid(id, IPlugView::iid)) {
        *obj = static_cast<IPlugView*>(this);
        // The returned interface carries its own reference, which the caller must release.
        addRef();
        return kResultOk;
    }
    *obj = nullptr;
    return kNoInterface;
}

uint32 View::addRef() { return count_.fetch_add(1, std::memory_order_relaxed) + 1; }

uint32 View::release() {
    // Acquire-release ordering makes every earlier use from any thread visible before the final
    // release deletes the view.
    const uint32 left = count_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) delete this;
    return left;
}

tresult View::isPlatformTypeSupported(FIDString type) {
    // Only the X11 embedding type is accepted; a null type is refused rather than passed to
    // strcmp.
    return type != nullptr && std::strcmp(type, kPlatformTypeX11EmbedWindowID) == 0 ? kResultOk : kResultFalse;
}

tresult View::attached(void* parent, FIDString type) {
    // A second attach while a window is open, or one without a parent, is refused.
    if (isPlatformTypeSupported(type) != kResultOk || window_ || parent == nullptr) return kResultFalse;
    // The editor runs on the host's run loop or not at all: it has no thread
    // of its own for X11 and OpenGL.
    if (!frame_) return kResultFalse;
    void* found = nullptr;
    if (frame_->queryInterface(Linux::IRunLoop::iid.data(), &found) != kResultOk || found == nullptr) {
        return kResultFalse;
    }
    // queryInterface already added a reference, so the loop is adopted, not shared again.
    auto loop = Counted<Linux::IRunLoop>::adopt(static_cast<Linux::IRunLoop*>(found));
    // For the X11 embed type the parent pointer carries the window's XID as an integer.
    const auto parent_window = static_cast<x11::XID>(reinterpret_cast<std::uintptr_t>(parent));
    Result<std::unique_ptr<view::Window>> opened =
        view::Window::open(parent_window, width_, height_, kept_, host_, std::move(loop));
    if (!opened) return kResultFalse;
    // window_ is set only on success; on failure the view stays detached and can be attached
    // again.
    window_ = std::move(opened).value();
    return kResultOk;
}

tresult View::removed() {
    window_.reset();
    return kResultOk;
}

// Wheel and keys come through the child window itself.
tresult View::onWheel(float) { return kResultFalse; }

tresult View::onKeyDown(char16, int16, int16) { return kResultFalse; }

tresult View::onKeyUp(char16, int16, int16) { return kResultFalse; }

tresult View::getSize(ViewRect* size) {
    if (size == nullptr) return kInvalidArgument;
    *size = ViewRect{0, 0, width_, height_};
    return kResultOk;
}

tresult View::onSize(ViewRect* size) {
    if (size == nullptr) return kInvalidArgument;
    const std::int64_t w = static_cast<std::int64_t>(size->right) - size->left;
    const std::int64_t h = static_cast<std::int64_t>(size->bottom) - size->top;
    // A zero or negative size from the host is stored as 1 pixel.
    width_ = static_cast<int>(std::clamp<std::int64_t>(w, 1, INT32_MAX));
    height_ = static_cast<int>(std::clamp<std::int64_t>(h, 1, INT32_MAX));
    // The new size is sent to the child window at once; while detached it is only kept for the
    // next attach.
    if (window_) window_->resize(width_, height_);
    return kResultOk;
}

tresult View::onFocus(TBool) { return kResultOk; }

tresult View::setFrame(IPlugFrame* frame) {
    auto taken = Counted<IPlugFrame>::share(frame);
    frame_.swap(taken);
    // `taken` holds the previous frame, released here.
    return kResultOk;
}

tresult View::canResize() { return kResultTrue; }

tresult View::checkSizeConstraint(ViewRect* rect) {
    if (rect == nullptr) return kInvalidArgument;
    *rect = constrained(*rect);
    return kResultOk;
}

}  // namespace corvalune::plugin
