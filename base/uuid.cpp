/*
 * Generates a binary id, then formats it.
 */
#include "base/uuid.h"

#include <uuid/uuid.h>

namespace qev {

std::string new_uuid() {
  uuid_t id;
  uuid_generate_random(id);
  // 36 characters and the NUL.
  char text[37];
  uuid_unparse_lower(id, text);
  return text;
}

}  // namespace qev
