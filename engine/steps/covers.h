#pragma once
// A Matroska output carries its source's cover as an attachment, which
// ffmpeg takes only from a file: the pictures are first copied out of the
// source into a folder of their own.

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "engine/steps/source_streams.h"
#include "media/probe_record.h"

namespace qev {

class Reporter;

// Copies each picture of `selection.covers_to_attach` out of `src_file`,
// unchanged, into a private folder under the temporary directory, named as
// the source named it, and lists it in `selection.cover_files`. A picture
// that cannot be copied is left out with a debug line (the output then lacks
// it, and its source stays). The folder goes with the last copy of the
// returned handle: keep it until the encode has ended.
std::shared_ptr<const void> extract_covers(const std::string& ffmpeg_path, const std::string& src_file,
                                           const std::vector<StreamInfo>& streams, StreamSelection& selection,
                                           Reporter& reporter, const std::atomic<bool>* cancel);

// The file name a cover keeps: the source's own name for it without any
// folder, or "cover" with the picture's usual extension.
std::string cover_file_name(const StreamInfo& cover, std::size_t number);

// What a Matroska reader is told the attachment is.
std::string cover_mimetype(const StreamInfo& cover);

}  // namespace qev
