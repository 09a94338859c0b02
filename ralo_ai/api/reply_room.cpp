#include "ralo_ai/api/reply_room.hpp"

#include "ralo_ai/api/image_tokens.hpp"
#include "ralo_ai/api/token_guess.hpp"

#include "ralo_runtime/json/write.hpp"

#include <algorithm>
#include <cassert>
#include <string_view>
#include <type_traits>

namespace ralo_ai::api {

namespace {

using types::ContentBlock;
using types::saturating_add;

constexpr std::uint64_t kImageBytes = 1600;
static_assert(kImageBytes % 4 == 0);
// The fields around a message, a content block or a tool definition in a
// request body: roles, types, ids, brackets and quotes. Generous for most
// services: a Messages tool result takes about 120 bytes besides its text.
constexpr std::uint64_t kMessageFields = 48;
constexpr std::uint64_t kBlockFields = 64;
constexpr std::uint64_t kToolFields = 64;
// The request's own fields: model, limits, flags.
constexpr std::uint64_t kRequestFields = 256;

// The quarter tokens `text` is guessed at as a JSON string body
// (text_token_quarters), each escape adding what its backslash and code
// take: a quote, a backslash and the short escapes one more, another
// control character five.
std::uint64_t json_text_bytes(std::string_view text) noexcept {
    std::uint64_t n = text_token_quarters(text);
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\' || c == '\n' || c == '\r' || c == '\t' || c == '\b' || c == '\f') {
            n += 1;
        } else if (u < 0x20) {
            n += 5;
        }
    }
    return n;
}

// Text sent as it is (ids, names, signatures, JSON written compact).
std::uint64_t plain_bytes(std::string_view text) noexcept { return text_token_quarters(text); }

std::uint64_t block_bytes(const ContentBlock& block) {
    return std::visit(
        [](const auto& b) -> std::uint64_t {
            using T = std::decay_t<decltype(b)>;
            if constexpr (std::is_same_v<T, ContentBlock::Text>) {
                return json_text_bytes(b.text) + (b.text_signature ? plain_bytes(*b.text_signature) : 0);
            } else if constexpr (std::is_same_v<T, ContentBlock::Thinking>) {
                return json_text_bytes(b.thinking) + (b.thinking_signature ? plain_bytes(*b.thinking_signature) : 0);
            } else if constexpr (std::is_same_v<T, ContentBlock::Image>) {
                return kImageBytes;
            } else {
                // Sent as an object by some services and as a JSON string by
                // others: counted as the string, the larger.
                return plain_bytes(b.id) + plain_bytes(b.name) +
                       json_text_bytes(ralo_runtime::json::to_compact(b.arguments)) +
                       (b.thought_signature ? plain_bytes(*b.thought_signature) : 0);
            }
        },
        block.variant());
}

std::uint64_t blocks_bytes(const std::vector<ContentBlock>& blocks) {
    std::uint64_t n = 0;
    for (const auto& b : blocks) n = saturating_add(n, saturating_add(block_bytes(b), kBlockFields));
    return n;
}

std::uint64_t message_bytes(const types::Message& message) {
    return message.visit(
        [](const auto& m) -> std::uint64_t {
            using T = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<T, types::UserMessage>) {
                if (const std::string* text = m.content.text_if()) return json_text_bytes(*text);
                return blocks_bytes(*m.content.blocks_if());
            } else if constexpr (std::is_same_v<T, types::AssistantMessage>) {
                return blocks_bytes(m.content);
            } else {
                return saturating_add(plain_bytes(m.tool_call_id) + plain_bytes(m.tool_name), blocks_bytes(m.content));
            }
        });
}

std::uint64_t tokens_of(std::uint64_t quarters) noexcept { return tokens_of_quarters(quarters); }

std::uint64_t messages_request_bytes(const std::vector<types::Message>& messages) {
    std::uint64_t bytes = 0;
    for (const auto& m : messages) bytes = saturating_add(bytes, message_request_bytes(m));
    return bytes;
}

}  // namespace

std::uint64_t message_request_bytes(const types::Message& message) {
    return saturating_add(message_bytes(message), kMessageFields);
}

std::uint64_t estimate_request_tokens(const types::Context& context) {
    std::uint64_t bytes = kRequestFields;
    if (context.system_prompt) bytes = saturating_add(bytes, json_text_bytes(*context.system_prompt) + kBlockFields);
    if (context.replacement_history) {
        for (const auto& item : *context.replacement_history) {
            bytes = saturating_add(bytes, plain_bytes(ralo_runtime::json::to_compact(item)) + 1);
        }
    }
    if (const auto* messages = context.vouched()) {
        // The builder summed each message once, as it joined.
        assert(messages->message_bytes == messages_request_bytes(context.messages));
        bytes = saturating_add(bytes, messages->message_bytes);
    } else {
        bytes = saturating_add(bytes, messages_request_bytes(context.messages));
    }
    const auto* ledger = context.vouched();
    if (ledger && ledger->tool_bytes) {
        // Counted once, when the builder set the request's tools.
        assert(*ledger->tool_bytes == tools_request_bytes(context.tools));
        bytes = saturating_add(bytes, *ledger->tool_bytes);
    } else {
        bytes = saturating_add(bytes, tools_request_bytes(context.tools));
    }
    return tokens_of(bytes);
}

std::uint64_t tools_request_bytes(const std::vector<types::ToolDef>& tools) {
    std::uint64_t bytes = 0;
    for (const auto& tool : tools) {
        bytes = saturating_add(bytes, plain_bytes(tool.name) + json_text_bytes(tool.description) +
                                          plain_bytes(ralo_runtime::json::to_compact(tool.parameters)) + kToolFields);
    }
    return bytes;
}

RequestTokens estimate_request_parts(const types::Context& context, std::string_view api) {
    // The plain estimate counts each image at kImageBytes quarter tokens, a
    // whole number of tokens, so taking them off leaves the text's own
    // rounding as it was.
    const std::uint64_t plain = estimate_request_tokens(context);
    const std::uint64_t flat = request_image_count(context) * (kImageBytes / 4);
    return {plain > flat ? plain - flat : 0, request_image_tokens(context, api)};
}

std::uint64_t estimate_margin(const model::Model& model, std::uint64_t input_tokens) noexcept {
    return input_tokens / 16 + std::min<std::uint64_t>(128, model.context_window / 32);
}

std::uint64_t useful_reply_tokens(const model::Model& model) noexcept {
    constexpr std::uint64_t kUseful = 4096;
    std::uint64_t useful = kUseful;
    if (model.context_window > 0) useful = std::min(useful, std::max<std::uint64_t>(model.context_window / 8, 1));
    return model.max_tokens > 0 ? std::min(useful, model.max_tokens) : useful;
}

std::uint64_t reply_room(const model::Model& model, std::uint64_t input_tokens) noexcept {
    const std::uint64_t taken = saturating_add(input_tokens, estimate_margin(model, input_tokens));
    return model.context_window > taken ? model.context_window - taken : 0;
}

std::uint64_t reply_token_limit(const model::Model& model, std::optional<std::uint64_t> asked,
                                std::uint64_t input_tokens) noexcept {
    const std::uint64_t wanted = asked.value_or(model.max_tokens);
    if (model.context_window == 0 || wanted == 0) return wanted;
    const std::uint64_t floor = std::min(wanted, useful_reply_tokens(model));
    return std::max(std::min(wanted, reply_room(model, input_tokens)), floor);
}

std::uint64_t request_reply_limit(const model::Model& model, const types::Context& context,
                                  const stream::StreamOptions& options) {
    if (model.context_window == 0) return options.max_tokens.value_or(model.max_tokens);
    return reply_token_limit(model, options.max_tokens, estimate_request_parts(context, model.api).total());
}

std::uint64_t max_input_tokens(const model::Model& model) noexcept {
    if (model.context_window == 0) return 0;
    const std::uint64_t useful = useful_reply_tokens(model);
    if (reply_room(model, 0) < useful) return 0;
    // reply_room falls as the input grows: the largest input it still
    // leaves a useful reply for, by halving.
    std::uint64_t low = 0;
    std::uint64_t high = model.context_window;
    while (low < high) {
        const std::uint64_t mid = low + (high - low + 1) / 2;
        if (reply_room(model, mid) >= useful) {
            low = mid;
        } else {
            high = mid - 1;
        }
    }
    return low;
}

}  // namespace ralo_ai::api
