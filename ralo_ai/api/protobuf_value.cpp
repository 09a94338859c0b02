/*
 * Decodes a dynamic value by mutual recursion: merge reads the fields of a Value and hands struct
 * and list payloads to merge_struct and merge_list, which call merge again for each entry or
 * element. Every step down opens a Reader one level deeper, and that is what ends the recursion on
 * deeply nested input. Fields are applied in wire order to the same Value, so a later field
 * overrides or extends an earlier one.
 */
#include "ralo_ai/api/protobuf_value.hpp"


namespace ralo_ai::api::protobuf {
namespace {

void switch_kind(Value& v, Value::Kind kind) {
    // Returning early on the same kind keeps the contents, so a struct or list sent in two pieces
    // adds up. A different kind clears what the previous one held; number and boolean stay, as
    // kind says which member counts.
    if (v.kind == kind) return;
    v.kind = kind;
    v.fields.clear();
    v.items.clear();
    v.text.clear();
}

void merge_struct(Value& v, Reader& r) {
    while (!r.done()) {
        const Key k = r.key();
        if (k.field != 1) {
            r.skip(k);
            continue;
        }
        in_field("Struct", "fields", [&] {
            // An entry is a message of its own and uses up a level: for a Value at depth 1 the
            // struct is at 2, the entry at 3 and the entry's value at 4.
            Reader entry(r.len(k), r.depth() + 1);
            std::string key;
            Value value;
            // Key and value may come in either order. A missing key leaves the empty string, a
            // missing value leaves Kind::None.
            while (!entry.done()) {
                const Key ek = entry.key();
                if (ek.field == 1) {
                    key = entry.text(ek);
                } else if (ek.field == 2) {
                    Reader inner(entry.len(ek), entry.depth() + 1);
                    merge(value, inner);
                } else {
                    entry.skip(ek);
                }
            }
            // A repeated key replaces the whole earlier value; the two are not merged.
            v.fields.insert_or_assign(std::move(key), std::move(value));
        });
    }
}

void merge_list(Value& v, Reader& r) {
    while (!r.done()) {
        const Key k = r.key();
        if (k.field != 1) {
            r.skip(k);
            continue;
        }
        in_field("ListValue", "values", [&] {
            Reader inner(r.len(k), r.depth() + 1);
            Value item;
            merge(item, inner);
            v.items.push_back(std::move(item));
        });
    }
}

}  // namespace

void merge(Value& v, Reader& r) {
    while (!r.done()) {
        const Key k = r.key();
        switch (k.field) {
            case 1:
                in_field("Value", "null_value", [&] {
                    (void)r.varint(k);
                    switch_kind(v, Value::Kind::Null);
                });
                break;
            case 2:
                in_field("Value", "number_value", [&] {
                    const std::uint64_t bits = r.fixed64(k);
                    switch_kind(v, Value::Kind::Number);
                    // Copies the bit pattern, so NaN payloads and negative zero survive.
                    std::memcpy(&v.number, &bits, sizeof bits);
                });
                break;
            case 3:
                in_field("Value", "string_value", [&] {
                    // Read before the switch, so a payload that fails to decode leaves the old
                    // kind and contents in place.
                    std::string t = r.text(k);
                    switch_kind(v, Value::Kind::String);
                    v.text = std::move(t);
                });
                break;
            case 4:
                in_field("Value", "bool_value", [&] {
                    const bool b = r.boolean(k);
                    switch_kind(v, Value::Kind::Bool);
                    v.boolean = b;
                });
                break;
            case 5:
                in_field("Value", "struct_value", [&] {
                    Reader inner(r.len(k), r.depth() + 1);
                    switch_kind(v, Value::Kind::Struct);
                    merge_struct(v, inner);
                });
                break;
            case 6:
                in_field("Value", "list_value", [&] {
                    Reader inner(r.len(k), r.depth() + 1);
                    switch_kind(v, Value::Kind::List);
                    merge_list(v, inner);
                });
                break;
            default:
                r.skip(k);
        }
    }
}

Value decode_value(std::string_view bytes) {
    // The outermost value counts as level 1. Empty input yields Kind::None.
    Reader r(bytes, 1);
    Value v;
    merge(v, r);
    return v;
}

}  // namespace ralo_ai::api::protobuf
