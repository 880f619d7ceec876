#pragma once
// The texts of a render to file: the numbered file name, a word fit for a file
// name, and a duration in minutes and seconds.
#include <filesystem>
#include <string>
#include <string_view>

namespace corvalune::live {

// The folder joined with "{word}_{number:03}.flac", the number one more than
// the largest that a file of the folder carries after "{word}_" in its stem
// (whatever its extension), 1 when none does or the folder cannot be listed.
// The number never names a file that exists: past the largest 32-bit number,
// which a stem no longer counts, the next free number is taken.
std::filesystem::path numbered(const std::filesystem::path& folder, std::string_view word);

// Spaces become "_", letters and digits (in the Unicode sense), "-" and "_"
// stay, everything else goes; "untitled" when nothing is left.
std::string file_word(std::string_view text);

// "{minutes}:{seconds:04.1}", e.g. "1:05.0" for 65 s.
std::string mmss(double seconds);

}  // namespace corvalune::live
