#pragma once
// External subtitle files for one source video: found beside it, rewritten as
// UTF-8 in place, optionally given safe names, checked for a subtitle stream,
// and given a language code from their names.

#include <array>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.h"
#include "settings/encoder_settings.h"

namespace qev {

class MediaProbe;
class Reporter;

struct LanguageAliases {
  std::string_view code;
  std::array<std::string_view, 4> aliases;  // empty entries unused
};

// Searched in this order; the first row with a hit wins.
extern const std::array<LanguageAliases, 31> LANGUAGE_ALIASES;

// Why a subtitle file could not be prepared: the caller skips an
// undecodable file quietly, and says why of one it cannot read or write.
struct SubtitleFailure {
  enum class Kind { Undecodable, FileError };
  Kind kind;
  std::string reason;
};

// A subtitle file's bytes as UTF-8 with LF line ends (the encodings tried as
// below), or nothing when none decodes them.
std::optional<std::string> subtitle_text_as_utf8(std::string_view bytes);

// Rewrites the file as UTF-8 with LF line ends and returns its path. Tried in
// order: UTF-16 with a byte-order mark, UTF-8 (a byte-order mark included),
// Windows-1252, ISO-8859-1. A file whose bytes would not change is left as it
// is; a rewrite goes through a temporary file and a rename. Fails when
// nothing decodes or the file cannot be read or written.
Expected<std::string, SubtitleFailure> ensure_utf8_encoding(const std::string& path);

// Renames the file so that its base name holds only letters, digits, "_", "."
// and "-"; never replaces an existing file. Returns the path it has now.
std::string sanitize_subtitle_filename(const std::string& filepath, Reporter& reporter);

// "eng", "fra", ... from the file name, case aside: a language's name anywhere
// in it, or a code as a word of its own; "und" when nothing matches.
std::string infer_language_code_from_filename(const std::string& path);

struct SubtitleCollection {
  std::vector<std::string> embed_paths;
  std::optional<std::string> burn_path;
  std::vector<std::string> valid_embed_paths;  // mode "embed" only
};

// Finds and prepares the subtitle files for src_file (a normalised path) in
// src_folder; what is not a regular file is passed over unopened. A file that
// cannot be read or rewritten fails the source only when burning (the reason);
// otherwise it is left out with "⚠️ Could not prepare subtitle {path}: {e}"
// (status log when embedding, debug log otherwise).
Expected<SubtitleCollection> collect_subtitles(const std::string& src_file, const std::string& src_folder,
                                               SubtitleMode mode, bool sanitize, const MediaProbe& probe,
                                               Reporter& reporter);

}  // namespace qev
