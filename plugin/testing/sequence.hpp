#pragma once
// A short, fixed sequence of host calls and the audio it gives: the set-up,
// a chord with the sustain pedal, its release and an all-notes-off, over
// stereo and mono blocks. The test host plays it on the loaded bundle and a
// test program on the plug-in's classes linked in: the two must agree to the
// bit.
#include <vector>

#include "plugin/testing/host_objects.hpp"

namespace corvalune::testing {

inline constexpr int kSequenceBlock = 512;
inline constexpr int kSequenceBlocks = 48;

// Plays the sequence on a new, initialised instance and returns every output
// sample, block after block (a stereo block left then right, a mono block its
// one channel). Empty when a set-up call fails.
inline std::vector<float> play_sequence(IComponent& component, IAudioProcessor& processor) {
    std::vector<float> out;
    // Offline, as a bounce: in real time a note whose build is late waits, so
    // two plays would agree only on a quiet machine.
    ProcessSetup setup{kOffline, kSample32, kSequenceBlock, 48000.0};
    if (processor.setupProcessing(&setup) != kResultOk || component.setActive(1) != kResultOk ||
        processor.setProcessing(1) != kResultOk) {
        return out;
    }
    for (int block = 0; block < kSequenceBlocks; ++block) {
        EventList events;
        ParameterChanges changes;
        ParamQueue sustain(0), all_notes_off(4);
        if (block == 0) {
            events.events = {EventList::note_on(0, 0, 48, 0.8f), EventList::note_on(37, 0, 55, 0.6f),
                             EventList::note_on(300, 1, 64, 0.9f), EventList::note_on(301, 2, 72, 0.5f)};
            sustain.points = {{200, 1.0}};
        } else if (block == 20) {
            events.events = {EventList::note_off(10, 0, 48), EventList::note_off(11, 0, 55),
                             EventList::note_off(12, 1, 64)};
            sustain.points = {{400, 0.0}};
        } else if (block == 30) {
            events.events = {EventList::note_on(100, 3, 96, 1.0f)};
            all_notes_off.points = {{480, 1.0}};
        }
        if (!sustain.points.empty()) changes.queues.push_back(&sustain);
        if (!all_notes_off.points.empty()) changes.queues.push_back(&all_notes_off);

        // Every fourth block goes to a mono bus.
        Buffers b(block % 4 == 3 ? 1 : 2, kSequenceBlock);
        b.data.processMode = kOffline;
        b.data.inputEvents = &events;
        b.data.inputParameterChanges = &changes;
        processor.process(b.data);
        for (const auto& channel : b.samples) out.insert(out.end(), channel.begin(), channel.end());
    }
    processor.setProcessing(0);
    component.setActive(0);
    return out;
}

}  // namespace corvalune::testing
