#include "ralo_runtime/sha256.hpp"

#include "ralo_runtime/error.hpp"

#include <openssl/evp.h>

namespace ralo_runtime {
namespace {

// The digest is fetched once for the process and never freed. A context
// given EVP_sha256() fetches a digest object of its own and frees it (and
// its lock) with the context, on whatever thread drops the last store;
// with one held object the contexts only count references to it. Null
// where no provider has it (initialising a context with it then fails).
const EVP_MD* sha256_md() {
    static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
    return md;
}

}  // namespace

struct Sha256::Ctx {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    Ctx() {
        if (md == nullptr || EVP_DigestInit_ex(md, sha256_md(), nullptr) != 1) {
            EVP_MD_CTX_free(md);
            throw Error("SHA-256 is not available");
        }
    }
    Ctx(const Ctx&) = delete;
    Ctx& operator=(const Ctx&) = delete;
    ~Ctx() { EVP_MD_CTX_free(md); }
};

Sha256::Sha256() : ctx_(std::make_unique<Ctx>()) {}
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
Sha256::~Sha256() = default;

void Sha256::update(std::string_view bytes) {
    if (!bytes.empty() && EVP_DigestUpdate(ctx_->md, bytes.data(), bytes.size()) != 1) {
        throw Error("SHA-256 update failed");
    }
}

Sha256::Digest Sha256::digest() const {
    // The running state is copied so that feeding can go on after.
    EVP_MD_CTX* copy = EVP_MD_CTX_new();
    Digest out{};
    unsigned int len = 0;
    const bool ok = copy != nullptr && EVP_MD_CTX_copy_ex(copy, ctx_->md) == 1 &&
                    EVP_DigestFinal_ex(copy, out.data(), &len) == 1 && len == out.size();
    EVP_MD_CTX_free(copy);
    if (!ok) throw Error("SHA-256 digest failed");
    return out;
}

void Sha256::reset() {
    if (EVP_DigestInit_ex(ctx_->md, sha256_md(), nullptr) != 1) throw Error("SHA-256 is not available");
}

}  // namespace ralo_runtime
