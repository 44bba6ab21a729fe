/*
 * Checks release signatures two ways, over data held in memory and over a file named by its path,
 * using key pairs made fresh for each test. Both tests sign known bytes, then run a table whose
 * rows pair an input with the exact error text expected, where an empty text means the signature
 * must verify. Comparing the text and not just the failure shows that an input was refused for the
 * intended reason.
 */
#include "net/release_signature.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/release_signing.h"
#include "tests/support/temp_dir.h"

namespace qev {
namespace {

TEST(ReleaseSignatureTest, OnlyTheRightKeysSignatureOfTheSameBytesVerifies) {
  const test::ReleaseKeyPair key = test::make_release_key_pair();
  const test::ReleaseKeyPair other = test::make_release_key_pair();
  const std::string data = "2.1.0";
  const std::string good = test::sign_release(key.private_pem, data);
  // An Ed25519 signature is 64 bytes, and padded base64 turns that into 22 groups of 4 characters,
  // the last ending in "==". The rows below that cut and split the text at fixed positions count
  // on this length.
  ASSERT_EQ(good.size(), 88u);
  std::string flipped = good;
  // Swapping one letter of the base64 alphabet for another keeps the text well formed and 64 bytes
  // long, so this row gets past the format check and fails on the signature itself.
  flipped[10] = flipped[10] == 'A' ? 'B' : 'A';

  // The malformed rows each break one thing. The 86 exclamation marks plus "==" have the right
  // length but the wrong alphabet, while the first 84 characters are proper base64 that decodes to
  // only 63 bytes.
  const struct {
    const char* name;
    std::string public_pem;
    std::string data;
    std::string signature;
    std::string error;  // empty: verifies
  } cases[] = {
      {"good", key.public_pem, data, good, ""},
      {"good, with the line feed of a file", key.public_pem, data, good + "\n", ""},
      {"an empty file signed", key.public_pem, "", test::sign_release(key.private_pem, ""), ""},
      {"another key's signature", key.public_pem, data, test::sign_release(other.private_pem, data),
       "the signature does not match the data and the release key"},
      {"checked with another key", other.public_pem, data, good,
       "the signature does not match the data and the release key"},
      {"tampered data", key.public_pem, "2.1.1", good, "the signature does not match the data and the release key"},
      {"data with a byte more", key.public_pem, data + "\n", good,
       "the signature does not match the data and the release key"},
      {"a flipped signature byte", key.public_pem, data, flipped,
       "the signature does not match the data and the release key"},
      {"missing (empty file)", key.public_pem, data, "", "the signature is empty"},
      {"blank lines only", key.public_pem, data, "\n \n", "the signature is empty"},
      {"not base64", key.public_pem, data,
       std::string(86, '!') + "==", "the signature is not one line of base64 of 64 bytes"},
      {"cut short", key.public_pem, data, good.substr(0, 84), "the signature is not one line of base64 of 64 bytes"},
      {"two signatures on two lines", key.public_pem, data, good + "\n" + good,
       "the signature is not one line of base64 of 64 bytes"},
      {"a line break inside", key.public_pem, data, good.substr(0, 40) + "\n" + good.substr(40),
       "the signature is not one line of base64 of 64 bytes"},
      {"an HTML page", key.public_pem, data, "<html><body>Not Found</body></html>",
       "the signature is not one line of base64 of 64 bytes"},
      {"no key built in", "", data, good, "no release key to check it with"},
      {"a private key where the public one belongs", key.private_pem, data, good,
       "the release key is not an Ed25519 public key"},
      {"not a key", "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n", data, good,
       "the release key is not an Ed25519 public key"},
  };
  for (const auto& c : cases) {
    const Expected<void> verified = verify_release_signature(c.public_pem, c.data, c.signature);
    // Success is turned into an empty string, so one comparison catches a wrong refusal, a wrong
    // message and a signature that verifies when it should not.
    EXPECT_EQ(verified ? "" : verified.error(), c.error) << c.name;
  }
}

TEST(ReleaseSignatureTest, AFileIsCheckedByItsBytesOnTheDisk) {
  const test::ReleaseKeyPair key = test::make_release_key_pair();
  test::TempDir dir;
  // Bytes of every value: a check that stopped at a NUL would pass a change after it.
  std::string release(300000, '\0');
  // 7 shares no factor with 256, so each run of 256 bytes holds every value once, with a NUL at
  // its start.
  for (std::size_t i = 0; i < release.size(); ++i) release[i] = static_cast<char>(i * 7 % 256);
  const std::string signature = test::sign_release(key.private_pem, release);
  std::string changed_at_the_end = release;
  // Only the lowest bit of the last byte changes (25 becomes 24) and the size stays 300000, so a
  // check that skipped the tail would miss it.
  changed_at_the_end.back() = static_cast<char>(changed_at_the_end.back() ^ 1);
  dir.write("release.zip", release);
  dir.write("changed.zip", changed_at_the_end);
  dir.write("short.zip", release.substr(0, release.size() - 1));
  dir.write("empty.zip", "");
  std::filesystem::create_directory(dir / "folder.zip");
  // The link points at the file that verifies, so the error expected for it shows that links are
  // refused whatever they lead to.
  std::filesystem::create_symlink(dir / "release.zip", dir / "link.zip");
  const std::string mismatch = "the signature does not match the data and the release key";
  const struct {
    const char* name;
    std::string signature;
    std::string error;  // empty: verifies
  } cases[] = {
      {"release.zip", signature, ""},
      {"changed.zip", signature, mismatch},
      {"short.zip", signature, mismatch},
      {"empty.zip", test::sign_release(key.private_pem, ""), ""},
      {"empty.zip", signature, mismatch},
      {"folder.zip", signature, (dir / "folder.zip").string() + ": not a regular file"},
      {"link.zip", signature, (dir / "link.zip").string() + ": Too many levels of symbolic links"},
      {"missing.zip", signature, (dir / "missing.zip").string() + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    const Expected<void> verified =
        verify_release_signature_of_file(key.public_pem, (dir / c.name).string(), c.signature);
    EXPECT_EQ(verified ? "" : verified.error(), c.error) << c.name;
  }
}

}  // namespace
}  // namespace qev
