/*
 * Checks the render arguments against the edition's rules in a fixed order and stops at the first
 * rule broken. Each refusal reads as kEditionSentence followed by its reason. When every rule
 * passes, --space is rewritten to the room's spelling in PLAYER_ROOMS.
 */
#include "app/render/edition.hpp"

#include <string>

#include "engine/params/selections.hpp"
#include "engine/util/text.hpp"

namespace corvalune::app {

namespace {

Error refusal(std::string_view rest) {
    return Error{std::string(kEditionSentence) + std::string(rest)};
}

}  // namespace

Status player_only(RenderArgs& args) {
    SoundArgs& sound = args.sound;
    if (sound.preset != "default") return refusal(": \"" + sound.preset + "\" is a Corvalune preset");
    if (sound.preset_file) return refusal(": a preset file (" + sound.preset_file->string() + ") is for Corvalune");
    if (sound.piano || sound.style) return refusal(": --piano and --style are Corvalune's");
    if (!sound.curves.empty()) return refusal(": --curve is Corvalune's");
    for (const std::string& set : sound.sets) {
        const std::size_t equals = set.find('=');
        // Only the text before the first '=' is the key, and it is trimmed, so " dynamics =3"
        // passes; a --set with no '=' has no key and is refused.
        if (equals == std::string::npos || text::trim(std::string_view(set).substr(0, equals)) != "dynamics") {
            return refusal(": --set " + set + " is Corvalune's (the Player takes --set dynamics=N alone)");
        }
    }
    // With no --space given, the first listed room is filled in, so later code never sees an empty
    // space.
    if (!sound.space) {
        sound.space = std::string(PLAYER_ROOMS.front());
        return Status::success();
    }
    // Both sides go through selections::plain before they are compared. On a match, the listed
    // spelling replaces what was typed.
    const std::string key = selections::plain(*sound.space);
    for (const std::string_view room : PLAYER_ROOMS) {
        if (selections::plain(room) == key) {
            sound.space = std::string(room);
            return Status::success();
        }
    }
    std::string rooms;
    for (const std::string_view room : PLAYER_ROOMS) {
        if (!rooms.empty()) rooms += ", ";
        rooms += room;
    }
    return refusal(", in one of its rooms: " + rooms + " (not \"" + *sound.space + "\")");
}

}  // namespace corvalune::app
