// The value of a JSON text, built straight from the text: no document is
// made first, so every byte the result takes is charged to the run's budget
// while it is made, and a long text looks at the run's stop as it goes.

#include "ralo_runtime/json/pull.hpp"
#include "ralo_workflow/value.hpp"

#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace ralo_workflow::value {

namespace value_json_text {
namespace {

using ralo_runtime::json::Number;
using ralo_runtime::json::PullReader;
using ralo_runtime::json::ValueKind;

// Values made between two looks at the stop.
constexpr std::size_t stop_interval = 256;

// Members from which an object under construction finds a repeated key
// through an index rather than by looking at every member.
constexpr std::size_t indexed_from = 16;

// One array or object being read: its value, and for an object the key of
// the member being read and, once it is large, an index from the hash of
// each key to the members with that hash.
struct Frame {
    Value container;
    bool is_object = false;
    std::string key;
    std::unordered_multimap<std::size_t, std::size_t> index;
    Hold index_charge;
};

// An index node: the allocator's block for a hash node (two words of
// links and the pair) with its header.
constexpr std::size_t index_node_charge = 48;

double number_value(const Number& n) {
    switch (n.kind) {
        case Number::Kind::Unsigned: return static_cast<double>(n.u);
        case Number::Kind::Signed: return static_cast<double>(n.i);
        case Number::Kind::Float: return n.f;
    }
    return n.f;
}

// Stores `v` as the member `frame.key` of the object: a key met before keeps
// its place and takes the new value.
void put_member(Frame& frame, Value v) {
    ObjectData& data = *frame.container.object_data();
    Value old;  // a replaced value, dropped once the lock is released
    std::lock_guard guard(data.lock);
    const std::size_t hash = std::hash<std::string_view>{}(frame.key);
    if (data.entries.size() < indexed_from) {
        for (Entry& entry : data.entries) {
            if (entry.first == frame.key) {
                old = std::exchange(entry.second, std::move(v));
                return;
            }
        }
    } else {
        if (frame.index.empty()) {
            for (std::size_t i = 0; i < data.entries.size(); ++i) {
                frame.index_charge.add(index_node_charge);
                frame.index.emplace(std::hash<std::string_view>{}(data.entries[i].first), i);
            }
        }
        const auto [first, last] = frame.index.equal_range(hash);
        for (auto it = first; it != last; ++it) {
            Entry& entry = data.entries[it->second];
            if (entry.first == frame.key) {
                old = std::exchange(entry.second, std::move(v));
                return;
            }
        }
        frame.index_charge.add(index_node_charge);
        frame.index.emplace(hash, data.entries.size());
    }
    data.add(std::move(frame.key), std::move(v));
}

void put_item(Frame& frame, Value v) {
    ArrayData& data = *frame.container.array_data();
    std::lock_guard guard(data.lock);
    data.grow(1);
    data.items.push_back(std::move(v));
}

// Gives a finished value to the container being read, or makes it the root.
void place(std::vector<Frame>& stack, std::optional<Value>& root, Value v) {
    if (stack.empty()) {
        root = std::move(v);
    } else if (stack.back().is_object) {
        put_member(stack.back(), std::move(v));
    } else {
        put_item(stack.back(), std::move(v));
    }
}

}  // namespace
}  // namespace value_json_text

Value Value::parse_json(std::string_view text, const BudgetRef& budget, const ralo_runtime::CancellationToken* stop) {
    using namespace value_json_text;
    PullReader reader(text);
    std::string scratch;
    std::vector<Frame> stack;
    std::size_t made = 0;
    std::optional<Value> root;
    while (!root) {
        // Where the next value comes from: the top frame's next element or
        // member, or the text itself at the start.
        if (!stack.empty()) {
            Frame& top = stack.back();
            bool more;
            if (top.is_object) {
                const auto key = reader.next_key(scratch);
                more = key.has_value();
                if (more) top.key.assign(*key);
            } else {
                more = reader.next_element();
            }
            if (!more) {
                Value done = std::move(top.container);
                stack.pop_back();
                place(stack, root, std::move(done));
                continue;
            }
        }
        if (++made % stop_interval == 0 && stop && stop->is_cancelled()) throw Overrun(Overrun::Stopped);
        Value v;
        switch (reader.peek_kind()) {
            case ValueKind::Object:
                reader.begin_object();
                stack.push_back(Frame{Value::object({}, budget), true, {}, {}, Hold(budget, 0)});
                continue;
            case ValueKind::Array:
                reader.begin_array();
                stack.push_back(Frame{Value::array({}, budget), false, {}, {}, Hold()});
                continue;
            case ValueKind::String: v = Value::text(std::string(reader.string(scratch)), budget); break;
            case ValueKind::Number: v = Value::number(number_value(reader.number())); break;
            case ValueKind::Bool: v = Value::boolean(reader.boolean()); break;
            case ValueKind::Null: reader.null(); break;
        }
        place(stack, root, std::move(v));
    }
    reader.finish();
    return std::move(*root);
}

}  // namespace ralo_workflow::value
