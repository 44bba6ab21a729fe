#pragma once
// An mp4 or mov file whose tags ffmpeg wrote as QuickTime keys
// (-movflags use_metadata_tags) holds its title only as such a key, which
// most players do not read: the title is added where they look for it.

#include <string>

#include "base/expected.h"

namespace qev {

// Moves the file's QuickTime key list (udta/meta with handler "mdta") up
// into moov, where phones keep it, and puts into udta an iTunes list
// (meta with handler "mdir") holding `title` as "©nam". Only the moov box at
// the end of the file is rewritten, behind its media, so no sample moves.
// False when the file is not laid out so (no key list, moov not last): it is
// then left as it is. The reason when it cannot be read or written.
Expected<bool> add_readable_title(const std::string& path, const std::string& title);

}  // namespace qev
