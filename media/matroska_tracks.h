#pragma once
// In-place edits of a Matroska file's track headers, where ffmpeg's muxer
// writes what no option of it leaves out.

#include <string>

#include "base/expected.h"

namespace qev {

// Turns every Dolby Vision configuration record of the file's tracks (a
// BlockAdditionMapping of type dvcC or dvvC) into void space of the same
// size, so that no byte moves and the file claims no Dolby Vision; the
// tracks' CRC-32, when there is one, is written again. How many records
// there were (0 for a file with none); the reason when the file is no
// Matroska file that can be read and written.
Expected<int> void_dolby_vision_records(const std::string& path);

}  // namespace qev
