#include "engine/model/hammer.hpp"

#include <immintrin.h>

#include <array>
#include <cmath>
#include <mutex>
#include <numbers>
#include <string>

#include "engine/util/cpu.hpp"
#include "engine/util/dmath.hpp"
#include "engine/util/fatal.hpp"
#include "engine/util/numeric.hpp"

namespace corvalune::hammer {
namespace {

constexpr double kPi = std::numbers::pi;
constexpr double kTwoPi = 2.0 * std::numbers::pi;
// Below this, w^2 - sigma^2 is floored: the mode is overdamped.
constexpr double kFloor = 1e-9;
// ln(1000): a 60 dB fall in amplitude.
constexpr double kSixtyDb = 6.907755278982137;

double sinc(double a) { return std::fabs(a) < 1e-9 ? 1.0 : dm::sin(a) / a; }

// One mode's exact damped-oscillator step under a force held over the step.
inline void step_one(ModeBank& b, std::size_t k, double force, double mass) {
    const double g = b.shape[k] * force / mass / b.stiff[k];
    const double xp = b.x[k] - g;
    const double a = b.sigma[k] * xp + b.v[k];
    const double x = (a / b.wd[k] * b.sine[k] + xp * b.cosine[k]) * b.decay[k] + g;
    const double v = (b.v[k] * b.cosine[k] - (b.sigma[k] * a / b.wd[k] + xp * b.wd[k]) * b.sine[k]) * b.decay[k];
    b.x[k] = x;
    b.v[k] = v;
}

// The contact integral of the felt law: a 2000-point midpoint rule for
// the integral over [0, 1] of du / sqrt(1 - u^(p+1)), after u = 1 - x^2.
double contact_integral(double p) {
    double sum = 0.0;
    for (int i = 0; i < 2000; ++i) {
        const double x = (i + 0.5) / 2000.0;
        sum += 2.0 * x / std::sqrt(num::max(1.0 - dm::pow(1.0 - x * x, p + 1.0), 1e-15));
    }
    return sum / 2000.0;
}

// The contact integral depends on the key alone; each key's is computed once
// per process, on first use.
double key_contact_integral(std::size_t key, double p) {
    static std::array<std::once_flag, 128 - 21> once;
    static std::array<double, 128 - 21> value{};
    std::call_once(once[key], [&] { value[key] = contact_integral(p); });
    return value[key];
}

}  // namespace

void modes_step_plain(ModeBank& bank, double force, double mass) {
    const std::size_t n = bank.x.size();
    for (std::size_t k = 0; k < n; ++k) step_one(bank, k, force, mass);
}

__attribute__((target("avx2"))) void modes_step_avx2(ModeBank& bank, double force, double mass) {
    const std::size_t n = bank.x.size();
    const __m256d f = _mm256_set1_pd(force);
    const __m256d m = _mm256_set1_pd(mass);
    std::size_t k = 0;
    for (; k + 4 <= n; k += 4) {
        const __m256d shape = _mm256_loadu_pd(&bank.shape[k]);
        const __m256d stiff = _mm256_loadu_pd(&bank.stiff[k]);
        const __m256d sigma = _mm256_loadu_pd(&bank.sigma[k]);
        const __m256d wd = _mm256_loadu_pd(&bank.wd[k]);
        const __m256d sn = _mm256_loadu_pd(&bank.sine[k]);
        const __m256d cs = _mm256_loadu_pd(&bank.cosine[k]);
        const __m256d e = _mm256_loadu_pd(&bank.decay[k]);
        const __m256d x0 = _mm256_loadu_pd(&bank.x[k]);
        const __m256d v0 = _mm256_loadu_pd(&bank.v[k]);
        const __m256d g = _mm256_div_pd(_mm256_div_pd(_mm256_mul_pd(shape, f), m), stiff);
        const __m256d xp = _mm256_sub_pd(x0, g);
        const __m256d a = _mm256_add_pd(_mm256_mul_pd(sigma, xp), v0);
        const __m256d x = _mm256_add_pd(
            _mm256_mul_pd(_mm256_add_pd(_mm256_mul_pd(_mm256_div_pd(a, wd), sn), _mm256_mul_pd(xp, cs)), e), g);
        const __m256d turn = _mm256_add_pd(_mm256_div_pd(_mm256_mul_pd(sigma, a), wd), _mm256_mul_pd(xp, wd));
        const __m256d v = _mm256_mul_pd(_mm256_sub_pd(_mm256_mul_pd(v0, cs), _mm256_mul_pd(turn, sn)), e);
        _mm256_storeu_pd(&bank.x[k], x);
        _mm256_storeu_pd(&bank.v[k], v);
    }
    for (; k < n; ++k) step_one(bank, k, force, mass);
}

void modes_step(ModeBank& bank, double force, double mass) {
    if (cpu::use_avx2()) {
        modes_step_avx2(bank, force, mass);
    } else {
        modes_step_plain(bank, force, mass);
    }
}

StrikeResult strike(const StrikeInput& in, double sample_rate) {
    // Key index arithmetic is 8-bit: a MIDI key below 21 wraps past 106.
    if (in.key > 127 - 21) fatal("hammer strike asked for key index " + std::to_string(in.key) + ", below the keyboard");
    const double kappa = static_cast<double>(in.key) / 87.0;
    const double p = 2.3 + 0.7 * kappa;
    const double p_force = p + in.exponent_offset;
    const double integral = key_contact_integral(in.key, p);
    const double dt = 1.0 / (4.0 * sample_rate);

    const double length = num::min(0.05 * dm::exp2(0.92 * (87.0 - static_cast<double>(in.key)) / 12.0), 1.95);
    const double width = 0.022 - 0.012 * kappa;
    const double base_mass = 0.011 - 0.0055 * kappa;
    const double hammer_mass = in.mass_scale * base_mass;

    const double tc = 0.006 * dm::pow(0.175, kappa);
    const double q = dm::pow(tc / (2.0 * integral), p + 1.0);
    const double stiffness = in.stiffness_scale * 13.5 * base_mass * (p + 1.0) / (2.0 * q);

    const std::size_t n = in.mode_freqs.size();
    ModeBank bank;
    for (auto* list : {&bank.decay, &bank.cosine, &bank.sine, &bank.wd, &bank.sigma, &bank.shape, &bank.stiff,
                       &bank.x, &bank.v}) {
        list->assign(n, 0.0);
    }
    std::vector<bool> overdamped(n, false);
    for (std::size_t k = 0; k < n; ++k) {
        const double m = static_cast<double>(k + 1);
        bank.shape[k] = dm::sin(m * kPi * in.strike_point) * sinc(m * kPi * width / (2.0 * length));
        const double w = kTwoPi * in.mode_freqs[k];
        const double sigma = k < in.mode_rates.size() ? in.mode_rates[k] : 1.0;
        const double spread = w * w - sigma * sigma;
        overdamped[k] = !(spread > kFloor);
        const double wd = std::sqrt(num::max(spread, kFloor));
        bank.decay[k] = dm::exp(-sigma * dt);
        bank.cosine[k] = dm::cos(wd * dt);
        bank.sine[k] = dm::sin(wd * dt);
        bank.wd[k] = wd;
        bank.sigma[k] = sigma;
        bank.stiff[k] = sigma * sigma + wd * wd;
    }

    // A string tension of 800 N and the wave speed 2 L f0.
    const double wave = 2.0 * length * in.fundamental;
    const double modal_mass =
        static_cast<double>(in.strings_struck == 0 ? 1 : in.strings_struck) * 0.5 * length * 800.0 / (wave * wave);

    StrikeResult out;
    double y = 0.0;
    double speed = in.velocity;
    double t = 0.0;
    double last = 0.0;
    bool in_contact = false;
    for (;;) {
        double s = 0.0;
        for (std::size_t k = 0; k < n; ++k) s += bank.x[k] * bank.shape[k];
        const double delta = y - s;
        const double force = delta > 0.0 ? stiffness * dm::pow(delta, p_force) : 0.0;
        if (force > 0.0) {
            if (!in_contact) ++out.contacts;
            out.contact_time += dt;
            in_contact = true;
            last = t;
        } else if (out.contacts > 0) {
            // Clear of the string for more than 2 ms and moving away: done.
            if (t - last > 0.002 && speed < 0.0) break;
            in_contact = false;
        }
        modes_step(bank, force, modal_mass);
        speed = speed - force / hammer_mass * dt;
        y = y + dt * speed;
        t = t + dt;
        if (t >= 0.03) break;
    }

    out.amplitudes.assign(n, 0.0);
    out.phases.assign(n, 0.0);
    for (std::size_t k = 0; k < n; ++k) {
        // A mode that does not ring after the blow gets no amplitude: an
        // overdamped one, whose ringing-form amplitude would only measure how
        // close its floored wd is to 0, and one that has died away by 60 dB
        // before the hammer left, whose amplitude referred back to the first
        // touch grows as exp(sigma t). At legal extremes ("sustain" 0,
        // "hf_ceiling" 0) both reach 1e64 and beyond and would drown every
        // real mode in the note builder's energy match.
        if (overdamped[k] || bank.sigma[k] * t >= kSixtyDb) continue;
        const double m = static_cast<double>(k + 1);
        const double x = bank.x[k];
        const double yq = -(bank.sigma[k] * x + bank.v[k]) / bank.wd[k];
        const double amp = m * dm::exp(bank.sigma[k] * t) * std::sqrt(x * x + yq * yq);
        double phase = dm::atan2(yq, x) - bank.wd[k] * t + ((k + 1) % 2 == 1 ? kPi : 0.0) + kPi / 2.0;
        phase = std::fmod(phase, kTwoPi);
        if (phase < 0.0) phase += kTwoPi;
        if (!std::isfinite(amp) || !std::isfinite(phase)) continue;
        out.amplitudes[k] = amp;
        out.phases[k] = phase;
    }
    return out;
}

}  // namespace corvalune::hammer
