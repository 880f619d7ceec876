#pragma once
// What the composer link says: OSC messages made of an address and a list of
// arguments, with the time tag of the bundle they came in.
#include <bit>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace corvalune::osc {

// An OSC time tag: seconds since 1 January 1900 in the upper 32 bits, the
// fraction of a second in units of 2^-32 s in the lower 32.
using TimeTag = std::uint64_t;

// One argument. Types the link has no use for decode as Other, which carries
// no value but keeps the position of later arguments right; the encoder
// leaves Other out altogether.
class Arg {
public:
    enum class Kind : std::uint8_t { Int, Float, String, Other };
    struct Other {};

    Arg(std::int32_t value) : v_(value) {}
    Arg(float value) : v_(value) {}
    Arg(std::string value) : v_(std::move(value)) {}
    Arg(const char* value) : v_(std::string(value)) {}
    Arg(Other value) : v_(value) {}

    Kind kind() const { return static_cast<Kind>(v_.index()); }
    // The value when the argument is of that kind, else null.
    const std::int32_t* if_int() const { return std::get_if<std::int32_t>(&v_); }
    const float* if_float() const { return std::get_if<float>(&v_); }
    const std::string* if_string() const { return std::get_if<std::string>(&v_); }

    // Floats compare by their bits: the codec carries them bit for bit, NaN
    // payloads included.
    friend bool operator==(const Arg& a, const Arg& b) {
        if (a.kind() != b.kind()) return false;
        switch (a.kind()) {
            case Kind::Int: return *a.if_int() == *b.if_int();
            case Kind::Float:
                return std::bit_cast<std::uint32_t>(*a.if_float()) == std::bit_cast<std::uint32_t>(*b.if_float());
            case Kind::String: return *a.if_string() == *b.if_string();
            case Kind::Other: return true;
        }
        return false;
    }

private:
    std::variant<std::int32_t, float, std::string, Other> v_;
};

struct Message {
    // Absent for a message that came alone, or whose bundles all said
    // "immediately".
    std::optional<TimeTag> time_tag;
    // Begins with "/" in every decoded message.
    std::string address;
    std::vector<Arg> args;

    friend bool operator==(const Message&, const Message&) = default;
};

}  // namespace corvalune::osc
