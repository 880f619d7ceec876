/*
 * Renders the oscillators of one pass of a voice into the channels, and prunes the ones that have
 * gone silent. Each oscillator's step for the damper engagement comes from step_for; in the
 * Strands pass it is turned by the strand's rotor. After its less send, the oscillator runs alone
 * through run_osc or, on the vector path, with the next oscillator of the same pass through
 * add_osc_pair, and its returned state replaces the old one. drop_silent keeps wash_ids in step
 * with the oscillators so the pedal wash can still find each one's first place.
 */
#include "engine/stream/voice_oscs.hpp"

#include <string>

#include "engine/util/fatal.hpp"

namespace corvalune::stream::synth {
namespace {

// Pass::All accepts any strand value; the other two passes accept only 0 to kStrands - 1 or
// kNoStrand.
bool in_pass(const Osc& o, Pass pass) {
    if (pass == Pass::All) return true;
    if (o.strand < kStrands) return pass == Pass::Strands;
    if (o.strand == kNoStrand) return pass == Pass::Rest;
    fatal("oscillator strand " + std::to_string(o.strand) + " is neither a strand (0 to 19) nor none (255)");
}

std::size_t next_in_pass(const std::vector<Osc>& oscs, std::size_t i, Pass pass) {
    for (std::size_t j = i + 1; j < oscs.size(); ++j)
        if (in_pass(oscs[j], pass)) return j;
    return oscs.size();
}

Cx rotation(Osc& o, const Voice& v, Pass pass, double d) {
    const Cx m = step_for(o, d);
    return pass == Pass::Strands ? mul(m, v.strand_rotor[o.strand]) : m;
}

void send_less(const Voice& v, Osc& o, Cx m, const Channels& ch) {
    if (v.less_send && o.less_gain != 0.0f) add_less(o, m, v.stereo, ch.less);
}

// Renders oscillators i and j, of one kind, together.
void render_two(Voice& v, Osc& a, Osc& b, Pass pass, double d, const Channels& ch) {
    const std::size_t n = ch.size();
    const Cx ma = rotation(a, v, pass, d);
    const Cx mb = rotation(b, v, pass, d);
    const Steps sa = step_powers(a, ma, n);
    const Steps sb = step_powers(b, mb, n);
    send_less(v, a, ma, ch);
    send_less(v, b, mb, ch);
    std::span<float> left = ch.left;
    bool stereo = false;
    if (v.stereo) {
        // One output buffer is chosen from a's kind alone, which is why render_pass pairs only
        // oscillators of equal kind on stereo voices; a mono voice writes every oscillator into
        // ch.left.
        switch (kind_of(a)) {
            case OscKind::LeftOnly: left = ch.left_only; break;
            case OscKind::RightOnly: left = ch.right_only; break;
            case OscKind::Full: stereo = true; break;
        }
    }
    const PairOsc pa{a.state, ma, sa, a.left_gain, a.right_sin, a.right_cos, {}};
    const PairOsc pb{b.state, mb, sb, b.left_gain, b.right_sin, b.right_cos, {}};
    const auto [za, zb] = add_osc_pair(pa, pb, stereo, left, ch.right);
    a.state = za;
    b.state = zb;
}

}  // namespace

void render_pass(Voice& v, Pass pass, double d, const Channels& ch, bool vector) {
    const std::size_t n = ch.size();
    std::vector<Osc>& oscs = v.oscs;
    for (std::size_t i = 0; i < oscs.size();) {
        if (!in_pass(oscs[i], pass)) {
            ++i;
            continue;
        }
        if (vector) {
            const std::size_t j = next_in_pass(oscs, i, pass);
            if (j < oscs.size() && (!v.stereo || kind_of(oscs[i]) == kind_of(oscs[j]))) {
                render_two(v, oscs[i], oscs[j], pass, d, ch);
                // Oscillators between i and j are outside the pass, so jumping past j skips none
                // that needed rendering.
                i = j + 1;
                continue;
            }
        }
        Osc& o = oscs[i];
        const Cx m = rotation(o, v, pass, d);
        step_powers(o, m, n);
        send_less(v, o, m, ch);
        o.state = run_osc(o, m, v.stereo, ch.left, ch.right, ch.left_only, ch.right_only);
        ++i;
    }
}

void drop_silent(Voice& v) {
    const auto silent = [](const Osc& o) { return norm(o.state) < 1e-12; };
    // Without one wash id per oscillator there is nothing to keep aligned; otherwise both lists
    // are compacted in one sweep so wash_ids[k] still names oscillator k's place in the first
    // order.
    if (v.wash_ids.size() != v.oscs.size()) {
        std::erase_if(v.oscs, silent);
        return;
    }
    std::size_t kept = 0;
    for (std::size_t i = 0; i < v.oscs.size(); ++i) {
        if (silent(v.oscs[i])) continue;
        v.oscs[kept] = v.oscs[i];
        v.wash_ids[kept] = v.wash_ids[i];
        ++kept;
    }
    v.oscs.resize(kept);
    v.wash_ids.resize(kept);
}

}  // namespace corvalune::stream::synth
