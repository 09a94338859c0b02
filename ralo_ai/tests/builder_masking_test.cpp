// The builder shows a reply's text and thinking without the secrets its
// sink hides, however the provider cut them: at every cut of a text that
// echoes a key, the deltas sent join to the block's text, that text is the
// one-shot mask of the whole, and a reply that fails after the first half
// keeps no piece of the key in its text or its error.

#include "ralo_ai/api/builder.hpp"
#include "stream_events.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace ralo_ai::api
