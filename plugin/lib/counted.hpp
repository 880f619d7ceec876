#pragma once
// A counted reference to a COM-style object of the host: one addRef when
// taken, one release when dropped.
#include <utility>

namespace corvalune::plugin {

template <typename T>
class Counted {
public:
    Counted() = default;
    // Takes a reference of its own to p (null holds nothing).
    static Counted share(T* p) {
        if (p != nullptr) p->addRef();
        return Counted(p);
    }
    // Adopts a reference the caller already holds.
    static Counted adopt(T* p) { return Counted(p); }

    Counted(Counted&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    Counted& operator=(Counted&& other) noexcept {
        Counted(std::move(other)).swap(*this);
        return *this;
    }
    Counted(const Counted&) = delete;
    Counted& operator=(const Counted&) = delete;
    ~Counted() {
        if (p_ != nullptr) p_->release();
    }

    void swap(Counted& other) noexcept { std::swap(p_, other.p_); }
    T* get() const { return p_; }
    T* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }

private:
    explicit Counted(T* p) : p_(p) {}
    T* p_ = nullptr;
};

}  // namespace corvalune::plugin
