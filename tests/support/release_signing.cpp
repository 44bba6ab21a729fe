/*
 * Makes Ed25519 key pairs as PEM text and signs data with the private half, all in memory through
 * OpenSSL. The private PEM from make_release_key_pair is what sign_release reads back, and its
 * result is base64 text. Keys, buffers and contexts sit in unique_ptrs with their OpenSSL free
 * functions, so a throw half-way still releases them.
 */
#include "tests/support/release_signing.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>
#include <stdexcept>
#include <vector>

namespace qev::test {
namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;

std::string pem_of(const Key& key, bool private_half) {
  Bio bio(BIO_new(BIO_s_mem()), &BIO_free);
  const int ok = private_half ? PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr)
                              : PEM_write_bio_PUBKEY(bio.get(), key.get());
  if (ok != 1) throw std::runtime_error("cannot write a PEM key");
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  // The bytes belong to the BIO and have no terminating zero, so they are copied by size before
  // the BIO goes.
  return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

ReleaseKeyPair make_release_key_pair() {
  Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), &EVP_PKEY_free);
  if (!key) throw std::runtime_error("cannot make an Ed25519 key");
  return {pem_of(key, true), pem_of(key, false)};
}

std::string sign_release(const std::string& private_pem, std::string_view data) {
  // This BIO reads the string's own bytes without copying them, so private_pem must outlive it.
  Bio bio(BIO_new_mem_buf(private_pem.data(), static_cast<int>(private_pem.size())), &BIO_free);
  Key key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
  if (!key) throw std::runtime_error("not a private key");
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  unsigned char signature[64];
  // Goes in as the room available and comes back as the signature's size, which is 64 for Ed25519.
  std::size_t length = sizeof signature;
  // The digest is null because Ed25519 does its own hashing; it also needs the one-shot
  // EVP_DigestSign instead of update and final calls.
  if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), signature, &length, reinterpret_cast<const unsigned char*>(data.data()), data.size()) !=
          1) {
    throw std::runtime_error("cannot sign");
  }
  // Base64 makes 4 characters of each started group of 3 bytes, and EVP_EncodeBlock adds a zero
  // byte: 64 bytes give 22 groups, 88 characters and a buffer of 89. The returned n leaves the
  // zero out.
  std::vector<unsigned char> text(4 * ((length + 2) / 3) + 1);
  const int n = EVP_EncodeBlock(text.data(), signature, static_cast<int>(length));
  return std::string(reinterpret_cast<const char*>(text.data()), static_cast<std::size_t>(n));
}

}  // namespace qev::test
