#pragma once
// Which of two version texts is newer.

#include <string_view>

namespace qev {

// Compares dotted versions part by part: parts that are both whole numbers by
// their value (1.10 > 1.9, 2.0 > 1.9), other parts in plain text order; a
// version that is a prefix of another with more parts is older (1.2 < 1.2.0).
// Negative, zero or positive, as a three-way comparison.
int compare_versions(std::string_view a, std::string_view b);

// Whether a text (white space around it removed) can be a version: not empty,
// holding a digit, and only letters, digits and "._-+~", which an address
// carries unchanged (the version goes into the download's address). A page
// of HTML or a text with blanks or line feeds inside is none.
bool is_version_text(std::string_view text);

// Whether the service's version is newer than the installed one. An empty
// remote text is never newer.
bool update_is_due(std::string_view remote, std::string_view local);

}  // namespace qev
