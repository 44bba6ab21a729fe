// A subtitle path burned in through a filter graph: escaped for the filter's
// option parser and the graph parser, it must read back as the same path,
// whole, by ffmpeg's reading rules, which the reader below follows.

#include "engine/steps/command_builder.h"
#include "fuzz/fuzz_support.h"

namespace {

// One token as ffmpeg reads it (av_get_token): leading blanks skipped, a
// backslash takes the next character as it is, single quotes take everything
// up to the next quote as it is (a quote left open keeps none of its
// trailing blanks), the token ends before any character of
// `terms`, and trailing blanks that were neither escaped nor quoted are cut.
std::string read_token(std::string_view& text, std::string_view terms) {
  constexpr std::string_view kBlanks = " \n\t\r";
  std::size_t i = 0;
  while (i < text.size() && kBlanks.find(text[i]) != std::string_view::npos) ++i;
  std::string token;
  std::size_t kept = 0;  // length up to the last escaped or quoted character
  while (i < text.size() && terms.find(text[i]) == std::string_view::npos) {
    if (text[i] == '\\' && i + 1 < text.size()) {
      token += text[i + 1];
      kept = token.size();
      i += 2;
    } else if (text[i] == '\'') {
      ++i;
      while (i < text.size() && text[i] != '\'') token += text[i++];
      if (i < text.size()) {  // only a closed quote keeps its blanks
        ++i;
        kept = token.size();
      }
    } else {
      token += text[i++];
    }
  }
  std::size_t end = token.size();
  while (end > kept && kBlanks.find(token[end - 1]) != std::string_view::npos) --end;
  token.resize(end);
  text.remove_prefix(i);
  return token;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qev;
  using fuzz::require;
  const std::string path(fuzz::as_text(data, size));
  // A path holds no NUL, and ffmpeg's option strings end at one.
  if (path.find('\0') != std::string::npos) return 0;

  const std::string escaped = escape_filter_path(path);
  std::string_view graph = escaped;
  const std::string filter_arguments = read_token(graph, "[],;");
  require(graph.empty(), "the graph parser reads the whole escaped path as one filter's arguments");
  std::string_view options = filter_arguments;
  const std::string value = read_token(options, ":=");
  require(options.empty(), "the option parser reads the whole path as one value");
  require(value == path, "the path reads back as it was");
  return 0;
}
