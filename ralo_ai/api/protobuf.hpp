/*
 * Messages go out through encode(), which drives a message's own encode body twice: into SizeSink
 * to learn the length, then into WriteSink to append the bytes. The two sinks must count and write
 * alike, because the length prefixes in the output come from the sizing pass. Decoding is a loop
 * over Reader: test done(), take a key(), then consume that field's payload with one typed read or
 * skip(). A nested message gets its own Reader over the bytes from len(), one level deeper, and
 * in_field adds context to errors on the way out.
 */
#pragma once

// A small protobuf wire-format codec. Messages are plain structs with a
// member `template <class S> void encode(S& s) const` that names their
// fields in writing order; the same function first runs on a size counter
// and then on a writer, so every length prefix is known before it is
// written and the output buffer is allocated once. Decoding reads fields
// from a byte range with a nesting limit; a failure is a DecodeError whose
// path names the messages and fields it passed through.

#include "ralo_runtime/json/utf8.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace ralo_ai::api::protobuf {

// These values are the low three bits of a field key, so the wire format fixes them. Values 6 and
// 7 have no meaning there and Reader::key rejects them.
enum WireType : std::uint8_t { Varint = 0, Fixed64 = 1, Len = 2, StartGroup = 3, EndGroup = 4, Fixed32 = 5 };

// Bounds the depth of message Readers and, counted separately, the groups open inside skip_group.
// The error texts spell out the number, so they have to change with it.
inline constexpr int kMaxDepth = 100;

// A message without fields.
struct Empty {
    template <class S>
    void encode(S&) const {}
};

// The member of a oneof (or a message field) at field number N.
template <std::uint32_t N, class T>
struct Field {
    // The number is part of the type, so a oneof can hold the same T under two field numbers and
    // still tell the alternatives apart.
    static constexpr std::uint32_t number = N;
    T value{};
};

// Seven payload bits fit in a byte: 127 takes one byte, 300 takes two, and the largest 64-bit
// value takes ten. Zero still takes one.
constexpr std::size_t varint_size(std::uint64_t v) noexcept {
    std::size_t n = 1;
    while (v >= 0x80) {
        v >>= 7;
        ++n;
    }
    return n;
}

// int32 values go on the wire sign-extended to 64 bits.
constexpr std::uint64_t int32_wire(std::int32_t v) noexcept {
    // For example, -1 becomes 0xFFFFFFFFFFFFFFFF and takes ten bytes; Reader::int32 gets it back
    // from the low 32 bits.
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(v));
}

class SizeSink;
class WriteSink;

template <class M>
std::size_t encoded_size(const M& m);

class SizeSink {
public:
    void varint(std::uint32_t field, std::uint64_t v) { n += key(field) + varint_size(v); }
    void fixed64(std::uint32_t field, std::uint64_t) { n += key(field) + 8; }
    void bytes(std::uint32_t field, std::string_view b) { n += key(field) + varint_size(b.size()) + b.size(); }
    template <class M>
    void message(std::uint32_t field, const M& m) {
        // The body length counts twice, once for the size of its own prefix and once for the body
        // itself.
        const std::size_t inner = encoded_size(m);
        n += key(field) + varint_size(inner) + inner;
    }
    std::size_t n = 0;

private:
    // The wire type is left out because it fills the three bits the shift leaves free and cannot
    // change the size. Field 15 gives 120 and one byte, field 16 gives 128 and two.
    static std::size_t key(std::uint32_t field) { return varint_size(static_cast<std::uint64_t>(field) << 3); }
};

class WriteSink {
public:
    // Keeps a reference, so the string must outlive the sink. Writing appends and leaves earlier
    // content in place.
    explicit WriteSink(std::string& out) : out_(out) {}
    void varint(std::uint32_t field, std::uint64_t v) {
        raw_varint((static_cast<std::uint64_t>(field) << 3) | Varint);
        raw_varint(v);
    }
    void fixed64(std::uint32_t field, std::uint64_t v) {
        raw_varint((static_cast<std::uint64_t>(field) << 3) | Fixed64);
        // Lowest byte first, by shifting, so the result does not depend on the byte order of the
        // host.
        for (int i = 0; i < 8; ++i) out_.push_back(static_cast<char>((v >> (8 * i)) & 0xFFU));
    }
    void bytes(std::uint32_t field, std::string_view b) {
        raw_varint((static_cast<std::uint64_t>(field) << 3) | Len);
        raw_varint(b.size());
        out_.append(b);
    }
    template <class M>
    void message(std::uint32_t field, const M& m) {
        raw_varint((static_cast<std::uint64_t>(field) << 3) | Len);
        // The prefix stands before the body, so the nested message is sized here before any of it
        // is written.
        raw_varint(encoded_size(m));
        m.encode(*this);
    }
    void raw_varint(std::uint64_t v) {
        while (v >= 0x80) {
            // Low seven bits first, with the high bit set while more bytes follow: 300 is written
            // as 0xAC 0x02.
            out_.push_back(static_cast<char>((v & 0x7FU) | 0x80U));
            v >>= 7;
        }
        out_.push_back(static_cast<char>(v));
    }

private:
    std::string& out_;
};

template <class M>
std::size_t encoded_size(const M& m) {
    SizeSink s;
    m.encode(s);
    return s.n;
}

// The encoding of `m` in a buffer of exactly its size.
template <class M>
std::string encode(const M& m) {
    std::string out;
    out.reserve(encoded_size(m));
    WriteSink w(out);
    m.encode(w);
    return out;
}

// ---- field helpers: proto3 rules for singular fields

template <class S>
void varint_nonzero(S& s, std::uint32_t field, std::uint64_t v) {
    // A zero is left out because a proto3 reader takes an absent singular field as its default. A
    // field whose presence matters has to call the sink directly.
    if (v != 0) s.varint(field, v);
}
template <class S>
void bytes_nonempty(S& s, std::uint32_t field, std::string_view b) {
    if (!b.empty()) s.bytes(field, b);
}
template <class S, class M>
void message_if(S& s, std::uint32_t field, const std::optional<M>& m) {
    if (m) s.message(field, *m);
}
template <class S, class M>
void repeated_messages(S& s, std::uint32_t field, const std::vector<M>& list) {
    // An element that encodes to nothing is still written as a key and a zero length, so the
    // reader sees the same number of elements.
    for (const auto& m : list) s.message(field, m);
}

// A oneof held as std::variant<std::monostate, Field<N, T>...>: the set
// member is written whatever its value (bytes and messages alike).
template <class S, class... Members>
void oneof(S& s, const std::variant<std::monostate, Members...>& v) {
    std::visit(
        [&s](const auto& member) {
            using T = std::decay_t<decltype(member)>;
            // An unset oneof holds monostate and writes nothing.
            if constexpr (!std::is_same_v<T, std::monostate>) {
                using V = std::decay_t<decltype(member.value)>;
                // A std::string member goes out as bytes; any other type must have an encode of
                // its own.
                if constexpr (std::is_same_v<V, std::string>) {
                    s.bytes(T::number, member.value);
                } else {
                    s.message(T::number, member.value);
                }
            }
        },
        v);
}

// ---- decoding

struct DecodeError : std::runtime_error {
    // The path stays empty where the error arises; in_field fills it while the exception unwinds.
    explicit DecodeError(std::string reason) : std::runtime_error(reason), reason(std::move(reason)) {}
    DecodeError(std::string path, std::string reason)
        : std::runtime_error(path + ": " + reason), path(std::move(path)), reason(std::move(reason)) {}
    std::string path;
    std::string reason;
};

// Prefixes `message.field` to the path of an error thrown by `f`.
template <class F>
void in_field(std::string_view message, std::string_view field, F&& f) {
    try {
        f();
    } catch (const DecodeError& e) {
        std::string path(message);
        path += '.';
        path += field;
        // The outer name goes in front, so a failure inside a nested struct reads
        // "Value.struct_value > Struct.fields: " and then the reason, which is passed on
        // unchanged.
        if (!e.path.empty()) path += " > " + e.path;
        throw DecodeError(std::move(path), e.reason);
    }
}

struct Key {
    std::uint32_t field = 0;
    WireType wire = Varint;
};

// Reads the fields of one message.
class Reader {
public:
    Reader(std::string_view data, int depth) : data_(data), depth_(depth) {
        // A Reader at depth 100 is accepted and one at 101 throws. Callers pass their own depth
        // plus one for each nested message.
        if (depth > kMaxDepth) throw DecodeError("nesting deeper than 100 messages");
    }

    bool done() const noexcept { return pos_ >= data_.size(); }
    int depth() const noexcept { return depth_; }

    Key key() {
        const std::uint64_t k = raw_varint();
        // With the key held to 32 bits, the field number is at most 536870911 (2^29 - 1) and fits
        // its type after the shift.
        if (k > 0xFFFFFFFFULL) throw DecodeError("field key out of range");
        const auto wire = static_cast<std::uint8_t>(k & 7U);
        if (wire == 6 || wire == 7) throw DecodeError("invalid wire type " + std::to_string(wire));
        const auto field = static_cast<std::uint32_t>(k >> 3);
        if (field == 0) throw DecodeError("field number 0");
        return {field, static_cast<WireType>(wire)};
    }

    std::uint64_t varint(const Key& k) {
        expect(k, Varint);
        return raw_varint();
    }
    // Keeps the low 32 bits of a longer varint and drops the rest without an error.
    std::uint32_t uint32(const Key& k) { return static_cast<std::uint32_t>(varint(k)); }
    std::int32_t int32(const Key& k) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(varint(k))); }
    bool boolean(const Key& k) { return varint(k) != 0; }
    std::uint64_t fixed64(const Key& k) {
        expect(k, Fixed64);
        return raw_fixed(8);
    }
    // Returns a view into the Reader's input and copies nothing, so it is valid just as long as
    // those bytes are. The methods bytes() and text() return copies.
    std::string_view len(const Key& k) {
        expect(k, Len);
        const std::uint64_t n = raw_varint();
        // Compared with what remains rather than by adding to pos_, since a huge n could wrap the
        // sum around.
        if (n > data_.size() - pos_) throw DecodeError("length runs past the end of the message");
        const std::string_view out = data_.substr(pos_, static_cast<std::size_t>(n));
        pos_ += static_cast<std::size_t>(n);
        return out;
    }
    std::string bytes(const Key& k) { return std::string(len(k)); }
    std::string text(const Key& k) {
        const std::string_view t = len(k);
        if (!ralo_runtime::json::is_valid_utf8(t)) throw DecodeError("invalid UTF-8 in a string");
        return std::string(t);
    }

    // Skips a field that the message does not list.
    void skip(const Key& k) {
        // The key is already consumed, so this moves past the payload alone. The payload is still
        // checked for truncation and malformed varints.
        switch (k.wire) {
            case Varint: (void)raw_varint(); return;
            case Fixed64: (void)raw_fixed(8); return;
            case Fixed32: (void)raw_fixed(4); return;
            case Len: (void)len(k); return;
            case StartGroup: skip_group(k.field); return;
            // skip_group takes the end keys of the groups it opened, so one that arrives here
            // closes nothing.
            case EndGroup: throw DecodeError("unexpected end of group");
        }
    }

private:
    void expect(const Key& k, WireType w) const {
        if (k.wire != w) throw DecodeError("wrong wire type " + std::to_string(k.wire));
    }
    std::uint64_t raw_varint() {
        std::uint64_t v = 0;
        for (int shift = 0; shift < 70; shift += 7) {
            if (pos_ >= data_.size()) throw DecodeError("message ends inside a varint");
            const auto b = static_cast<unsigned char>(data_[pos_++]);
            // Nine bytes have supplied 63 bits, so the tenth has room for a single bit and may be
            // only 0 or 1.
            if (shift == 63 && b > 1) throw DecodeError("varint overflows 64 bits");
            v |= static_cast<std::uint64_t>(b & 0x7FU) << shift;
            if ((b & 0x80U) == 0) return v;
        }
        throw DecodeError("varint longer than 10 bytes");
    }
    std::uint64_t raw_fixed(std::size_t n) {
        if (data_.size() - pos_ < n) throw DecodeError("message ends inside a fixed-size field");
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < n; ++i) v |= static_cast<std::uint64_t>(static_cast<unsigned char>(data_[pos_ + i])) << (8 * i);
        pos_ += n;
        return v;
    }
    void skip_group(std::uint32_t field) {
        int open = 1;
        // A stack of the open groups' field numbers, the innermost at open - 1. Groups are
        // followed in this loop, not by recursion, so hostile nesting costs no call stack.
        std::uint32_t fields[kMaxDepth + 1];
        fields[0] = field;
        while (open > 0) {
            if (done()) throw DecodeError("message ends inside a group");
            const Key k = key();
            if (k.wire == StartGroup) {
                // Checked before the push: at most index 100 is written, the last slot of the
                // array.
                if (open > kMaxDepth) throw DecodeError("nesting deeper than 100 messages");
                fields[open++] = k.field;
            } else if (k.wire == EndGroup) {
                // Groups carry no length; the end key must repeat the field number of the
                // innermost open group.
                if (fields[open - 1] != k.field) throw DecodeError("mismatched end of group");
                --open;
            } else {
                // Both group wire types are handled above, so this call does not lead back into
                // skip_group.
                skip(k);
            }
        }
    }

    std::string_view data_;
    // Stays at or below data_.size(), since each read checks the remaining bytes before advancing;
    // the subtractions from the size rely on that.
    std::size_t pos_ = 0;
    int depth_;
};

}  // namespace ralo_ai::api::protobuf
