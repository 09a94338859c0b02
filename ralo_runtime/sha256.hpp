#pragma once

// A SHA-256 digest fed piece by piece, whose value can be read at any point
// and fed further afterwards.

#include <array>
#include <memory>
#include <string_view>

namespace ralo_runtime {

class Sha256 {
public:
    using Digest = std::array<unsigned char, 32>;

    Sha256();
    Sha256(Sha256&&) noexcept;
    Sha256& operator=(Sha256&&) noexcept;
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    ~Sha256();

    void update(std::string_view bytes);
    // The digest of everything fed so far; feeding may go on.
    Digest digest() const;
    // Starts again from nothing.
    void reset();

private:
    struct Ctx;
    std::unique_ptr<Ctx> ctx_;
};

}  // namespace ralo_runtime
