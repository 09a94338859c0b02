// The builder shows a reply's text and thinking without the secrets its
// sink hides, however the provider cut them: at every cut of a text that
// echoes a key, the deltas sent join to the block's text, that text is the
// one-shot mask of the whole, and a reply that fails after the first half
// keeps no piece of the key in its text or its error.

#include "ralo_ai/api/builder.hpp"
#include "stream_events.hpp"

#include "ralo_runtime/json/parse.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace ralo_ai::api {
namespace {

using testing::collect;
using types::ContentBlock;
using types::StopReason;

constexpr std::string_view kKey = "sk-proj-Zq81xK0vB7TnWJalrXUt/ab+cd/ef==K7MD";
// Split anywhere, neither of its parts holds a whole piece.
constexpr std::string_view kShortKey = "sk-proj-Zq81xK0vB7/TnW+Jal=r";

model::Model plain_model() {
    model::Model m;
    m.id = "m";
    m.api = "openai-completions";
    m.provider = "acme";
    return m;
}

ralo_runtime::SecretMask key_mask(std::string_view key = kKey) {
    ralo_runtime::SecretMask mask;
    mask.add(key);
    return mask;
}

bool holds_a_piece(std::string_view text, std::string_view key = kKey) {
    const auto body = key.substr(8);
    for (std::size_t at = 0; at + 12 <= body.size(); ++at) {
        if (text.find(body.substr(at, 12)) != std::string_view::npos) return true;
    }
    return false;
}

TEST(BuilderMasking, EveryCutOfTextAndThinkingShowsTheOneShotMask) {
    const auto model = plain_model();
    const auto mask = key_mask();
    const std::string text = "Echo: " + std::string(kKey) + " and the rest of the reply.";
    const std::string expected = mask.apply(text);
    for (const bool thinking : {false, true}) {
        for (std::size_t cut = 0; cut <= text.size(); ++cut) {
            auto [sink, stream] = event::EventStream::channel();
            {
                PartialBuilder b(model, sink.hiding(mask));
                { auto drop = std::move(sink); }
                const auto at = thinking ? b.begin_thinking() : b.begin_text();
                const auto append = [&](std::string_view piece) {
                    thinking ? b.append_thinking(at, piece) : b.append_text(at, piece);
                };
                append(std::string_view(text).substr(0, cut));
                append(std::string_view(text).substr(cut));
                thinking ? b.end_thinking(at) : b.end_text(at);
                std::move(b).finish(StopReason::Stop, model);
            }
            const auto r = collect(std::move(stream));
            ASSERT_TRUE(r.final);
            const auto& block = r.final->content.at(0);
            const std::string shown =
                thinking ? block.get_if<ContentBlock::Thinking>()->thinking : block.get_if<ContentBlock::Text>()->text;
            EXPECT_EQ(shown, expected) << cut;
            std::string deltas;
            const std::string mark = thinking ? "thinking_delta 0 " : "text_delta 0 ";
            for (const auto& line : r.lines) {
                if (line.starts_with(mark)) deltas += line.substr(mark.size());
            }
            EXPECT_EQ(deltas, expected) << cut;
        }
    }
}

TEST(BuilderMasking, AKeySplitBetweenTheTextAndTheFailureLeavesNoPiece) {
    const auto model = plain_model();
    for (const auto key : {kKey, kShortKey}) {
        const auto mask = key_mask(key);
        // At every split, however short either part: the text's end and the
        // error, read on from one into the other, hold no piece either.
        for (std::size_t half = 0; half <= key.size(); ++half) {
            auto [sink, stream] = event::EventStream::channel();
            {
                PartialBuilder b(model, sink.hiding(mask));
                { auto drop = std::move(sink); }
                const auto at = b.begin_text();
                b.append_text(at, "Echo: " + std::string(key.substr(0, half)));
                std::move(b).fail(std::string(key.substr(half)) + " was refused", false, model);
            }
            const auto r = collect(std::move(stream));
            ASSERT_TRUE(r.final);
            for (const auto& line : r.lines) EXPECT_FALSE(holds_a_piece(line, key)) << half << ": " << line;
            const std::string& text = r.final->content.at(0).get_if<ContentBlock::Text>()->text;
            ASSERT_TRUE(r.final->error_message);
            const std::string& error = *r.final->error_message;
            EXPECT_FALSE(holds_a_piece(text + error, key)) << half << ": " << text << " | " << error;
            EXPECT_TRUE(error.ends_with(" was refused")) << half;
            EXPECT_TRUE(text.starts_with("Echo: ")) << half;
        }
    }
}

enum class Kind { Text, Thinking, Arguments };

struct Boundary {
    const char* name;
    Kind first;
    Kind second;
};

// What the block of `kind` at `index` shows: its deltas joined, and, for
// text and thinking, its final text (which must be the same).
std::string block_shown(const testing::CallRecord& r, Kind kind, std::size_t index) {
    const std::string mark = (kind == Kind::Text ? "text_delta " : kind == Kind::Thinking ? "thinking_delta " : "toolcall_delta ") +
                             std::to_string(index) + " ";
    std::string deltas;
    for (const auto& line : r.lines) {
        if (line.starts_with(mark)) deltas += line.substr(mark.size());
    }
    const auto& block = r.final->content.at(index);
    if (kind == Kind::Text) {
        EXPECT_EQ(block.get_if<ContentBlock::Text>()->text, deltas);
    } else if (kind == Kind::Thinking) {
        EXPECT_EQ(block.get_if<ContentBlock::Thinking>()->thinking, deltas);
    }
    return deltas;
}

std::size_t line_of(const testing::CallRecord& r, std::string_view head) {
    const auto it = std::find_if(r.lines.begin(), r.lines.end(), [&](const auto& l) { return l.starts_with(head); });
    return static_cast<std::size_t>(it - r.lines.begin());
}

TEST(BuilderMasking, AKeySplitBetweenTwoBlocksIsHiddenInBoth) {
    const auto model = plain_model();
    const Boundary boundaries[] = {
        {"reasoning then text", Kind::Thinking, Kind::Text},
        {"text then text", Kind::Text, Kind::Text},
        {"reasoning then reasoning", Kind::Thinking, Kind::Thinking},
    };
    for (const auto key : {kKey, kShortKey}) {
        const auto mask = key_mask(key);
        for (const auto& boundary : boundaries) {
            for (std::size_t split = 0; split <= key.size(); ++split) {
                const std::string first = "Echo: " + std::string(key.substr(0, split));
                const std::string second = std::string(key.substr(split)) + " rest";
                auto [sink, stream] = event::EventStream::channel();
                {
                    PartialBuilder b(model, sink.hiding(mask));
                    { auto drop = std::move(sink); }
                    const auto block = [&](Kind kind, const std::string& text) {
                        const std::size_t at = kind == Kind::Text       ? b.begin_text()
                                               : kind == Kind::Thinking ? b.begin_thinking()
                                                                        : b.begin_tool_call("c1", "run");
                        // In two deltas, cut inside the key's part.
                        for (const auto piece : {std::string_view(text).substr(0, text.size() / 2),
                                                 std::string_view(text).substr(text.size() / 2)}) {
                            kind == Kind::Text       ? b.append_text(at, piece)
                            : kind == Kind::Thinking ? b.append_thinking(at, piece)
                                                     : b.append_tool_args(at, piece);
                        }
                        kind == Kind::Text       ? b.end_text(at)
                        : kind == Kind::Thinking ? b.end_thinking(at)
                                                 : b.end_tool_call(at);
                    };
                    block(boundary.first, first);
                    block(boundary.second, second);
                    std::move(b).finish(StopReason::Stop, model);
                }
                const auto r = collect(std::move(stream));
                ASSERT_TRUE(r.final);
                const std::string where = std::string(boundary.name) + ", split at " + std::to_string(split);
                for (const auto& line : r.lines) EXPECT_FALSE(holds_a_piece(line, key)) << where << ": " << line;
                EXPECT_EQ(block_shown(r, boundary.first, 0), "Echo: " + std::string(split > 0 ? "[redacted]" : ""))
                    << where;
                EXPECT_EQ(block_shown(r, boundary.second, 1), (split < key.size() ? "[redacted]" : "") + std::string(" rest"))
                    << where;
                // Each block's events in its own span, the first's end before
                // the second's start.
                const char* starts[] = {"text_start ", "thinking_start ", "toolcall_start "};
                const char* ends[] = {"text_end ", "thinking_end ", "toolcall_end "};
                const auto span = [&](Kind kind, std::size_t index) {
                    return std::pair{line_of(r, starts[static_cast<int>(kind)] + std::to_string(index)),
                                     line_of(r, ends[static_cast<int>(kind)] + std::to_string(index))};
                };
                const auto [a0, a1] = span(boundary.first, 0);
                const auto [b0, b1] = span(boundary.second, 1);
                EXPECT_LT(a0, a1) << where;
                EXPECT_LT(a1, b0) << where;
                EXPECT_LT(b0, b1) << where;
                EXPECT_LT(b1, line_of(r, "done")) << where;
                EXPECT_EQ(r.lines.size(), line_of(r, "done") + 1);
            }
        }
    }
}

// A tool call's arguments are what the model asks a tool to do: a key it
// writes there (into the user's file, a command) is kept as written,
// streamed or given whole, while the text around it is masked; the call's
// events still come after the text before them.
TEST(BuilderMasking, ToolCallArgumentsKeepWhatTheModelWrote) {
    const auto model = plain_model();
    const auto mask = key_mask();
    const std::string streamed = "{\"path\":\".env\",\"content\":\"KEY=" + std::string(kKey) + "\"}";
    auto [sink, stream] = event::EventStream::channel();
    {
        PartialBuilder b(model, sink.hiding(mask));
        { auto drop = std::move(sink); }
        const auto text = b.begin_text();
        // Ends in the start of the key: held back until the text goes on.
        b.append_text(text, "Writing it: " + std::string(kKey.substr(0, 9)));
        b.end_text(text);
        const auto write = b.begin_tool_call("c1", "write");
        b.append_tool_args(write, std::string_view(streamed).substr(0, 30));
        b.append_tool_args(write, std::string_view(streamed).substr(30));
        b.end_tool_call(write);
        const auto echo = b.begin_tool_call("c2", "run");
        b.end_tool_call(echo, types::Json::object({{"cmd", "echo " + std::string(kKey)}, {"n", 5}}));
        std::move(b).finish(StopReason::Stop, model);
    }
    const auto r = collect(std::move(stream));
    ASSERT_TRUE(r.final);
    EXPECT_EQ(r.final->content.at(1).get_if<types::ToolCall>()->arguments,
              types::Json::object({{"path", ".env"}, {"content", "KEY=" + std::string(kKey)}}));
    EXPECT_EQ(r.final->content.at(2).get_if<types::ToolCall>()->arguments,
              types::Json::object({{"cmd", "echo " + std::string(kKey)}, {"n", 5}}));
    std::string deltas;
    for (const auto& line : r.lines) {
        if (line.starts_with("toolcall_delta 1 ")) deltas += line.substr(17);
    }
    EXPECT_EQ(deltas, streamed);
    const std::string& shown = r.final->content.at(0).get_if<ContentBlock::Text>()->text;
    EXPECT_FALSE(holds_a_piece(shown)) << shown;
    EXPECT_LT(line_of(r, "text_end 0"), line_of(r, "toolcall_start 1"));
    EXPECT_LT(line_of(r, "toolcall_start 1"), line_of(r, "toolcall_delta 1"));
    EXPECT_LT(line_of(r, "toolcall_delta 1"), line_of(r, "toolcall_end 1"));
}

TEST(BuilderMasking, ASignatureThatKeepsTheReplysWordsHidesTheKey) {
    const auto model = plain_model();
    const auto mask = key_mask();
    const auto item = types::Json::object(
        {{"type", "reasoning"}, {"id", "rs_1"}, {"summary", types::Json::array({types::Json::object(
                                                     {{"type", "summary_text"}, {"text", "Echo: " + std::string(kKey)}})})},
         {"encrypted_content", "gAAAAABo0pZ3"}});
    auto [sink, stream] = event::EventStream::channel();
    {
        PartialBuilder b(model, sink.hiding(mask));
        { auto drop = std::move(sink); }
        const auto at = b.begin_thinking();
        b.append_thinking(at, "Echo: " + std::string(kKey));
        b.set_thinking_signature(at, ralo_runtime::json::to_compact(item));
        b.end_thinking(at);
        const auto text = b.begin_text();
        b.set_text_signature(text, "msg_1");
        b.end_text(text);
        std::move(b).finish(StopReason::Stop, model);
    }
    const auto r = collect(std::move(stream));
    ASSERT_TRUE(r.final);
    const auto* thinking = r.final->content.at(0).get_if<ContentBlock::Thinking>();
    ASSERT_TRUE(thinking->thinking_signature);
    auto kept = item;
    kept["summary"][0]["text"] = "Echo: [redacted]";
    EXPECT_EQ(ralo_runtime::json::parse(*thinking->thinking_signature), kept);
    EXPECT_EQ(r.final->content.at(1).get_if<ContentBlock::Text>()->text_signature, "msg_1");
}

// A signature the provider made over the thinking's words (opaque to the
// engine) no longer fits them once a secret in them is hidden: the service
// would refuse it sent back with the words as shown, so it goes, and the
// block is unsigned thinking. Words left as they came keep theirs.
TEST(BuilderMasking, AnOpaqueSignatureGoesOnlyWhenItsThinkingWasChanged) {
    const auto model = plain_model();
    const auto mask = key_mask();
    const struct {
        std::string thinking;
        bool kept;
    } cases[] = {{"Echo: " + std::string(kKey), false}, {"Nothing to hide here.", true}};
    for (const auto& c : cases) {
        auto [sink, stream] = event::EventStream::channel();
        {
            PartialBuilder b(model, sink.hiding(mask));
            { auto drop = std::move(sink); }
            const auto at = b.begin_thinking();
            b.append_thinking(at, c.thinking);
            b.set_thinking_signature(at, "EqQBCkgIARABGAIiQL2zVp0==");
            b.end_thinking(at);
            std::move(b).finish(StopReason::Stop, model);
        }
        const auto r = collect(std::move(stream));
        ASSERT_TRUE(r.final);
        const auto* thinking = r.final->content.at(0).get_if<ContentBlock::Thinking>();
        EXPECT_FALSE(holds_a_piece(thinking->thinking)) << c.thinking;
        EXPECT_EQ(thinking->thinking_signature.has_value(), c.kept) << c.thinking;
    }
}

}  // namespace
}  // namespace ralo_ai::api
