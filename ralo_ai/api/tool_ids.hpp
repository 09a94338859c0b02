#pragma once

// Tool-call ids as each API takes them. A conversation keeps the ids its
// providers gave (another provider's, or an empty or repeated one from an
// older session file), and the APIs differ in what they take: chat
// completions at most 40 characters, the Messages-style APIs only
// [A-Za-z0-9_-] and at most 64, Responses a call id of at most 64. When a
// request is built, each call id that does not fit its target, or that an
// earlier call of the request already has, is replaced; its result gets
// the same replacement.

#include "ralo_ai/model.hpp"
#include "ralo_ai/types.hpp"

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace ralo_ai::api {

// What an API takes as a tool-call id.
struct ToolIdRule {
    std::size_t max_chars = 0;
    // Only ASCII letters, digits, "_" and "-".
    bool word_chars = false;
    // The id is "call|item" (the item part optional): the rule holds for
    // the call part, and an item part is sent only as an id of a function
    // call item ("fc" first, at most `max_chars`), and only back to the api
    // and provider whose reply minted it: the item stands for the reply's
    // output there, which another service refuses without the reasoning
    // item that went with it.
    bool call_and_item = false;
};

// The rule of an api (model::kApis); none where the API names no limit and
// ids are not sent (Google, Vertex, Cursor).
std::optional<ToolIdRule> tool_id_rule(std::string_view api);

// The context with every call id fitted to `rule` and unique in it (the
// item parts of calls in replies not produced by `target` left out), or
// nothing when every id already is. An id that fits and that no earlier
// call has stays as it is; another one becomes its form within the rule
// when that is still free, else a replacement derived from the id and how
// many earlier calls of the request had it, so that the same conversation
// always gets the same ids. Each result takes the id of the call the
// pairing gives it (the first call of that id in the reply just before
// its results not answered yet); `context` is expected paired.
std::optional<types::Context> fitted_tool_ids(const types::Context& context, const ToolIdRule& rule,
                                              const model::Model& target);

// What fitted_tool_ids makes of each message, message by message, for a
// caller that keeps it from request to request of a growing conversation
// and adds only the messages that are new: a call's id depends only on the
// calls before it, a result's on the reply before it. The messages are read
// as they stand (the calls a pairing would leave out included), so what it
// gives is what fitted_tool_ids gives where the context needs no pairing.
class ToolIdScan {
public:
    explicit ToolIdScan(const ToolIdRule& rule);
    ~ToolIdScan();
    ToolIdScan(ToolIdScan&&) noexcept;
    ToolIdScan& operator=(ToolIdScan&&) noexcept;

    // The next message, for a request to `target`: as the request carries
    // it, or nothing when that is the message itself.
    std::optional<types::Message> add(const types::Message& message, const model::Model& target);
    // Whether every call id so far goes as it stands.
    bool unchanged() const noexcept { return !changed_; }

private:
    class Assigner;
    std::unique_ptr<Assigner> assigner_;
    // The calls of the last reply not answered yet, by their stored id, in
    // block order, with the id each is sent with.
    std::map<std::string, std::deque<std::string>, std::less<>> open_;
    bool changed_ = false;
};

}  // namespace ralo_ai::api
