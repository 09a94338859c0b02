#pragma once

// Conversation messages for adapter tests, built by push_back: g++ 12
// reports a false maybe-uninitialized for initializer lists of messages.

#include "ralo_ai/types.hpp"

#include <string>
#include <utility>
#include <vector>

namespace ralo_ai::test_messages {

template <class... M>
std::vector<types::Message> message_list(M&&... m) {
    std::vector<types::Message> v;
    (v.push_back(std::forward<M>(m)), ...);
    return v;
}

inline types::Message user(types::UserContent content) { return types::UserMessage{std::move(content), 0}; }

// An assistant message of model "m" with `blocks`.
inline types::Message assistant_of(std::string api, std::string provider, std::vector<types::ContentBlock> blocks) {
    auto m = types::AssistantMessage::empty(std::move(api), std::move(provider), "m");
    m.content = std::move(blocks);
    return m;
}

// A result of the "read" tool for call `id`.
inline types::Message result(std::string id, std::vector<types::ContentBlock> content, bool error = false) {
    types::ToolResultMessage m;
    m.tool_call_id = std::move(id);
    m.tool_name = "read";
    m.content = std::move(content);
    m.is_error = error;
    return m;
}

}  // namespace ralo_ai::test_messages
