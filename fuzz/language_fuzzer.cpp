// Subtitle file names, from which the track's language is guessed.

#include <algorithm>
#include <cctype>

#include "engine/steps/subtitles.h"
#include "fuzz/fuzz_support.h"

// Takes the input bytes as a file name and aborts unless the guessed language code is exactly
// three lower-case letters, so even an empty or meaningless name has to yield a code.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qev;
  const std::string name(fuzz::as_text(data, size));
  const std::string code = infer_language_code_from_filename(name);
  fuzz::require(code.size() == 3 && std::all_of(code.begin(), code.end(),
                                                [](char c) { return std::islower(static_cast<unsigned char>(c)); }),
                "a three-letter lower-case code");
  return 0;
}
