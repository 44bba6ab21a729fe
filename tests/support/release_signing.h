#pragma once
// Release keys and signatures for the tests: an Ed25519 key pair made in
// memory, and signature files as the release script writes them.

#include <string>
#include <string_view>

namespace qev::test {

struct ReleaseKeyPair {
  std::string private_pem;
  std::string public_pem;
};

ReleaseKeyPair make_release_key_pair();

// The signature file's content for `data`: the base64 of the raw signature,
// one line.
std::string sign_release(const std::string& private_pem, std::string_view data);

}  // namespace qev::test
