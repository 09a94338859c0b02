#pragma once

// The secrets a connection sends (keys, tokens, header values), and how a
// text that came back from the other side is shown without them.
//
// A server may echo what it was sent, as sent or in another spelling: with
// JSON escapes ("\/" for "/", "\u00XX"), once or, as a gateway that wraps an
// upstream's JSON answer in a string of its own, twice; percent-encoded; as
// HTML character references ("&#x2F;", "&quot;"); in base64, alone or inside
// a whole encoded dump; or with bytes that are not UTF-8 replaced by U+FFFD.
// It may also echo only a part. A secret is hidden in each of these
// spellings, whole or any run of kPiece of its bytes, in one pass over the
// text, whatever the number of secrets: one automaton reads the bytes as
// they stand and, at the same time, as those escapes and base64 decode them.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace ralo_runtime {

class SecretMask {
public:
    // What stands in for a hidden secret.
    static constexpr std::string_view kRedacted = "[redacted]";
    // A value shorter than this many bytes is left alone: it is too short to
    // tell from ordinary text.
    static constexpr std::size_t kShortest = 8;
    // A run of this many bytes of a secret is hidden wherever it stands:
    // it is a usable part of the secret. The head every key of a provider
    // starts with ("sk-proj-", "AKIA") is known to all and is not counted.
    static constexpr std::size_t kPiece = 12;

    // Hides nothing.
    SecretMask() = default;

    // Hides `secret` (and its other spellings), showing `shown` in its place.
    void add(std::string_view secret, std::string_view shown = kRedacted);
    // Hides the value of a header that carries a credential: the whole value,
    // and for "Scheme credential" the credential alone.
    void add_header_value(std::string_view value);
    // The same for a header sent as configured, unless its name says it
    // carries none (accept, content-type, user-agent and the like, whose
    // values are ordinary words of any answer).
    void add_header(std::string_view name, std::string_view value);
    // Hides what HTTP basic authentication sends for `user` and `password`:
    // the base64 of "user:password", and the password.
    void add_basic(std::string_view user, std::string_view password);
    // Hides the login a URL carries ("scheme://user:password@host/..."):
    // the password and what basic authentication sends for it.
    void add_url_login(std::string_view url);
    // Hides what `other` hides as well.
    void add_all(const SecretMask& other);

    bool empty() const noexcept;

    // `text` with each hidden secret replaced by what stands in for it;
    // overlapping finds are replaced together. The rest stays byte for byte.
    std::string apply(std::string_view text) const;

private:
    friend class SecretStream;
    struct Table;
    std::shared_ptr<const Table> table_;  // shared by copies; replaced by add
};

// A text that arrives in pieces (a streamed reply), shown as it comes with
// what `mask` hides hidden: each piece fed gives back what can be shown
// already, holding back only the tail a secret being spelled might still
// run into; finish gives the rest. The pieces given back, joined, are
// mask.apply of the whole text, however it was cut.
//
// The text may be made of parts (the blocks of one reply, in the order
// their bytes came): what is given back then comes as pieces, each of one
// part, and a secret spelled on from one part into the next is hidden in
// each part it touches, what stands in for it shown in each. Within a
// part, the pieces joined are what the one-shot mask gives there.
class SecretStream {
public:
    explicit SecretStream(const SecretMask& mask);
    SecretStream(SecretStream&&) noexcept;
    SecretStream& operator=(SecretStream&&) noexcept;
    ~SecretStream();

    std::string feed(std::string_view text);
    std::string finish();

    // What finish gives when `next` (a text of its own, such as the error
    // that ended the stream) follows the stream's end: a secret spelled on
    // from this text into `next` is hidden in this text's part, and
    // `hidden_of_next` says how many of the first bytes of `next` are its
    // rest, for the caller to hide there. The stream is then finished.
    struct Junction {
        std::string rest;
        std::size_t hidden_of_next = 0;
    };
    Junction finish_before(std::string_view next);

    // What can be shown of one part, starting `at` bytes into the whole text.
    struct Piece {
        std::size_t part = 0;
        std::uint64_t at = 0;
        std::string text;
    };
    using Pieces = std::vector<Piece>;
    // The bytes fed from here on are of the part `part` (the first part is
    // 0), even when it is the part they follow.
    void begin_part(std::size_t part);
    Pieces feed_parts(std::string_view text);
    Pieces finish_parts();
    struct PartsJunction {
        Pieces rest;
        std::size_t hidden_of_next = 0;
    };
    PartsJunction finish_parts_before(std::string_view next);
    // How far into the whole text everything has been given back.
    std::uint64_t shown() const noexcept;
    // How many bytes have been fed.
    std::uint64_t fed() const noexcept { return fed_; }

private:
    struct State;
    std::unique_ptr<State> state_;  // none when the mask hides nothing
    std::uint64_t fed_ = 0;
    std::size_t part_ = 0;
};

}  // namespace ralo_runtime
