/*
 * Turns a stretch of agent messages into a summary written by the model, and into lists of the
 * files its tool calls read or changed. summary_transcript converts and pairs the messages and
 * renders them as tagged lines; generate_summary shortens that text to the model's window with
 * fit_transcript, wraps it with summary_prompt, calls the model and has summary_failure judge the
 * reply. The shortening counts JSON-escaped bytes and finds the entries again by their line tags,
 * so the tags the serializer writes and those in kEntryTags have to agree.
 */
#include "ralo_coding/compaction/compaction_summary.hpp"

#include "ralo_ai/api/tool_pairing.hpp"
#include "ralo_ai/stream.hpp"
#include "ralo_runtime/error.hpp"
#include "ralo_runtime/json/utf8.hpp"
#include "ralo_runtime/json/write.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace ralo_coding::compaction {

namespace {

using ralo_ai::types::AssistantMessage;
using ralo_ai::types::ContentBlock;
using ralo_ai::types::Json;
using ralo_ai::types::Message;
using ralo_ai::types::StopReason;

// Counted in UTF-8 characters, not bytes. It bounds the joined text of one tool result while the
// transcript is rendered, before fit_transcript looks at the whole.
constexpr std::size_t kToolResultChars = 2000;

// The first `limit` characters of `text` and how many characters followed.
std::pair<std::string_view, std::size_t> summary_cut_chars(std::string_view text, std::size_t limit) {
    // A sequence length of 0 is stepped over as one byte that counts as one character, so both
    // loops always advance.
    std::size_t i = 0;
    std::size_t kept = 0;
    while (i < text.size() && kept < limit) {
        const std::size_t len = ralo_runtime::json::utf8_sequence_length(text, i);
        i += len == 0 ? 1 : len;
        ++kept;
    }
    // With a limit of 0 the first loop does nothing and this one counts the whole text, which is
    // how cut_entry learns how many characters it drops.
    std::size_t rest = 0;
    for (std::size_t j = i; j < text.size(); ++rest) {
        const std::size_t len = ralo_runtime::json::utf8_sequence_length(text, j);
        j += len == 0 ? 1 : len;
    }
    return {text.substr(0, i), rest};
}

// Renders a call like read(path="a.txt"). Values are compact JSON, so a line feed inside a string
// value stays escaped and does not break the line. Arguments that are not an object are written
// whole between the parentheses.
std::string summary_tool_call(const ralo_ai::types::ToolCall& call) {
    std::string out = call.name;
    out += '(';
    if (call.arguments.is_object()) {
        bool first = true;
        for (const auto& [key, value] : call.arguments.items()) {
            if (!first) out += ", ";
            first = false;
            out += key;
            out += '=';
            out += ralo_runtime::json::to_compact(value);
        }
    } else {
        out += ralo_runtime::json::to_compact(call.arguments);
    }
    out += ')';
    return out;
}

void summary_assistant_lines(std::string& out, const AssistantMessage& reply) {
    // Text and thinking are written in block order, but calls are gathered and written last on a
    // single line. A reply with text, a call and more text therefore shows both texts before the
    // call.
    std::vector<std::string> calls;
    for (const auto& block : reply.content) {
        if (const auto* t = block.get_if<ContentBlock::Text>()) {
            if (!t->text.empty()) out += "[Assistant]: " + t->text + "\n";
        } else if (const auto* th = block.get_if<ContentBlock::Thinking>()) {
            if (!th->thinking.empty()) out += "[Assistant thinking]: " + th->thinking + "\n";
        } else if (const auto* call = block.get_if<ContentBlock::ToolCall>()) {
            calls.push_back(summary_tool_call(*call));
        }
    }
    if (!calls.empty()) out += "[Assistant tool calls]: " + fmt::format("{}", fmt::join(calls, "; ")) + "\n";
}

void summary_tool_result_line(std::string& out, const ralo_ai::types::ToolResultMessage& result) {
    std::string text;
    // A flag rather than a test for empty text, so that an empty first block still puts a line
    // feed before the second. Blocks that are not text are passed over.
    bool first = true;
    for (const auto& block : result.content) {
        if (const auto* t = block.get_if<ContentBlock::Text>()) {
            if (!first) text += '\n';
            first = false;
            text += t->text;
        }
    }
    // A text of 2500 characters keeps its first 2000 and gets a marker saying 500. A result
    // without text still gets its tagged line.
    const auto [head, removed] = summary_cut_chars(text, kToolResultChars);
    out += "[Tool result]: ";
    out += head;
    if (removed > 0) out += fmt::format("\n[... {} characters truncated]", removed);
    out += '\n';
}

constexpr std::string_view kOpening =
    "Summarize the conversation so a coding agent can pick up where it left off. Use exactly this structure:";
// Takes the place of kOpening when split_turn is set. Both lead straight into kTemplate, whose
// headings are the structure they call for.
constexpr std::string_view kSplitOpening =
    "The conversation above is earlier context from an ongoing task. Later messages are retained separately. "
    "Create a concise checkpoint that can be placed before them so work can continue; do not infer or recreate "
    "later messages. Use exactly this structure:";
constexpr std::string_view kTemplate =
    "## Goal\n"
    "[What the user is trying to accomplish]\n"
    "\n"
    "## Constraints & Preferences\n"
    "- [Requirements mentioned by user]\n"
    "\n"
    "## Progress\n"
    "### Done\n"
    "- [x] [Completed tasks]\n"
    "\n"
    "### In Progress\n"
    "- [ ] [Current work]\n"
    "\n"
    "### Blocked\n"
    "- [Issues, if any]\n"
    "\n"
    "## Key Decisions\n"
    "- **[Decision]**: [Rationale]\n"
    "\n"
    "## Next Steps\n"
    "1. [What should happen next]\n"
    "\n"
    "## Critical Context\n"
    "- [Data needed to continue]";
constexpr std::string_view kFilesRequest =
    "Also include, at the end, a <read-files> block listing files that were read and a <modified-files> block "
    "listing files that were changed, one path per line, when known.";

// Agent messages as the model is sent them (see summary_transcript).
std::vector<Message> summarized_messages(std::span<const ralo_agent::message::AgentMessage> messages,
                                         std::span<const ralo_agent::message::AgentMessage> after) {
    // paired_tool_calls works on a Context, so the messages travel in one; when it returns
    // nothing, the converted list is used as it stands. The transcript and the file lists both
    // come through here, so a call left out of one is left out of the other.
    ralo_ai::types::Context context;
    context.messages = ralo_agent::message::convert_to_llm(messages, after);
    if (auto paired = ralo_ai::api::paired_tool_calls(context)) context = std::move(*paired);
    return std::move(context.messages);
}

// std::unique drops only equal neighbours, so the sort has to come first.
void sort_unique(std::vector<std::string>& v) {
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
}

// Entries of a transcript begin a line with one of these.
constexpr auto kEntryTags = std::to_array<std::string_view>({
    "[User]: ", "[Assistant]: ", "[Assistant thinking]: ", "[Assistant tool calls]: ", "[Tool result]: ",
    "[The following is the earlier part",
});

// Splits at a line feed only where a known tag follows, so further lines of a message stay with
// its entry. Message text that itself starts a line with a tag is split there as well. The views,
// joined in order, give back the input; they point into it, so the text must outlive them.
std::vector<std::string_view> transcript_entries(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t begin = 0;
    for (std::size_t at = text.find('\n'); at != std::string_view::npos; at = text.find('\n', at + 1)) {
        const std::string_view rest = text.substr(at + 1);
        const bool tagged =
            std::any_of(kEntryTags.begin(), kEntryTags.end(), [&](std::string_view tag) { return rest.starts_with(tag); });
        if (!tagged) continue;
        out.push_back(text.substr(begin, at + 1 - begin));
        begin = at + 1;
    }
    // No tag follows the last entry to close it, so it is added here. Empty text gives no entries.
    if (begin < text.size()) out.push_back(text.substr(begin));
    return out;
}

std::size_t json_byte_cost(unsigned char c) {
    if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t') return 2;
    return c < 0x20 ? 6 : 1;
}

std::string cut_marker(std::size_t removed) {
    return fmt::format("\n[... {} characters truncated to fit the context window]\n", removed);
}

// The cost of the entries when each costing more than `cap` is cut to it.
std::size_t capped_cost(const std::vector<std::size_t>& costs, std::size_t cap) {
    // The marker is priced with the entry's whole cost as its number. An entry cannot lose more
    // characters than it costs bytes, so that number has at least as many digits as the real one
    // and the estimate is not too low.
    std::size_t total = 0;
    for (const std::size_t c : costs) total += c <= cap ? c : cap + json_text_cost(cut_marker(c));
    return total;
}

// `entry` cut to its first characters that cost at most `cap`.
std::string cut_entry(std::string_view entry, std::size_t cap) {
    if (entry.ends_with('\n')) entry.remove_suffix(1);  // the marker ends the line
    std::size_t cost = 0;
    std::size_t i = 0;
    // Takes whole characters and stops before the one that would pass the cap. With a cap of 200,
    // an entry of 150 quotes costs 300, so 100 are kept and the marker reports 50.
    while (i < entry.size()) {
        const std::size_t len = std::max<std::size_t>(ralo_runtime::json::utf8_sequence_length(entry, i), 1);
        std::size_t c = 0;
        for (std::size_t k = 0; k < len; ++k) c += json_byte_cost(static_cast<unsigned char>(entry[i + k]));
        if (cost + c > cap) break;
        cost += c;
        i += len;
    }
    return std::string(entry.substr(0, i)) + cut_marker(summary_cut_chars(entry.substr(i), 0).second);
}

}  // namespace

std::size_t json_text_cost(std::string_view text) {
    std::size_t n = 0;
    for (const char c : text) n += json_byte_cost(static_cast<unsigned char>(c));
    return n;
}

std::string fit_transcript(std::string transcript, std::size_t room) {
    // An empty transcript costs 0 and leaves here, so the code below has at least one entry to
    // work with.
    if (json_text_cost(transcript) <= room) return transcript;
    constexpr std::size_t kShortest = 200;  // an entry cut shorter says nothing
    // These views point into transcript, which has to stay unchanged until the result is built.
    std::vector<std::string_view> entries = transcript_entries(transcript);
    std::vector<std::size_t> costs;
    costs.reserve(entries.size());
    for (const auto e : entries) costs.push_back(json_text_cost(e));
    // Oldest first, entries are left out until short entries fit: the
    // fewest left out whose line and the rest, each cut short, fit.
    const auto omitted_line = [](std::size_t n) {
        return fmt::format("[... {} earlier entries left out to fit the context window]\n", n);
    };
    // Summed from the end, so the loop below can price each choice of dropped without adding the
    // entries up again. The extra last element stays 0.
    std::vector<std::size_t> shortest_from(entries.size() + 1, 0);  // the cost of entries i.. cut short
    for (std::size_t i = entries.size(); i-- > 0;) {
        shortest_from[i] = shortest_from[i + 1] + capped_cost({costs[i]}, kShortest);
    }
    std::size_t dropped = 0;
    std::string omitted;
    // The notice counts against the room too, and its cost varies with the number in it, so it is
    // built anew for each try. With nothing dropped there is no notice.
    for (; dropped < entries.size(); ++dropped) {
        omitted = dropped > 0 ? omitted_line(dropped) : std::string();
        if (json_text_cost(omitted) + shortest_from[dropped] <= room) break;
    }
    // Not even the newest entry fits when cut short, so the notice is all that remains of the
    // transcript.
    if (dropped == entries.size()) return omitted_line(dropped);
    const std::vector<std::size_t> rest(costs.begin() + static_cast<std::ptrdiff_t>(dropped), costs.end());
    // This cannot wrap below zero: the loop stopped because the notice and the shortened entries
    // together fit in room.
    const std::size_t left = room - json_text_cost(omitted);
    // The largest common length that fits.
    std::size_t low = kShortest;
    // When the costliest remaining entry is below kShortest, high starts under low, the search is
    // skipped and the remaining entries go out whole.
    std::size_t high = *std::max_element(rest.begin(), rest.end());
    while (low < high) {
        // low always holds a length found to fit: kShortest by the loop above, later ones by the
        // test here. Rounding mid up keeps the search moving. With low 200 and high 201, mid is
        // 201; rounding down would give 200 again and could loop forever.
        const std::size_t mid = low + (high - low + 1) / 2;
        if (capped_cost(rest, mid) <= left) low = mid;
        else high = mid - 1;
    }
    std::string out = std::move(omitted);
    for (std::size_t i = dropped; i < entries.size(); ++i) {
        // The same comparison as in capped_cost, so the entries cut here are exactly those priced
        // with a marker.
        if (costs[i] <= low) out += entries[i];
        else out += cut_entry(entries[i], low);
    }
    return out;
}

// The helpers end what they write with a line feed, which puts the next tag at the start of a
// line, where transcript_entries looks for it.
std::string serialize_conversation(std::span<const Message> messages) {
    std::string out;
    for (const auto& message : messages) {
        if (const auto* user = message.get_if<Message::User>()) {
            out += "[User]: " + user->content.as_text() + "\n";
        } else if (const auto* reply = message.get_if<Message::Assistant>()) {
            summary_assistant_lines(out, *reply);
        } else if (const auto* result = message.get_if<Message::ToolResult>()) {
            summary_tool_result_line(out, *result);
        }
    }
    return out;
}

std::string summary_transcript(std::span<const ralo_agent::message::AgentMessage> messages,
                               std::span<const ralo_agent::message::AgentMessage> after) {
    return serialize_conversation(summarized_messages(messages, after));
}

std::string summary_prompt(const std::string& transcript, const std::optional<std::string>& previous_summary,
                           const std::optional<std::string>& custom_instructions, bool split_turn) {
    // The transcript is an argument, not part of the format string, so braces in it are plain
    // text. generate_summary also calls this with an empty transcript to measure the fixed part,
    // so wording added here is counted in its budget without further change.
    std::string out = fmt::format("# Conversation\n{}\n\n# Instructions\n", transcript);
    out += split_turn ? kSplitOpening : kOpening;
    out += "\n\n";
    out += kTemplate;
    out += "\n\n";
    out += kFilesRequest;
    if (previous_summary) {
        out += "\n\nA previous summary of earlier context exists. Fold it in:\n\n";
        out += *previous_summary;
    }
    if (custom_instructions) {
        out += "\n\nAdditional focus requested by the user: ";
        out += *custom_instructions;
    }
    return out;
}

std::optional<std::string> summary_failure(const AssistantMessage& reply) {
    // Aborted is not judged here; generate_summary checks it together with the token. Stop reasons
    // come before content, so a reply cut at the limit with a tool call in it is reported as the
    // limit.
    if (reply.stop_reason == StopReason::Length) return "summary generation failed: response reached the token limit";
    if (reply.stop_reason == StopReason::Error) {
        return fmt::format("summary generation failed: {}", reply.error_message.value_or("unknown error"));
    }
    const bool has_call = std::any_of(reply.content.begin(), reply.content.end(),
                                      [](const ContentBlock& b) { return b.is<ContentBlock::ToolCall>(); });
    if (has_call) return "summary generation failed: response contained a tool call";
    return std::nullopt;
}

ralo_runtime::Task<SummaryResult> generate_summary(std::optional<ralo_ai::stream::ResolvedCredential> credential,
                                                   ralo_ai::model::Model model, std::string transcript,
                                                   ralo_runtime::CancellationToken token,
                                                   std::optional<std::string> previous_summary,
                                                   std::optional<std::string> custom_instructions, bool split_turn,
                                                   std::optional<std::uint64_t> reply_cap, SummaryRetry retry) {
    ralo_ai::stream::StreamOptions options;
    // Matters for a model whose context_window is 0, where the block below is skipped. Otherwise
    // that block sets the limit again, to this value or a lower one.
    if (reply_cap && *reply_cap < model.max_tokens) options.max_tokens = *reply_cap;
    if (model.context_window > 0) {
        constexpr std::uint64_t kBytesPerToken = 3;  // a tokenizer counts more tokens than bytes / 4
        constexpr std::uint64_t kEnvelope = 2048;    // the request's own fields
        // With a window of 200000 and max_tokens of 64000 the quarter wins: the reply gets 50000,
        // leaving 150000 tokens, or 450000 bytes, for the prompt. A reply_cap of 8000 would raise
        // the prompt's share to 576000 bytes. A max_tokens of 0 takes the quarter.
        std::uint64_t reply = std::min<std::uint64_t>(model.max_tokens > 0 ? model.max_tokens : model.context_window / 4,
                                                      model.context_window / 4);
        if (reply_cap) reply = std::min(reply, *reply_cap);
        if (reply < model.max_tokens) options.max_tokens = reply;
        const std::uint64_t prompt_bytes = (model.context_window - reply) * kBytesPerToken;
        const std::uint64_t fixed =
            json_text_cost(summary_prompt(std::string(), previous_summary, custom_instructions, split_turn)) + kEnvelope;
        // The comparison guards an unsigned subtraction: when the fixed text alone uses up the
        // budget, the room becomes 0 instead of a huge number.
        transcript = fit_transcript(std::move(transcript), prompt_bytes > fixed ? prompt_bytes - fixed : 0);
    }
    ralo_ai::types::Context context;
    context.messages.emplace_back(ralo_ai::types::UserMessage{
        ralo_ai::types::UserContent(summary_prompt(transcript, previous_summary, custom_instructions, split_turn)),
        ralo_ai::types::now_millis()});
    options.credential = std::move(credential);
    options.cancel_token = token;
    options.thinking_level = ralo_ai::types::ThinkingLevel::Off;
    AssistantMessage reply;
    // made counts the retries already made, so retry sees 0 after the first call fails. Only the
    // stop reason Error is retried, and not once the token has fired. When retry declines, the
    // failed reply stays in place and becomes the error thrown below.
    for (std::uint32_t made = 0;; ++made) {
        auto stream = ralo_ai::stream::stream_simple(model, context, options);
        auto pending = std::move(stream).result();
        reply = co_await std::move(pending);
        if (reply.stop_reason != StopReason::Error || !retry || token.is_cancelled()) break;
        auto again = retry(reply, made);
        if (!co_await std::move(again)) break;
    }
    // Comes before the cancellation check, so a reply that ended in an error is thrown with its
    // own message even if the token has fired.
    if (auto failure = summary_failure(reply)) throw ralo_runtime::Error(std::move(*failure));
    // A reply cut short by the token holds whatever text had arrived; it
    // must never stand in for the history it would replace.
    if (reply.stop_reason == StopReason::Aborted || token.is_cancelled()) {
        throw ralo_runtime::Error(std::string(kSummaryCancelled));
    }
    // Each attempt overwrites reply, so the usage is that of the last one.
    co_return SummaryResult{reply.text(), reply.usage};
}

FileOps extract_file_ops(std::span<const ralo_agent::message::AgentMessage> messages,
                         std::span<const ralo_agent::message::AgentMessage> after) {
    FileOps ops;
    for (const auto& message : summarized_messages(messages, after)) {
        const auto* reply = message.get_if<Message::Assistant>();
        if (!reply) continue;
        for (const auto& call : reply->tool_calls()) {
            // Arguments come from the model and may have any shape, so a call without an object,
            // or without a string path, is skipped rather than treated as an error.
            if (!call.arguments.is_object()) continue;
            const auto path = call.arguments.find("path");
            if (path == call.arguments.end() || !path->is_string()) continue;
            if (call.name == "read") {
                ops.read.push_back(path->get<std::string>());
            } else if (call.name == "write" || call.name == "edit") {
                ops.modified.push_back(path->get<std::string>());
            }
        }
    }
    // The lists are independent: a file that was read and then edited appears in both.
    sort_unique(ops.read);
    sort_unique(ops.modified);
    return ops;
}

Json file_ops_details(const std::vector<std::string>& read, const std::vector<std::string>& modified) {
    // Both arrays are created up front, so an empty list is stored as [] and both keys are present
    // either way.
    Json out = Json::object();
    Json r = Json::array();
    for (const auto& p : read) r.push_back(p);
    Json m = Json::array();
    for (const auto& p : modified) m.push_back(p);
    out["readFiles"] = std::move(r);
    out["modifiedFiles"] = std::move(m);
    return out;
}

}  // namespace ralo_coding::compaction
