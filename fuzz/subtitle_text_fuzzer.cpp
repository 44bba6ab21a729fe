// Subtitle files in whatever encoding they come, and the UTF-8 mending of
// any text the program shows.

#include <algorithm>

#include "base/text.h"
#include "engine/steps/subtitles.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qev;
  using fuzz::require;
  const std::string_view bytes = fuzz::as_text(data, size);

  const std::string mended = to_valid_utf8(bytes);
  require(is_valid_utf8(mended), "mended text is UTF-8");
  if (is_valid_utf8(bytes)) require(mended == bytes, "valid UTF-8 is left as it is");

  if (const std::optional<std::string> text = subtitle_text_as_utf8(bytes)) {
    // A NUL byte is kept (ffmpeg reads past it); everything else is UTF-8.
    std::string without_nul = *text;
    std::replace(without_nul.begin(), without_nul.end(), '\0', ' ');
    require(is_valid_utf8(without_nul), "a decoded subtitle is UTF-8");
    require(text->find('\r') == std::string::npos, "a decoded subtitle has LF line ends only");
    // Decoding is done once: the result decodes to itself.
    require(subtitle_text_as_utf8(*text) == text, "decoding a decoded subtitle changes nothing");
  }
  return 0;
}
