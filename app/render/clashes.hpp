#pragma once
// The files a render writes must not be its input or each other: a render
// onto its own MIDI file, or a report onto the audio file, would destroy one
// of them and still end in success.
#include "app/render/render_args.hpp"
#include "engine/util/result.hpp"

namespace corvalune::app {

// Compares the audio file, the render report and (for a streaming render) the
// load report with each other and with the input. A file that exists is known
// by its device and inode, so other spellings, hard links and symbolic links
// are caught; one that does not exist yet by its absolute path with the links
// of its folders followed. Devices such as /dev/null lose nothing and may be
// named twice. The first clash gives, for example, "the output file song.mid
// is the input MIDI file; choose another path with -o."
Status check_clashes(const RenderArgs& args);

}  // namespace corvalune::app
