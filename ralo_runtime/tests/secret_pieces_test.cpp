// A secret hidden in every form that keeps a usable part of it: each shape
// of secret (plain, with "/+=", with a quote and a backslash, beyond ASCII,
// a long session token, behind a head every key of its provider shares)
// against each way a server may echo it, and the streaming form checked
// against the one-shot form at every cut of the text.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "ralo_runtime/base64.hpp"
#include "ralo_runtime/secret_mask.hpp"

namespace secret_pieces_test {

using ralo_runtime::SecretMask;
using ralo_runtime::SecretStream;

std::string long_token() {
    std::string out = "IQoJb3JpZ2luX2Vj";
    std::uint32_t x = 125;
    static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    while (out.size() < 700) {
        x = x * 1103515245u + 12345u;
        out += kAlphabet[(x >> 16) % kAlphabet.size()];
    }
    return out;
}

struct Shape {
    const char* name;
    std::string secret;
    std::size_t head;  // bytes every key of its kind starts with
};

std::vector<Shape> shapes() {
    return {
        {"plain", "sk-proj-Qw3rTy7uIoP9aSdFgHjKlZx", 8},
        {"slash plus equals", "wJalrXUtnFEMI/ab+cd/ef==K7MDENG", 0},
        {"quote and backslash", "pa\"ss\\word-Zq81xK0vB-7Tn", 0},
        {"beyond ASCII", "cl\xC3\xA9-secr\xC3\xA8te-\xC3\x86\xC3\x98\xC3\x85-9f3k2", 0},
        {"long session token", long_token(), 16},
        {"shared head", "sk-ant-api03-Zm9vYmFyYmF6cXV4LXNlY3JldA", 13},
    };
}

// Code points of UTF-8 text.
std::vector<char32_t> code_points(std::string_view s) {
    std::vector<char32_t> out;
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        const std::size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        char32_t cp = n == 1 ? c : c & (0x7F >> n);
        for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        out.push_back(cp);
        i += n;
    }
    return out;
}

std::string hex4(unsigned v) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
    return out;
}

// JSON string escapes as a PHP-style encoder writes them: "\/", and every
// character beyond ASCII as UTF-16 escapes.
std::string json_escaped(std::string_view s) {
    std::string out;
    for (const char32_t cp : code_points(s)) {
        if (cp == '"' || cp == '\\' || cp == '/') {
            out += '\\';
            out += static_cast<char>(cp);
        } else if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x10000) {
            out += hex4(static_cast<unsigned>(cp));
        } else {
            const auto v = static_cast<unsigned>(cp - 0x10000);
            out += hex4(0xD800 + (v >> 10)) + hex4(0xDC00 + (v & 0x3FF));
        }
    }
    return out;
}

std::string percent_encoded(std::string_view s) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                           c == '-' || c == '_' || c == '.' || c == '~';
        if (plain) {
            out += ch;
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
    return out;
}

// As an error page of a proxy writes it.
std::string entities(std::string_view s) {
    std::string out;
    for (const char32_t cp : code_points(s)) {
        switch (cp) {
        case '/': out += "&#x2F;"; break;
        case '+': out += "&#x2B;"; break;
        case '=': out += "&#61;"; break;
        case '"': out += "&quot;"; break;
        case '&': out += "&amp;"; break;
        case '\\': out += "&#92;"; break;
        default:
            if (cp < 0x80) {
                out += static_cast<char>(cp);
            } else {
                char buf[16];
                std::snprintf(buf, sizeof buf, "&#x%X;", static_cast<unsigned>(cp));
                out += buf;
            }
        }
    }
    return out;
}

constexpr std::string_view kBefore = "upstream said: ";
constexpr std::string_view kAfter = " (request 7f3a) try again";

std::string framed(std::string_view middle) { return std::string(kBefore) + std::string(middle) + std::string(kAfter); }

// The base64 of `prefix`, the secret and `suffix`, and that text with the
// characters from the one that completes the secret's first byte to the one
// that holds its last bit replaced.
struct Dump {
    std::string text;
    std::string shown;
};

Dump base64_dump(std::string_view prefix, std::string_view secret, std::string_view suffix) {
    const std::string encoded = ralo_runtime::base64_encode(std::string(prefix) + std::string(secret) + std::string(suffix));
    const std::size_t first = (prefix.size() * 8 + 7) / 6;
    const std::size_t last = ((prefix.size() + secret.size()) * 8 - 1) / 6;
    return {framed(encoded), framed(encoded.substr(0, first) + std::string(SecretMask::kRedacted) + encoded.substr(last + 1))};
}

TEST(SecretPieces, EveryShapeInEveryEchoIsHiddenAndTheRestKept) {
    const std::string hidden = framed(SecretMask::kRedacted);
    for (const auto& shape : shapes()) {
        SecretMask mask;
        mask.add(shape.secret);
        const std::string& s = shape.secret;
        const std::string middle = s.substr(shape.head + (s.size() - shape.head - 12) / 2);
        struct Echo {
            std::string form;
            std::string text;
            std::string shown;
        };
        std::vector<Echo> echoes = {
            {"as sent", framed(s), hidden},
            {"JSON once", framed(json_escaped(s)), hidden},
            {"JSON twice", framed(json_escaped(json_escaped(s))), hidden},
            {"JSON of entities", framed(json_escaped(entities(s))), hidden},
            {"percent", framed(percent_encoded(s)), hidden},
            {"percent in JSON", framed(json_escaped(percent_encoded(s))), hidden},
            {"entities", framed(entities(s)), hidden},
            {"12-byte piece", framed(middle.substr(0, 12)), hidden},
            {"12-byte piece, JSON twice", framed(json_escaped(json_escaped(middle.substr(0, 12)))), hidden},
            {"11-byte piece stays", framed(middle.substr(0, 11)), framed(middle.substr(0, 11))},
            {"head alone stays", framed(s.substr(0, shape.head)), framed(s.substr(0, shape.head))},
        };
        for (std::size_t offset = 0; offset < 3; ++offset) {
            const std::string pad(offset, '#');
            const auto alone = base64_dump(pad, s, "");
            echoes.push_back({"base64 at " + std::to_string(offset), alone.text, alone.shown});
            const auto dump = base64_dump("POST /v1/messages HTTP/1.1\r\nx-api-key: " + pad, s,
                                          "\r\ncontent-type: application/json\r\n\r\n{}");
            echoes.push_back({"base64 dump at " + std::to_string(offset), dump.text, dump.shown});
            const auto piece = base64_dump("token=" + pad, middle.substr(0, 12), "&scope=all");
            echoes.push_back({"base64 of a piece at " + std::to_string(offset), piece.text, piece.shown});
        }
        for (const auto& e : echoes) {
            EXPECT_EQ(mask.apply(e.text), e.shown) << shape.name << " / " << e.form;
        }
    }
}

// A header's scheme and a provider's key head are shared by every key: a
// piece within them is no piece of this key, one past them is.
TEST(SecretPieces, SharedHeadsAreNotPieces) {
    SecretMask mask;
    mask.add_header_value("Bearer sk-ant-api03-Zm9vYmFyYmF6cXV4");
    EXPECT_EQ(mask.apply("use Bearer sk-ant-api03-<your key>"), "use Bearer sk-ant-api03-<your key>");
    EXPECT_EQ(mask.apply("got Bearer sk-ant-api03-Zm9vYmFyYmF6 only"), "got Bearer sk-ant-api03-[redacted] only");
    EXPECT_EQ(mask.apply("Bearer sk-ant-api03-Zm9vYmFyYmF6cXV4"), "[redacted]");
}

// Texts to cut: secrets in several forms, next to each other, half
// written, and text with none.
std::vector<std::string> stream_texts() {
    const std::string s = "wJalrXUtnFEMI/ab+cd/ef==K7MDENG";
    return {
        "plain words and nothing more, " + s.substr(0, 11) + " stays",
        framed(s) + " and again " + json_escaped(json_escaped(s)) + s.substr(3, 14),
        "&#x2F;" + entities(s) + "%" + percent_encoded(s) + "\\u00",
        base64_dump("x: ", s, "\n").text + "\\ud83d\\ude00 tail \\",
        s + s + s.substr(0, 20),
    };
}

TEST(SecretPieces, StreamAgreesWithOneShotAtEveryCut) {
    SecretMask mask;
    mask.add("wJalrXUtnFEMI/ab+cd/ef==K7MDENG");
    mask.add(long_token());
    mask.add("pa\"ss\\word-Zq81xK0vB-7Tn", "${PASS}");
    auto texts = stream_texts();
    texts.push_back("begin " + long_token().substr(40, 300) + " end");
    for (const auto& text : texts) {
        const std::string whole = mask.apply(text);
        for (std::size_t cut = 0; cut <= text.size(); ++cut) {
            SecretStream stream(mask);
            std::string got = stream.feed(std::string_view(text).substr(0, cut));
            got += stream.feed(std::string_view(text).substr(cut));
            got += stream.finish();
            ASSERT_EQ(got, whole) << "cut at " << cut << " of " << text;
        }
        SecretStream bytes(mask);
        std::string got;
        for (const char c : text) got += bytes.feed(std::string_view(&c, 1));
        got += bytes.finish();
        EXPECT_EQ(got, whole) << "byte by byte: " << text;
    }
}

TEST(SecretPieces, StreamHoldsBackOnlyWhatASecretCouldStillRunInto) {
    SecretMask mask;
    mask.add("wJalrXUtnFEMI/ab+cd/ef==K7MDENG");
    SecretStream stream(mask);
    EXPECT_EQ(stream.feed("Here is the plan. "), "Here is the plan. ");
    // The start of the secret may go on: held until it does or does not.
    EXPECT_EQ(stream.feed("Then wJalrXUtn"), "Then ");
    EXPECT_EQ(stream.feed("FEMI/ab+cd/ef== done. "), "[redacted] done. ");
    EXPECT_EQ(stream.feed("wJalr"), "");
    EXPECT_EQ(stream.finish(), "wJalr");
    // With nothing to hide, nothing is held.
    SecretStream open(SecretMask{});
    EXPECT_EQ(open.feed("wJalrXUtn"), "wJalrXUtn");
    EXPECT_EQ(open.finish(), "");
}

TEST(SecretPieces, AStreamEndedBeforeTheNextTextHidesASecretRunningOnIntoIt) {
    // Cut anywhere, neither part of it holds a whole piece.
    const std::string secret = "Zq81xK0vB7/TnW+Jal=r";
    SecretMask mask;
    mask.add(secret);
    const std::string text = "Echo: " + secret + " was refused";
    for (std::size_t cut = 0; cut <= text.size(); ++cut) {
        SecretStream stream(mask);
        std::string shown = stream.feed(std::string_view(text).substr(0, cut));
        const std::string next = text.substr(cut);
        const auto junction = stream.finish_before(next);
        shown += junction.rest;
        shown += "|";
        shown += mask.apply(junction.hidden_of_next == 0
                                ? next
                                : std::string(SecretMask::kRedacted) + next.substr(junction.hidden_of_next));
        std::string joined = shown;
        joined.erase(joined.find('|'), 1);
        for (std::size_t at = 0; at + SecretMask::kPiece <= secret.size(); ++at) {
            EXPECT_EQ(joined.find(secret.substr(at, SecretMask::kPiece)), std::string::npos) << cut << ": " << shown;
        }
        EXPECT_TRUE(joined.starts_with("Echo: ") && joined.ends_with(" was refused")) << cut << ": " << shown;
        // A cut outside the secret changes nothing.
        if (cut <= 6 || cut >= 6 + secret.size()) {
            EXPECT_EQ(shown, mask.apply(text.substr(0, cut)) + "|" + mask.apply(next)) << cut;
        }
    }
}

// Adjacent stand-ins read as one: a find cut by a boundary of parts shows
// one on each side where the one-shot mask shows one.
std::string one_stand_in_per_run(std::string text) {
    const std::string twice = std::string(SecretMask::kRedacted) + std::string(SecretMask::kRedacted);
    for (auto at = text.find(twice); at != std::string::npos; at = text.find(twice)) {
        text.erase(at, SecretMask::kRedacted.size());
    }
    return text;
}

TEST(SecretPieces, APartedStreamHidesASecretRunningOverABoundaryOnBothSides) {
    const std::string secret = "wJalrXUtnFEMI/ab+cd/ef==K7MDENG";
    SecretMask mask;
    mask.add(secret);
    mask.add(long_token());
    auto texts = stream_texts();
    texts.push_back("Echo: " + secret + " was refused");
    for (const auto& text : texts) {
        const std::string whole = one_stand_in_per_run(mask.apply(text));
        // The boundary anywhere; each part fed in two deltas.
        for (std::size_t boundary = 0; boundary <= text.size(); ++boundary) {
            SecretStream stream(mask);
            SecretStream::Pieces pieces;
            const auto take = [&](SecretStream::Pieces more) {
                for (auto& p : more) pieces.push_back(std::move(p));
            };
            const std::string_view first = std::string_view(text).substr(0, boundary);
            const std::string_view second = std::string_view(text).substr(boundary);
            take(stream.feed_parts(first.substr(0, first.size() / 2)));
            take(stream.feed_parts(first.substr(first.size() / 2)));
            stream.begin_part(7);
            take(stream.feed_parts(second.substr(0, 3)));
            take(stream.feed_parts(second.substr(std::min<std::size_t>(3, second.size()))));
            take(stream.finish_parts());
            std::string parts[2];
            std::uint64_t at = 0;
            bool second_begun = false;
            for (const auto& p : pieces) {
                // In order, part by part, each piece of the part its bytes are in.
                ASSERT_TRUE(p.part == 0 || p.part == 7);
                ASSERT_GE(p.at, at) << boundary << ": " << text;
                ASSERT_EQ(p.part == 0, p.at < boundary) << boundary << ": " << text;
                ASSERT_FALSE(second_begun && p.part == 0);
                second_begun = p.part == 7;
                at = p.at;
                parts[p.part == 0 ? 0 : 1] += p.text;
            }
            EXPECT_EQ(one_stand_in_per_run(parts[0] + parts[1]), whole) << boundary << ": " << text;
            for (const auto& part : parts) {
                for (std::size_t i = 0; i + SecretMask::kPiece <= secret.size(); ++i) {
                    EXPECT_EQ(part.find(secret.substr(i, SecretMask::kPiece)), std::string::npos)
                        << boundary << ": " << parts[0] << " | " << parts[1];
                }
            }
            if (text.starts_with("Echo: ")) {
                const std::size_t from = 6, to = 6 + secret.size();
                const std::string shown = "[redacted]";
                const std::string first_part = boundary <= from ? text.substr(0, boundary)
                                             : boundary < to    ? "Echo: " + shown
                                                                : "Echo: " + shown + text.substr(to, boundary - to);
                const std::string second_part = boundary <= from ? text.substr(boundary, from - boundary) + shown + " was refused"
                                              : boundary < to    ? shown + " was refused"
                                                                 : text.substr(boundary);
                EXPECT_EQ(parts[0], first_part) << boundary;
                EXPECT_EQ(parts[1], second_part) << boundary;
            }
        }
    }
}

TEST(SecretPieces, APartedStreamEndedBeforeTheNextTextHidesTheSecretInEveryPartItTouches) {
    const std::string secret = "Zq81xK0vB7/TnW+Jal=r";
    SecretMask mask;
    mask.add(secret);
    // The secret in three parts: the end of one, a whole short part, the
    // error that ended the stream.
    for (std::size_t a = 1; a + 2 < secret.size(); ++a) {
        SecretStream stream(mask);
        std::string parts[2];
        const auto take = [&](SecretStream::Pieces more) {
            for (const auto& p : more) parts[p.part] += p.text;
        };
        take(stream.feed_parts("Echo: " + secret.substr(0, a)));
        stream.begin_part(1);
        take(stream.feed_parts(secret.substr(a, 2)));
        auto junction = stream.finish_parts_before(secret.substr(a + 2) + " refused");
        take(std::move(junction.rest));
        EXPECT_EQ(parts[0], "Echo: [redacted]") << a;
        EXPECT_EQ(parts[1], "[redacted]") << a;
        EXPECT_EQ(junction.hidden_of_next, secret.size() - a - 2) << a;
        EXPECT_EQ(stream.shown(), stream.fed());
    }
}

}  // namespace secret_pieces_test
