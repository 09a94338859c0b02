#pragma once

// The well-known dynamic value of protobuf (`google.protobuf.Value` with
// `Struct` and `ListValue`): its wire form and its decoding, which follows
// the nesting limit of the codec.

#include "ralo_ai/api/protobuf.hpp"

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace ralo_ai::api::protobuf {

struct Value {
    enum class Kind : std::uint8_t { None, Null, Number, String, Bool, Struct, List };
    Kind kind = Kind::None;
    double number = 0.0;
    bool boolean = false;
    std::string text;
    // Struct entries, in ascending byte order of their keys (std::map over
    // std::string compares bytes as unsigned).
    std::map<std::string, Value> fields;
    // List elements.
    std::vector<Value> items;

    template <class S>
    void encode(S& s) const;
};

namespace detail {

struct EntryView {
    const std::string& key;
    const Value& value;
    template <class S>
    void encode(S& s) const {
        bytes_nonempty(s, 1, key);
        s.message(2, value);
    }
};

struct StructView {
    const Value& v;
    template <class S>
    void encode(S& s) const {
        for (const auto& [key, value] : v.fields) s.message(1, EntryView{key, value});
    }
};

struct ListView {
    const Value& v;
    template <class S>
    void encode(S& s) const {
        for (const auto& item : v.items) s.message(1, item);
    }
};

}  // namespace detail

template <class S>
void Value::encode(S& s) const {
    switch (kind) {
        case Kind::None: return;
        case Kind::Null: s.varint(1, 0); return;
        case Kind::Number: {
            std::uint64_t bits = 0;
            std::memcpy(&bits, &number, sizeof bits);
            s.fixed64(2, bits);
            return;
        }
        case Kind::String: s.bytes(3, text); return;
        case Kind::Bool: s.varint(4, boolean ? 1 : 0); return;
        case Kind::Struct: s.message(5, detail::StructView{*this}); return;
        case Kind::List: s.message(6, detail::ListView{*this}); return;
    }
}

// Merges the fields of an encoded Value into `v`.
void merge(Value& v, Reader& r);

// One encoded Value; throws DecodeError.
Value decode_value(std::string_view bytes);

}  // namespace ralo_ai::api::protobuf
