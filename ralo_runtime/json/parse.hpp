#pragma once

#include "ralo_runtime/json/node.hpp"
#include "ralo_runtime/json/scan.hpp"

#include <functional>
#include <memory>
#include <string_view>

namespace ralo_runtime::json {

struct ParseOptions {
    // Typed reads say where they failed. Positions are found from the text
    // only when an error is raised, so the text must outlive the document's
    // nodes; off, errors of typed reads carry no position.
    bool positions = true;
    // A lower nesting limit than kMaxDepth, for values that are stored
    // inside larger records (same error text).
    int max_depth = kMaxDepth;
    // A \u escape of a lone surrogate reads as U+FFFD instead of failing:
    // for text from a service that escapes whatever code units it holds,
    // where one bad unit must not cost the rest.
    bool replace_lone_surrogates = false;
    // Called for each member of a top-level object as soon as its value has
    // been read, before the rest of the text is parsed; it may throw (a
    // record whose tag must be judged the moment it is met). The node reads
    // with `read_options`.
    std::function<void(std::size_t index, std::string_view key, const Node& value)> on_top_member;
    ReadOptions read_options;
};

// JSON text parsed strictly: exactly one value with only white space around
// it; integers that fit 64 bits stay integers (unsigned when not negative),
// any number with a fraction or exponent is a float; strings must be valid
// UTF-8 (escapes included). A key repeated in one object is kept as a
// second member, so record readers can refuse it.
class Document {
public:
    const Value& raw() const noexcept { return *root_; }
    bool has_repeated_keys() const noexcept { return repeats_; }

    // The root as a node for typed reading.
    Node root(ReadOptions options = {}) const noexcept {
        return Node(*root_, positions_ ? source_.get() : nullptr, options, repeats_);
    }

    // The root for a read that is the document's last use: strings and
    // values are moved out instead of copied (see Node).
    Node root_to_take(ReadOptions options = {}) & noexcept {
        Node n = root(options);
        n.take_ = true;
        return n;
    }

    // The plain value, repeated keys collapsed (first position, last value).
    Value take() &&;

private:
    friend class Parser;
    // Heap-held so nodes stay valid when the document moves.
    std::unique_ptr<Value> root_ = std::make_unique<Value>();
    std::unique_ptr<Source> source_ = std::make_unique<Source>();
    bool positions_ = false;
    bool repeats_ = false;
};

// Both throw ReadError with the position of the fault.
Document parse_document(std::string_view text, const ParseOptions& options = {});
Value parse(std::string_view text);

}  // namespace ralo_runtime::json
