#pragma once
// Ed25519 signatures of the releases. Every file the updater installs from,
// and the version text that names it, comes with a signature file at the same
// address plus ".sig": one line, the base64 of the raw 64-byte signature. The
// public key that checks them is built in, so neither the service nor the
// user's environment can choose whom to trust.

#include <string>
#include <string_view>

#include "base/expected.h"

namespace qev {

// The public key (PEM) this build trusts; empty when it was built without one.
const std::string& built_in_release_key();

// Checks `signature_text` (the signature file's content; one line, blanks
// around it allowed) over `data` with `public_key_pem`; fails with the reason
// it does not verify.
Expected<void> verify_release_signature(std::string_view public_key_pem, std::string_view data,
                                        std::string_view signature_text);

// The same over the regular file at `path`, mapped rather than read: a
// release is checked without holding a copy of it in memory.
Expected<void> verify_release_signature_of_file(std::string_view public_key_pem, const std::string& path,
                                                std::string_view signature_text);

}  // namespace qev
