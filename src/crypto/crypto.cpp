// The primitives of crypto.h over libgcrypt.
#include "crypto.h"

#include <gcrypt.h>

#include <climits>

namespace crypto {

namespace {

// The library must be initialised once before any other call. Only public data pass through here, so no secure
// memory is needed (disabling it also keeps the library from locking memory or warning about it).
bool Ready() {
  static const bool ready = [] {
    if (gcry_check_version(GCRYPT_VERSION) == nullptr) return false;
    gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    return true;
  }();
  return ready;
}

gcry_md_hd_t Handle(void* context) { return static_cast<gcry_md_hd_t>(context); }

// Frees an s-expression when it goes out of scope.
struct Sexp {
  gcry_sexp_t value = nullptr;
  ~Sexp() { gcry_sexp_release(value); }
};

}  // namespace

Sha256::Sha256() {
  gcry_md_hd_t handle = nullptr;
  if (Ready() && gcry_md_open(&handle, GCRY_MD_SHA256, 0) == 0) context_ = handle;
}

Sha256::~Sha256() { gcry_md_close(Handle(context_)); }

void Sha256::Update(const void* data, std::size_t size) {
  if (context_ != nullptr) gcry_md_write(Handle(context_), data, size);
}

std::optional<Sha256Digest> Sha256::Final() {
  if (context_ == nullptr) return std::nullopt;
  const unsigned char* digest = gcry_md_read(Handle(context_), GCRY_MD_SHA256);
  if (digest == nullptr) return std::nullopt;
  Sha256Digest out;
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = digest[i];
  return out;
}

std::optional<Blake2b512Digest> Blake2b512(const void* data, std::size_t size) {
  if (!Ready()) return std::nullopt;
  Blake2b512Digest out;
  if (gcry_md_get_algo_dlen(GCRY_MD_BLAKE2B_512) != out.size()) return std::nullopt;
  gcry_md_hash_buffer(GCRY_MD_BLAKE2B_512, out.data(), data, size);
  return out;
}

bool Ed25519Verify(const Ed25519PublicKey& publicKey, const Ed25519Signature& signature, const void* message,
                   std::size_t size) {
  if (!Ready() || size > static_cast<std::size_t>(INT_MAX)) return false;
  Sexp key, sig, data;
  // The format's %b takes an int length and a pointer.
  if (gcry_sexp_build(&key.value, nullptr, "(public-key (ecc (curve Ed25519) (flags eddsa) (q %b)))",
                      static_cast<int>(publicKey.size()), publicKey.data()) != 0) {
    return false;
  }
  if (gcry_sexp_build(&sig.value, nullptr, "(sig-val (eddsa (r %b) (s %b)))", 32, signature.data(), 32,
                      signature.data() + 32) != 0) {
    return false;
  }
  if (gcry_sexp_build(&data.value, nullptr, "(data (flags eddsa) (hash-algo sha512) (value %b))",
                      static_cast<int>(size), message) != 0) {
    return false;
  }
  return gcry_pk_verify(sig.value, data.value, key.value) == 0;
}

}  // namespace crypto
