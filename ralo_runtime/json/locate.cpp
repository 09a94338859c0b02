/*
 * Finds the line and column of a parsed value by going over its text a second time. `path_to`
 * searches the value tree for the target's address and yields the child indices down to it;
 * `Walker` then takes the same steps through the text. The two agree because parsed objects keep
 * each member in text order, repeats included, so index n means the same member in both.
 */
#include "ralo_runtime/json/locate.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

namespace ralo_runtime::json {
namespace {

// The child indices that lead from `root` to `target` (found by address);
// nothing when `target` is not inside `root`.
std::optional<std::vector<std::size_t>> path_to(const Value& root, const Value* target) {
    struct Open {
        const Value* container;
        std::size_t next;
    };
    if (&root == target) return std::vector<std::size_t>{};
    std::vector<Open> stack;
    if (root.is_structured()) stack.push_back({&root, 0});
    while (!stack.empty()) {
        Open& top = stack.back();
        if (top.next == top.container->size()) {
            stack.pop_back();
            continue;
        }
        // `next` moves on before the child is looked at, so a container resumes after that child
        // once the levels below it are popped.
        const std::size_t i = top.next++;
        const Value* child = top.container->is_array()
            ? &top.container->get_ref<const Value::array_t&>()[i]
            : &(top.container->get_ref<const Value::object_t&>().begin() + static_cast<std::ptrdiff_t>(i))->second;
        if (child == target) {
            std::vector<std::size_t> path;
            path.reserve(stack.size());
            // Each open container has already stepped past the child it is in, hence the minus
            // one. For the 3 in `[1,[2,3]]` both levels have `next` at 2, which gives the path 1,
            // 1.
            for (const auto& o : stack) path.push_back(o.next - 1);
            return path;
        }
        // This push can reallocate the stack and leave `top` dangling, so `top` is fetched again
        // on each turn.
        if (child->is_structured() && !child->empty()) stack.push_back({child, 0});
    }
    return std::nullopt;
}

// Walks text that is known to hold well-formed JSON up to every byte it is
// asked to cross.
class Walker {
public:
    explicit Walker(std::string_view text) : s_(text) {}

    std::size_t at() const { return i_; }

    void ws() {
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\r' || s_[i_] == '\n')) ++i_;
    }

    // Past the value that starts here.
    void skip_value() {
        if (i_ >= s_.size()) return;
        const char c = s_[i_];
        if (c == '"') {
            skip_string();
        } else if (c == '[' || c == '{') {
            std::size_t depth = 0;
            while (i_ < s_.size()) {
                const char d = s_[i_];
                // Strings are crossed whole, so brackets inside them do not change the depth.
                if (d == '"') {
                    skip_string();
                    continue;
                }
                ++i_;
                if (d == '[' || d == '{') {
                    ++depth;
                } else if ((d == ']' || d == '}') && --depth == 0) {
                    return;
                }
            }
        } else {
            while (i_ < s_.size() && !std::strchr(" \t\r\n,]}", s_[i_])) ++i_;
        }
    }

    // Past the string that starts here.
    void skip_string() {
        ++i_;
        while (i_ < s_.size()) {
            const char c = s_[i_];
            if (c == '\\') {
                i_ += 2;
            } else {
                ++i_;
                if (c == '"') return;
            }
        }
    }

    // From the opening bracket of a container to its element or member
    // `index`; returns the offset of that member's closing key quote, if any.
    std::optional<std::size_t> enter(std::size_t index) {
        const bool object = s_[i_] == '{';
        ++i_;
        std::optional<std::size_t> key;
        // The loop leaves only at `index`, so the container must have a child with that index.
        for (std::size_t k = 0;; ++k) {
            ws();
            if (object) {
                skip_string();
                key = i_ - 1;
                ws();
                ++i_;  // ':'
                ws();
            }
            if (k == index) return key;
            skip_value();
            ws();
            ++i_;  // ','
        }
    }

private:
    std::string_view s_;
    std::size_t i_ = 0;
};

// The position of the byte at `offset`.
Position position_of(std::string_view text, std::size_t offset) {
    const std::string_view before = text.substr(0, offset);
    const auto lines = static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
    const std::size_t nl = before.rfind('\n');
    const std::size_t line_start = nl == std::string_view::npos ? 0 : nl + 1;
    return {lines + 1, offset - line_start + 1};
}

}  // namespace

std::optional<Span> locate(const Source& source, const Value& target, std::optional<std::size_t> member) {
    if (!source.root) return std::nullopt;
    auto path = path_to(*source.root, &target);
    if (!path) return std::nullopt;
    // Here `root` is only one member's value while the text is the whole document, so the walk
    // first has to step into that member.
    if (source.top_member) path->insert(path->begin(), *source.top_member);
    if (member) path->push_back(*member);

    Walker w(source.text);
    w.ws();
    std::optional<std::size_t> key;
    // Only the last step's key is kept: a value inside an array ends with none, even if the array
    // itself is a member.
    for (const std::size_t step : *path) key = w.enter(step);
    const std::size_t start = w.at();
    w.skip_value();
    // The end is the last byte of the value, not the one after it. If nothing was crossed it stays
    // at the start.
    const std::size_t end = w.at() > start ? w.at() - 1 : start;
    Span span;
    span.start = position_of(source.text, start);
    span.end = position_of(source.text, end);
    if (key) span.key = position_of(source.text, *key);
    return span;
}

}  // namespace ralo_runtime::json
