// Pruning of old tool output: the classifier judges, per older tool call
// with its result, whether the call and the exact result body still
// matter; unneeded bodies are cut and unneeded pairs removed.

#include "ralo_coding/classifier/tolm.hpp"

#include "ralo_runtime/error.hpp"
#include "ralo_runtime/json/json.hpp"

#include <fmt/format.h>

#include <set>
#include <unordered_map>

namespace ralo_coding::tolm {

namespace rj = ralo_runtime::json;
using ralo_ai::types::ContentBlock;
using ralo_runtime::Error;

namespace {

// Counted in characters by char_count and char_prefix, not in bytes. A Truncate decision cuts a
// result only when its text is longer than this, so shorter bodies pass through unchanged.
constexpr std::size_t kTruncateChars = 300;

// Adds up the characters of the text blocks alone; other blocks count as zero. The same sum is the
// size shown to the classifier and the total that apply_decisions compares with the limit, so both
// speak of the same measure.
std::size_t prune_text_chars(const std::vector<ContentBlock>& blocks) {
    std::size_t n = 0;
    for (const auto& block : blocks) {
        if (const auto* text = block.get_if<ContentBlock::Text>()) n += char_count(text->text);
    }
    return n;
}

// Renders one assistant block for the classifier. Tool calls keep their id and full input, because
// the questions ask whether the call and its input still matter. A block of no listed kind comes
// out as an empty object.
Json prune_block_state(const ContentBlock& block) {
    Json out = Json::object();
    if (const auto* text = block.get_if<ContentBlock::Text>()) {
        out["type"] = "text";
        out["text"] = text->text;
    } else if (const auto* thinking = block.get_if<ContentBlock::Thinking>()) {
        out["type"] = "thinking";
        out["text"] = thinking->thinking;
    } else if (block.is<ContentBlock::Image>()) {
        out["type"] = "image";
        out["content"] = "omitted";
    } else if (const auto* call = block.get_if<ContentBlock::ToolCall>()) {
        out["type"] = "tool_call";
        out["id"] = call->id;
        out["tool"] = call->name;
        out["input"] = rj::deep_copy(call->arguments);
    }
    return out;
}

// Renders one message for the request state. Bulky bodies are replaced by their size: a tool
// result shows its character count and error flag, a bash run its output length and exit code. The
// classifier therefore judges a result from the call, the size and the surrounding conversation,
// not from the body itself.
Json prune_message_state(const AgentMessage& message) {
    Json out = Json::object();
    message.visit(
        [&](const auto& m) {
            using T = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<T, AgentMessage::User>) {
                out["role"] = "user";
                out["text"] = m.content.as_text();
            } else if constexpr (std::is_same_v<T, AgentMessage::Assistant>) {
                out["role"] = "assistant";
                Json content = Json::array();
                for (const auto& block : m.content) content.push_back(prune_block_state(block));
                out["content"] = std::move(content);
            } else if constexpr (std::is_same_v<T, AgentMessage::ToolResult>) {
                out["role"] = "tool_result";
                out["toolCallId"] = m.tool_call_id;
                out["tool"] = m.tool_name;
                out["isError"] = m.is_error;
                out["characters"] = static_cast<std::uint64_t>(prune_text_chars(m.content));
                out["content"] = "omitted";
            } else if constexpr (std::is_same_v<T, AgentMessage::BashExecution>) {
                out["role"] = "bash";
                out["command"] = m.command;
                out["outputCharacters"] = static_cast<std::uint64_t>(char_count(m.output));
                // A run without an exit code is sent as null, which keeps it distinct from exit
                // code 0.
                out["exitCode"] = m.exit_code ? Json(*m.exit_code) : Json(nullptr);
                out["cancelled"] = m.cancelled;
            } else if constexpr (std::is_same_v<T, AgentMessage::Custom>) {
                out["role"] = "custom";
                out["text"] = m.content.as_text();
            } else if constexpr (std::is_same_v<T, AgentMessage::BranchSummary>) {
                out["role"] = "branch_summary";
                out["text"] = m.summary;
            } else {
                // This last branch takes each alternative not named above. A new message type with
                // a summary member would land here under this role without a compile error, so
                // give it its own branch first.
                out["role"] = "compaction_summary";
                out["text"] = m.summary;
            }
        });
    return out;
}

// The result body cut to its first 300 characters of text; images stay.
std::vector<ContentBlock> prune_truncated_content(const std::vector<ContentBlock>& blocks, std::size_t total) {
    std::vector<ContentBlock> out;
    // One budget is shared by all text blocks. With texts of 200 and 250 characters, the first is
    // kept whole, the second keeps 100, and a total of 450 gives a note of 150 omitted.
    std::size_t budget = kTruncateChars;
    for (const auto& block : blocks) {
        const auto* text = block.get_if<ContentBlock::Text>();
        if (!text) {
            out.push_back(block);
            continue;
        }
        // The loop goes on after the budget is spent instead of ending, because a later image
        // still has to be copied.
        if (budget == 0) continue;
        const auto kept = char_prefix(text->text, budget);
        budget -= char_count(kept);
        // A text block that contributes nothing is left out rather than stored empty.
        if (!kept.empty()) out.push_back(ContentBlock::text(std::string(kept)));
    }
    // The caller must pass a total above kTruncateChars; the subtraction is unsigned and would
    // wrap to a huge number otherwise. The note is a text block of its own, placed after any
    // images.
    out.push_back(ContentBlock::text(
        fmt::format("\n[... {} characters omitted by Tolm compaction]", total - kTruncateChars)));
    return out;
}

}  // namespace

Json TolmCompaction::stats_json() const {
    Json out = Json::object();
    out["eligible"] = eligible;
    out["kept"] = kept;
    out["truncated"] = truncated;
    out["dropped"] = dropped;
    out["charsBefore"] = chars_before;
    out["charsAfter"] = chars_after;
    out["inputTokens"] = input_tokens;
    out["outputTokens"] = output_tokens;
    return out;
}

// Pairs calls with results in two passes over the older messages: first the ids that have a
// result, then the calls carrying those ids, in conversation order. That order fixes the index
// used later in the question names.
std::vector<Interaction> collect_interactions(std::span<const AgentMessage> messages, std::size_t older_count) {
    // The count is clamped, since first() needs a length within the span. Only this prefix is
    // searched, so with an older_count of 4 a call at index 3 whose result sits at index 4 is not
    // eligible.
    const auto older = messages.first(std::min(older_count, messages.size()));
    std::set<std::string, std::less<>> result_ids;
    for (const auto& message : older) {
        if (const auto* result = message.get_if<AgentMessage::ToolResult>()) result_ids.insert(result->tool_call_id);
    }
    std::vector<Interaction> out;
    std::set<std::string, std::less<>> taken;
    for (const auto& message : older) {
        const auto* assistant = message.get_if<AgentMessage::Assistant>();
        if (!assistant) continue;
        for (const auto& call : assistant->tool_calls()) {
            // The id is marked as taken only once a result is known to exist. A repeated id yields
            // one interaction, taken from its first call.
            if (!result_ids.contains(call.id) || !taken.insert(call.id).second) continue;
            out.push_back({call.id, call.name});
        }
    }
    return out;
}

// Builds the state and two questions per interaction. The questions are named by position, call_0
// and result_0 for the first, and parse_response looks the answers up under the same names, so
// both must change together.
TolmRequest<VantleQuestion> build_request(std::span<const AgentMessage> messages,
                                          std::span<const Interaction> interactions) {
    TolmRequest<VantleQuestion> request;
    std::vector<std::string> goals;
    // Walks backwards to find at most the three latest user messages; the second loop reverses
    // them, so the goal list reads oldest to newest.
    for (auto it = messages.rbegin(); it != messages.rend() && goals.size() < 3; ++it) {
        if (const auto* user = it->get_if<AgentMessage::User>()) goals.push_back(user->content.as_text());
    }
    Json goal = Json::array();
    for (auto it = goals.rbegin(); it != goals.rend(); ++it) goal.push_back(*it);
    // The classifier reads the conversation as the model is sent it: a
    // failed reply a retry replaced is not in it.
    const auto left_out = ralo_agent::message::failed_replies_left_out(messages);
    Json list = Json::array();
    for (std::size_t i = 0; i < messages.size(); ++i) {
        // An empty left_out means that nothing is skipped, so it must be tested before indexing.
        if (left_out.empty() || !left_out[i]) list.push_back(prune_message_state(messages[i]));
    }
    request.state["goal"] = std::move(goal);
    request.state["messages"] = std::move(list);

    for (std::size_t i = 0; i < interactions.size(); ++i) {
        const auto& tool = interactions[i].tool_name;
        request.questions.emplace(
            fmt::format("call_{}", i),
            VantleQuestion{fmt::format(
                "Does knowing that the {} tool was called, including its input, still matter for completing the "
                "current task?",
                tool)});
        request.questions.emplace(
            fmt::format("result_{}", i),
            VantleQuestion{fmt::format(
                "Is the exact result body from this {} tool call still needed, and not cheaply reproducible?", tool)});
    }
    return request;
}

// Turns the answers into one decision per interaction, in the order of the questions. The count
// must be the one the request was built with. A body that cannot be read is reported as an Error
// that carries the reader's message as its cause.
std::pair<std::vector<Decision>, TolmUsage> parse_response(std::string_view body, std::size_t interactions) {
    TolmResponse response;
    try {
        response = read_response(body);
    } catch (const rj::ReadError& e) {
        throw Error("parse Tolm response", Error(e.what()));
    }
    std::vector<Decision> decisions;
    decisions.reserve(interactions);
    for (std::size_t i = 0; i < interactions; ++i) {
        const double p_call = vantle_probability(response.answers, fmt::format("call_{}", i));
        const double p_result = vantle_probability(response.answers, fmt::format("result_{}", i));
        // A needed result keeps its call whatever the call's own answer says.
        decisions.push_back(p_result >= 0.5 ? Decision::Keep : p_call >= 0.5 ? Decision::Truncate : Decision::Drop);
    }
    return {std::move(decisions), response.usage};
}

// Builds the new message list without touching the input. Decisions are matched to messages by
// call id, so a dropped call and its result disappear together and no half of a pair stays behind.
TolmCompaction apply_decisions(std::span<const AgentMessage> messages, std::span<const Interaction> interactions,
                               std::span<const Decision> decisions, TolmUsage usage) {
    std::unordered_map<std::string, Decision> by_id;
    // If the two spans differ in length, the surplus has no decision and those messages stay as
    // they are.
    const std::size_t pairs = std::min(interactions.size(), decisions.size());
    for (std::size_t i = 0; i < pairs; ++i) by_id.emplace(interactions[i].call_id, decisions[i]);
    // An id without a decision gives an empty optional, which equals none of the Decision values,
    // so recent calls and unpaired results fall through to the plain copy.
    const auto decision_of = [&](const std::string& id) -> std::optional<Decision> {
        const auto it = by_id.find(id);
        if (it == by_id.end()) return std::nullopt;
        return it->second;
    };

    TolmCompaction out;
    for (const auto& message : messages) {
        if (const auto* assistant = message.get_if<AgentMessage::Assistant>()) {
            auto copy = *assistant;
            if (!by_id.empty()) {
                std::erase_if(copy.content, [&](const ContentBlock& block) {
                    const auto* call = block.get_if<ContentBlock::ToolCall>();
                    return call && decision_of(call->id) == Decision::Drop;
                });
            }
            // A reply that held nothing but dropped calls is now empty and is left out altogether.
            if (!copy.content.empty()) out.messages.emplace_back(std::move(copy));
            continue;
        }
        if (const auto* result = message.get_if<AgentMessage::ToolResult>()) {
            const auto decision = decision_of(result->tool_call_id);
            if (decision == Decision::Drop) continue;
            if (decision == Decision::Truncate) {
                const std::size_t total = prune_text_chars(result->content);
                // A short body is not cut, though its interaction still counts as truncated in the
                // statistics below.
                if (total > kTruncateChars) {
                    auto copy = *result;
                    copy.content = prune_truncated_content(result->content, total);
                    out.messages.emplace_back(std::move(copy));
                    continue;
                }
            }
        }
        out.messages.push_back(message);
    }

    out.eligible = interactions.size();
    for (std::size_t i = 0; i < pairs; ++i) {
        switch (decisions[i]) {
            case Decision::Keep: ++out.kept; break;
            case Decision::Truncate: ++out.truncated; break;
            case Decision::Drop: ++out.dropped; break;
        }
    }
    // Both sizes come from the same serialization, so they can be compared. They cover whole
    // messages with their JSON syntax, not just the tool output.
    out.chars_before = serialized_len(messages);
    out.chars_after = serialized_len(out.messages);
    out.input_tokens = usage.input_tokens;
    out.output_tokens = usage.output_tokens;
    return out;
}

// Measures the messages as one compact JSON array, in bytes. Two messages of 10 and 20 bytes give
// 33 with the brackets and the comma; an empty list gives 2.
std::uint64_t serialized_len(std::span<const AgentMessage> messages) {
    try {
        std::string out = "[";
        bool first = true;
        for (const auto& message : messages) {
            if (!first) out += ',';
            first = false;
            rj::append_compact(out, message.to_json());
        }
        out += ']';
        return out.size();
    } catch (const std::exception&) {
        // The length only feeds the statistics, so a message that cannot be serialized yields 0
        // instead of failing the whole compaction.
        return 0;
    }
}

// Takes its arguments by value because the coroutine suspends during the exchange: the messages
// must live in its own frame to be there when the decisions are applied.
ralo_runtime::Task<TolmCompaction> compact(std::vector<AgentMessage> messages, std::size_t older_count,
                                           std::string key, ralo_runtime::CancellationToken token) {
    auto interactions = collect_interactions(messages, older_count);
    // Stops before anything is sent, as there would be no question to ask.
    if (interactions.empty()) throw Error("Tolm found no older tool interactions to compact");
    std::string body = request_body(build_request(messages, interactions));
    const std::string answer = co_await exchange(std::move(body), std::move(key), std::move(token), kPruningTexts);
    // The interactions list must stay unchanged between building the request and this point, since
    // the answers refer to it by index.
    auto [decisions, usage] = parse_response(answer, interactions.size());
    co_return apply_decisions(messages, interactions, decisions, usage);
}

}  // namespace ralo_coding::tolm
