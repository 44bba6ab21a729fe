#pragma once
// A new random UUID in its lower-case text form (libuuid): the installation's
// identifier, a window's name in the state database.

#include <string>

namespace qev {

std::string new_uuid();

}  // namespace qev
