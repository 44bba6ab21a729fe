/*
 * Checks Ed25519 signatures with OpenSSL, over bytes in memory or over a file. The file variant
 * opens and maps the file and passes the mapping to the in-memory variant, so both go through one
 * sequence: parse the PEM key, decode the base64 signature, verify in a single call. A step that
 * fails returns at once with its own reason. Nothing is kept between calls except the built-in
 * key's string.
 */
#include "net/release_signature.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "base/unique_fd.h"
#include "net/release_key.h"

namespace qev {
namespace {

constexpr std::size_t kSignatureSize = 64;

// Deleters that let unique_ptr own the OpenSSL objects, so that every early return in the check
// frees what was made before it.
struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

std::string_view trimmed(std::string_view text) {
  const std::string_view blanks = " \t\r\n";
  const std::size_t first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  // Once the first search has found a character, the last one finds one too, so the length is at
  // least 1: "AB\n" has first 0 and last 1, length 2.
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// The raw signature, or empty when the text is not one line of base64 that
// decodes to exactly a signature's length.
std::vector<unsigned char> decode_signature(std::string_view text) {
  const std::string_view line = trimmed(text);
  // 64 bytes are 88 base64 characters, the last two of them padding.
  if (line.size() != 88) return {};
  // 88 characters are 22 groups of four, and the decoder writes three bytes for each: 66, two more
  // than the signature, which the buffer must have room for.
  std::vector<unsigned char> out(66);
  const int n =
      EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(line.data()), static_cast<int>(line.size()));
  // EVP_DecodeBlock counts the padding as zero bytes of output.
  if (n != 66 || line.substr(86) != "==") return {};
  // Drops the two bytes that stand for the padding.
  out.resize(kSignatureSize);
  return out;
}

}  // namespace

const std::string& built_in_release_key() {
  static const std::string key = kReleasePublicKeyPem;
  return key;
}

Expected<void> verify_release_signature(std::string_view public_key_pem, std::string_view data,
                                        std::string_view signature_text) {
  if (public_key_pem.empty()) return failure("no release key to check it with");
  // The BIO reads the caller's bytes in place, without a copy, so the key text has to stay alive
  // until the key is parsed.
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(public_key_pem.data(), static_cast<int>(public_key_pem.size())));
  if (!bio) return failure("out of memory");
  std::unique_ptr<EVP_PKEY, KeyFree> key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
  if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519)
    return failure("the release key is not an Ed25519 public key");
  // Tested apart from the decoding, which answers every malformed text with the same empty vector
  // and could not tell this case.
  if (trimmed(signature_text).empty()) return failure("the signature is empty");
  const std::vector<unsigned char> signature = decode_signature(signature_text);
  if (signature.empty()) return failure("the signature is not one line of base64 of 64 bytes");
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  // Ed25519 signs the message itself: no digest of its own, one call.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    return failure("cannot set up the signature check");
  }
  // Only 1 means a match. A mismatch gives 0 and other errors may give a negative number, so the
  // result must not be tested as a plain true or false.
  const int verified = EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                                        reinterpret_cast<const unsigned char*>(data.data()), data.size());
  if (verified != 1) return failure("the signature does not match the data and the release key");
  return {};
}

Expected<void> verify_release_signature_of_file(std::string_view public_key_pem, const std::string& path,
                                                std::string_view signature_text) {
  // O_NOFOLLOW refuses a symbolic link as the last part of the path. Type and size are then taken
  // from the open descriptor, so they belong to the very file that is mapped, even if the path is
  // renamed meanwhile.
  const UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  struct stat info {};
  if (!fd.ok() || fstat(fd.get(), &info) != 0) return failure(path + ": " + std::strerror(errno));
  if (!S_ISREG(info.st_mode)) return failure(path + ": not a regular file");
  const auto size = static_cast<std::size_t>(info.st_size);
  // Nothing to map in an empty file; its signature is checked all the same.
  if (size == 0) return verify_release_signature(public_key_pem, {}, signature_text);
  void* mapped = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd.get(), 0);
  if (mapped == MAP_FAILED) return failure(path + ": " + std::strerror(errno));
  Expected<void> verified = verify_release_signature(
      public_key_pem, std::string_view(static_cast<const char*>(mapped), size), signature_text);
  // No return lies between the successful mapping and this line, so the mapping is released
  // whether or not the signature verified.
  munmap(mapped, size);
  return verified;
}

}  // namespace qev
