/*
 * Finds the .srt files that belong to a source and makes them usable: readable as UTF-8 with LF
 * line ends, under plain names if asked. collect_subtitles drives it, taking the .srt beside the
 * source first and then the others in the folder. Each file is converted in place before it enters
 * the collection; renaming follows once the list is complete, and for embedding a last pass keeps
 * the files in which ffprobe finds a subtitle stream. A separate lookup guesses a language code
 * from a file's name.
 */
#include "engine/steps/subtitles.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <iconv.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utf8proc.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>

#include "base/file_io.h"
#include "base/file_ops.h"
#include "base/text.h"
#include "engine/probe/media_probe.h"
#include "reporting/reporter.h"

namespace qev {

// Rows are searched from the top and the first match wins, so "movie.en.fr" gives eng, not fra.
// Aliases must be lower case, because they are compared with a lowercased file name. Those longer
// than three letters match inside words too, so a new one must not be part of common title words.
const std::array<LanguageAliases, 31> LANGUAGE_ALIASES{{
    {"eng", {"english", "eng", "en"}},     {"fra", {"french", "fra", "fr"}},      {"spa", {"spanish", "spa", "es"}},
    {"deu", {"german", "deu", "de"}},      {"ita", {"italian", "ita", "it"}},     {"por", {"portuguese", "por", "pt"}},
    {"rus", {"russian", "rus", "ru"}},     {"jpn", {"japanese", "jpn", "ja"}},    {"kor", {"korean", "kor", "ko"}},
    {"chi", {"chinese", "chi", "zh"}},     {"nld", {"dutch", "nld", "nl"}},       {"pol", {"polish", "pol", "pl"}},
    {"tur", {"turkish", "tur", "tr"}},     {"ara", {"arabic", "ara", "ar"}},      {"hin", {"hindi", "hin", "hi"}},
    {"gre", {"greek", "gre", "el", "gr"}}, {"heb", {"hebrew", "heb", "he"}},      {"swe", {"swedish", "swe", "sv"}},
    {"fin", {"finnish", "fin", "fi"}},     {"dan", {"danish", "dan", "da"}},      {"nor", {"norwegian", "nor", "no"}},
    {"ron", {"romanian", "ron", "ro"}},    {"ces", {"czech", "ces", "cz", "cs"}}, {"hun", {"hungarian", "hun", "hu"}},
    {"tha", {"thai", "tha", "th"}},        {"vie", {"vietnamese", "vie", "vi"}},  {"ukr", {"ukrainian", "ukr", "ua"}},
    {"ind", {"indonesian", "ind", "id"}},  {"tgl", {"tagalog", "tgl", "tl"}},     {"srp", {"serbian", "srp", "sr"}},
    {"hrv", {"croatian", "hrv", "hr"}},
}};

namespace {

namespace fs = std::filesystem;

// A FIFO named like a subtitle cannot hold the run: the read never blocks.
Expected<std::string, SubtitleFailure> read_whole_file(const std::string& path) {
  // Failing to read is reported as FileError, apart from Undecodable, because collect_subtitles
  // treats the two differently when burning.
  Expected<std::string> content = read_regular_file(path);
  if (content) return std::move(*content);
  return failure(
      SubtitleFailure{SubtitleFailure::Kind::FileError, fmt::format("cannot read {}: {}", path, content.error())});
}

// Decodes with iconv; nothing when the bytes are not valid in that encoding.
std::optional<std::string> decode(std::string_view bytes, const char* encoding) {
  iconv_t cd = iconv_open("UTF-8", encoding);
  // NOLINTNEXTLINE(performance-no-int-to-ptr): iconv's failure value is this cast
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  // Room for the worst case, as a UTF-8 character takes at most four bytes: 10 input bytes get 56.
  // One iconv call is therefore enough, and a full buffer cannot be mistaken for invalid input.
  std::string out(bytes.size() * 4 + 16, '\0');
  char* in_ptr = const_cast<char*>(bytes.data());
  size_t in_left = bytes.size();
  char* out_ptr = out.data();
  size_t out_left = out.size();
  const size_t rc = iconv(cd, &in_ptr, &in_left, &out_ptr, &out_left);
  iconv_close(cd);
  if (rc == static_cast<size_t>(-1) || in_left != 0) return std::nullopt;
  // Cuts off the unused tail: 10 ASCII bytes leave 46 of the 56 free, so 10 are kept.
  out.resize(out.size() - out_left);
  return out;
}

// Tries the encodings from the most to the least telling: a UTF-16 byte order mark, then valid
// UTF-8, then the single-byte encodings, which accept nearly anything and so must come last.
// UTF-16 that fails to decode falls through to the rest.
std::optional<std::string> decode_text(std::string_view bytes) {
  const bool utf16_bom =
      bytes.size() >= 2 && ((bytes[0] == '\xFF' && bytes[1] == '\xFE') || (bytes[0] == '\xFE' && bytes[1] == '\xFF'));
  if (utf16_bom) {
    // iconv's "UTF-16" reads the mark and drops it; it is written back in UTF-8.
    if (auto text = decode(bytes, "UTF-16")) return "\xEF\xBB\xBF" + *text;
  }
  // Only the check sees NULs as spaces; the text returned is the original bytes, NULs included.
  std::string without_nul(bytes);
  std::replace(without_nul.begin(), without_nul.end(), '\0', ' ');
  if (is_valid_utf8(without_nul)) return std::string(bytes);
  // Windows-1252 before ISO-8859-1: the latter accepts every byte and would
  // turn curly quotes, dashes and euro signs into control characters.
  for (const char* encoding : {"WINDOWS-1252", "ISO-8859-1"}) {
    if (auto text = decode(bytes, encoding)) return text;
  }
  return std::nullopt;
}

// Turns CRLF and a lone CR into one LF each: "a\r\nb\rc" becomes "a\nb\nc".
std::string with_lf_line_ends(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out.push_back('\n');
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// Letters and numbers of any script pass, so accented or Cyrillic names survive. Combining marks
// are not in the list: an "é" stored as "e" plus an accent becomes "e_".
bool is_safe_character(utf8proc_int32_t code) {
  if (code == '_' || code == '.' || code == '-') return true;
  switch (utf8proc_category(code)) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
      return true;
    default:
      return false;
  }
}

// Puts one underscore for each unsafe character, not for each of its bytes, and does not merge
// them: "My Film (1)" becomes "My_Film__1_".
std::string safe_name(const std::string& name) {
  std::string out;
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(name.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(name.size());
  while (left > 0) {
    utf8proc_int32_t code = 0;
    const utf8proc_ssize_t n = utf8proc_iterate(p, left, &code);
    // Stepping a single byte keeps the loop moving and lets it pick up again at the next valid
    // character.
    if (n <= 0) {  // a byte that is no character at all
      out.push_back('_');
      ++p;
      --left;
      continue;
    }
    if (is_safe_character(code)) {
      out.append(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
    } else {
      out.push_back('_');
    }
    p += n;
    left -= n;
  }
  return out;
}

// The path with links, "." and ".." resolved; as written when it cannot be.
std::string canonical_form(const std::string& path) {
  // canonical fails for a path that does not exist; the fallback then tidies the text without
  // resolving links.
  std::error_code ec;
  const fs::path resolved = fs::canonical(path, ec);
  return ec ? fs::path(path).lexically_normal().string() : resolved.string();
}

// stat follows links, so a link to a regular file counts as one.
bool is_regular_file(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

}  // namespace

// Decoding must come before the line ends: in UTF-16 a CR is a two-byte unit, and rewriting single
// bytes would break the text.
std::optional<std::string> subtitle_text_as_utf8(std::string_view bytes) {
  const std::optional<std::string> text = decode_text(bytes);
  if (!text) return std::nullopt;
  return with_lf_line_ends(*text);
}

Expected<std::string, SubtitleFailure> ensure_utf8_encoding(const std::string& path) {
  const Expected<std::string, SubtitleFailure> bytes = read_whole_file(path);
  if (!bytes) return failure(bytes.error());
  const std::optional<std::string> utf8 = subtitle_text_as_utf8(*bytes);
  if (!utf8) {
    return failure(SubtitleFailure{SubtitleFailure::Kind::Undecodable,
                                   fmt::format("Unable to decode file {} with tried encodings.", path)});
  }
  // The file is written only when its content changes, so one already in UTF-8 with LF ends stays
  // untouched and a second call does nothing.
  if (*utf8 != *bytes) {
    if (const Expected<void> replaced = replace_file_content(path, *utf8); !replaced) {
      return failure(SubtitleFailure{SubtitleFailure::Kind::FileError, replaced.error()});
    }
  }
  return path;
}

// Returns the path the file has afterwards. When the rename fails that is the old path, so a
// caller can go on with the result either way. Only the stem is cleaned; folder and extension stay
// as they are.
std::string sanitize_subtitle_filename(const std::string& filepath, Reporter& reporter) {
  const fs::path path(filepath);
  const std::string stem = path.stem().string();
  const std::string safe = safe_name(stem);
  if (safe == stem) return filepath;
  std::string safe_path = (path.parent_path() / (safe + path.extension().string())).string();
  // Never replaces another file: with "a b.srt" and "a_b.srt" side by side, the first keeps its
  // name.
  if (const auto renamed = rename_no_replace(filepath, safe_path); !renamed) {
    const std::string reason = renamed.error().error == EEXIST
                                   ? fmt::format("a file named {} already exists", safe_path)
                                   : renamed.error().reason();
    reporter.debug(fmt::format("⚠️ Failed to rename subtitle {}: {}", filepath, reason));
    return filepath;
  }
  reporter.debug(fmt::format("✅ Renamed subtitle: {} → {}", filepath, safe_path));
  return safe_path;
}

std::string infer_language_code_from_filename(const std::string& path) {
  // A language's name counts anywhere in the file name ("Movie.FrenchSDH");
  // a two- or three-letter code only as a word of its own ("movie.en"), or
  // "movie" would read as Vietnamese and "friends" as English.
  const std::string stem = to_lower_ascii(fs::path(path).stem().string());
  std::vector<std::string> words;
  std::string word;
  // The added "." closes the last word, which would otherwise never be stored: "movie.en" gives
  // "movie" and "en".
  for (const char c : stem + ".") {
    if (std::isalnum(static_cast<unsigned char>(c))) {
      word.push_back(c);
    } else if (!word.empty()) {
      words.push_back(std::move(word));
      word.clear();
    }
  }
  for (const LanguageAliases& row : LANGUAGE_ALIASES) {
    for (const std::string_view alias : row.aliases) {
      if (alias.empty()) continue;
      const bool found = alias.size() > 3 ? stem.find(alias) != std::string::npos
                                          : std::find(words.begin(), words.end(), alias) != words.end();
      if (found) return std::string(row.code);
    }
  }
  // "und" is the ISO 639-2 code for an undetermined language.
  return "und";
}

namespace {

// The names of a folder's .srt files (any case), as the folder lists them.
std::vector<std::string> srt_names_in(const std::string& folder) {
  // A folder that cannot be opened gives an empty list, not an error. The names are unsorted, so
  // which file comes first depends on the file system.
  std::vector<std::string> listed;
  if (DIR* dir = opendir(folder.c_str())) {
    while (const dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (to_lower_ascii(name).ends_with(".srt")) listed.push_back(name);
    }
    closedir(dir);
  }
  return listed;
}

// Every collected file under its sanitised name, the burned one included.
void use_sanitized_names(SubtitleCollection& c, Reporter& reporter) {
  for (std::string& path : c.embed_paths) {
    const std::string renamed = sanitize_subtitle_filename(path, reporter);
    // Compared before path is overwritten; afterwards the old name would be gone and burn_path
    // would point to a file that has moved.
    if (c.burn_path == path) c.burn_path = renamed;
    path = renamed;
  }
  // By now both hold the new names, so a burn_path found in the list has already been handled.
  if (c.burn_path && std::find(c.embed_paths.begin(), c.embed_paths.end(), *c.burn_path) == c.embed_paths.end()) {
    c.burn_path = sanitize_subtitle_filename(*c.burn_path, reporter);
  }
}

// Only a file ffprobe reads a subtitle stream from is embedded.
void keep_those_with_a_stream(SubtitleCollection& c, const MediaProbe& probe, Reporter& reporter) {
  // embed_paths keeps every file; those that pass are listed separately, in the same order.
  for (const std::string& path : c.embed_paths) {
    if (probe.has_subtitle_stream(path)) {
      c.valid_embed_paths.push_back(path);
    } else {
      reporter.debug(fmt::format("⚠️ Skipping invalid or empty subtitle file: {}", path));
    }
  }
}

}  // namespace

// Fails only in Burn mode, when a file cannot be read or rewritten. An undecodable file is skipped
// in every mode, and a folder without usable files gives an empty collection.
Expected<SubtitleCollection> collect_subtitles(const std::string& src_file, const std::string& src_folder,
                                               SubtitleMode mode, bool sanitize, const MediaProbe& probe,
                                               Reporter& reporter) {
  SubtitleCollection c;
  // Paths are compared in one form: "dir/./videos", "dir/videos/" and a link
  // to the folder all name the same files.
  std::set<std::string> seen;
  // Whether the file is ready to use, or why the source fails.
  const auto prepare = [&](const std::string& path) -> Expected<bool> {
    // Marked as seen even if preparing it fails, so the folder scan does not try and report the
    // matching file twice.
    seen.insert(canonical_form(path));
    const Expected<std::string, SubtitleFailure> ready = ensure_utf8_encoding(path);
    if (ready) return true;
    if (ready.error().kind == SubtitleFailure::Kind::Undecodable) {
      reporter.debug(fmt::format("⚠️ Skipping non-decodable subtitle: {}", path));
      return false;
    }
    // Burning needs the file it would burn; the other modes go on without it.
    if (mode == SubtitleMode::Burn) return failure(ready.error().reason);
    const std::string line = fmt::format("⚠️ Could not prepare subtitle {}: {}", path, ready.error().reason);
    if (mode == SubtitleMode::Embed) {
      reporter.log(line);
    } else {
      reporter.debug(line);
    }
    return false;
  };

  const fs::path source(src_file);
  // For "/films/a.mkv" this is "/films/a.srt". It goes first so that it takes precedence over
  // whatever the folder lists.
  const std::string matching = (source.parent_path() / (source.stem().string() + ".srt")).string();
  if (is_regular_file(matching)) {
    const Expected<bool> prepared = prepare(matching);
    if (!prepared) return failure(prepared.error());
    if (*prepared) {
      c.burn_path = matching;
      c.embed_paths.push_back(matching);
      reporter.debug(fmt::format("🔥 Using matching .srt file: {}", matching));
    }
  }

  const fs::path folder = fs::path(src_folder).lexically_normal();
  for (const std::string& name : srt_names_in(src_folder)) {
    const std::string full_path = (folder / name).string();
    // Folders, FIFOs, sockets and devices are passed over unopened.
    if (!is_regular_file(full_path) || seen.contains(canonical_form(full_path))) continue;
    const Expected<bool> prepared = prepare(full_path);
    if (!prepared) return failure(prepared.error());
    if (!*prepared) continue;
    // Only burning falls back on an unrelated file, and only while no earlier one was chosen.
    if (!c.burn_path && mode == SubtitleMode::Burn) {
      c.burn_path = full_path;
      reporter.debug(fmt::format("🔥 Using first found .srt in folder: {}", full_path));
    }
    c.embed_paths.push_back(full_path);
  }

  // Renaming waits until the scan is over, since the listed names and the seen paths are the old
  // ones. It must precede the stream check, so that valid_embed_paths holds names that still
  // exist.
  if (sanitize && mode != SubtitleMode::Remove) use_sanitized_names(c, reporter);
  if (mode == SubtitleMode::Embed) keep_those_with_a_stream(c, probe, reporter);
  return c;
}

}  // namespace qev
