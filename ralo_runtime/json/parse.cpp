/*
 * Turns JSON text into a `Document` by recursive descent, with `Scanner` supplying the cursor and
 * the token reading. `run` reads one value and accepts nothing but blanks after it. Objects keep
 * repeated keys as separate members, and a single flag records that one occurred, which later
 * reads and `Document::take` use to decide whether to collapse. A callback can receive the members
 * of a top-level object while the parse is still under way.
 */
#include "ralo_runtime/json/parse.hpp"

#include <unordered_set>

namespace ralo_runtime::json {

class Parser : Scanner {
public:
    Parser(std::string_view text, const ParseOptions& options) : Scanner(text), o_(options) {
        replace_lone_surrogates_ = options.replace_lone_surrogates;
    }

    Document run() {
        Document doc;
        doc.positions_ = o_.positions;
        // The source holds a view, not a copy, so the caller's text must stay alive as long as
        // reads of the document may report positions.
        doc.source_->text = s_;
        doc.source_->root = doc.root_.get();
        ws();
        // The outermost value has depth 1 and each nested one is a level deeper; `object` relies
        // on this to recognise top-level members.
        value(*doc.root_, 1);
        ws();
        if (i_ < s_.size()) fail_at("trailing characters", i_);
        doc.repeats_ = repeats_;
        return doc;
    }

private:
    using ObjectVector = std::vector<Value::object_t::value_type, Value::object_t::allocator_type>;

    void value(Value& out, int depth) {
        switch (value_kind()) {
            case ValueKind::Object:
                object(out, depth);
                break;
            case ValueKind::Array:
                array(out, depth);
                break;
            case ValueKind::String: {
                std::string str;
                string(str);
                out = std::move(str);
                break;
            }
            case ValueKind::Bool:
                out = boolean();
                break;
            case ValueKind::Null:
                literal("null");
                out = nullptr;
                break;
            case ValueKind::Number:
                number(out);
                break;
        }
    }

    void number(Value& out) {
        const Number n = Scanner::number();
        switch (n.kind) {
            case Number::Kind::Unsigned:
                out = n.u;
                break;
            case Number::Kind::Signed:
                out = n.i;
                break;
            case Number::Kind::Float:
                out = n.f;
                break;
        }
    }

    void array(Value& out, int depth) {
        enter(depth, o_.max_depth);
        ++i_;
        Value::array_t items;
        ws();
        // The empty array is handled ahead of the loop, because the loop reads an element before
        // it looks for the closing bracket.
        if (!eof() && peek() == ']') {
            ++i_;
            out = Value::array();
            return;
        }
        while (true) {
            items.emplace_back();
            value(items.back(), depth + 1);
            if (after_element(']', "EOF while parsing a list", "expected `,` or `]`")) break;
        }
        out = Value::array();
        out.get_ref<Value::array_t&>() = std::move(items);
    }

    void object(Value& out, int depth) {
        enter(depth, o_.max_depth);
        ++i_;
        // Members are collected with movable keys and handed to the object
        // once complete (the object's own vector copies on growth).
        std::vector<std::pair<std::string, Value>> members;
        std::unordered_set<std::string> big_index;  // used once an object grows large
        ws();
        if (!eof() && peek() == '}') {
            ++i_;
            out = Value::object();
            return;
        }
        while (true) {
            std::string key;
            member_key([&] { string(key); });
            bool repeated = false;
            // Short objects are checked by a plain scan. When the 17th key arrives, the names of
            // the first 16 members go into the set, and from then on one insert both tests and
            // records a key, so large objects avoid a scan per key.
            if (members.size() < 16) {
                for (const auto& m : members) {
                    if (m.first == key) {
                        repeated = true;
                        break;
                    }
                }
            } else {
                if (big_index.empty()) {
                    for (const auto& m : members) big_index.insert(m.first);
                }
                repeated = !big_index.insert(key).second;
            }
            // A repeat is only flagged, and the member is still added. The flag is set before the
            // value is read, so the callback's node for this member already knows of it, and it is
            // never cleared.
            if (repeated) repeats_ = true;
            members.emplace_back(std::move(key), Value());
            value(members.back().second, depth + 1);
            if (depth == 1 && o_.on_top_member) {
                // This source and the value's address hold only during the callback: the next
                // member may reallocate `members`. The callback must not keep the node.
                const Source member{s_, &members.back().second, members.size() - 1};
                // It runs before the rest of the text is read, so an error it throws comes ahead
                // of any syntax error further on.
                o_.on_top_member(members.size() - 1, members.back().first,
                                 Node(members.back().second, o_.positions ? &member : nullptr, o_.read_options,
                                      repeats_));
            }
            if (after_element('}', "EOF while parsing an object", "expected `,` or `}`")) break;
        }
        out = Value::object();
        // Appending through the vector type skips the object's own key lookup, so repeated keys
        // survive in text order, as `fail_duplicate` and `locate` need.
        auto& dst = static_cast<ObjectVector&>(out.get_ref<Value::object_t&>());
        dst.reserve(members.size());
        for (auto& m : members) dst.emplace_back(std::move(m.first), std::move(m.second));
    }

    const ParseOptions& o_;
    bool repeats_ = false;
};

Value Document::take() && {
    // The value is moved out either way, which leaves the document spent; hence the call only on
    // an rvalue.
    if (repeats_) return collapse_repeats(std::move(*root_));
    return std::move(*root_);
}

Document parse_document(std::string_view text, const ParseOptions& options) { return Parser(text, options).run(); }

Value parse(std::string_view text) {
    ParseOptions o;
    // The caller gets a bare value and no nodes, so nothing could use the positions afterwards.
    o.positions = false;
    return parse_document(text, o).take();
}

}  // namespace ralo_runtime::json
