// The request fitting kept across a lineage's requests reads only the new
// messages; what it gives must be what fitting the whole context gives, at
// every step of a conversation that grows, leaves a call unanswered, moves
// the user's words, repeats an id, changes target, gains images, crosses a
// Gemini 3 turn, is cut or replaced (a branch switch, a compaction, a
// replaced retry) or comes without a ledger.

#include "ralo_ai/api/fitting_memo.hpp"
#include "ralo_ai/api/google_signatures.hpp"
#include "ralo_ai/api/request_context.hpp"
#include "ralo_ai/tests/message_builders.hpp"

#include "ralo_runtime/json/write.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace ralo_ai::api {
namespace fitting_memo_test {

using test_messages::user;
using types::ContentBlock;
using types::Json;
using Messages = std::vector<types::Message>;

model::Model target(std::string api, std::string provider, std::string id, std::vector<std::string> input) {
    model::Model m;
    m.api = std::move(api);
    m.provider = std::move(provider);
    m.id = std::move(id);
    m.input = std::move(input);
    m.base_url = "http://127.0.0.1:1/v1";
    return m;
}

const model::Model kCompletions = target("openai-completions", "mock", "m-1", {"text", "image"});
const model::Model kOtherProvider = target("openai-completions", "other", "m-1", {"text", "image"});
const model::Model kTextOnly = target("openai-completions", "mock", "m-1", {"text"});
const model::Model kBedrock = target("bedrock-converse-stream", "mock", "m-1", {"text", "image"});
const model::Model kResponses = target("openai-responses", "mock", "m-1", {"text", "image"});
const model::Model kGemini3 = target("google-generative-ai", "google", "gemini-3-pro", {"text", "image"});

// A reply of `of`'s api and provider calling each of `ids` (a thought
// signature on each when given), with some thinking first when `thinks`.
types::Message reply(const model::Model& of, std::vector<std::string> ids, bool thinks = false,
                     std::optional<std::string> signature = std::nullopt) {
    std::vector<ContentBlock> blocks;
    if (thinks) blocks.push_back(ContentBlock::Thinking{"let me look", std::string("sig"), false});
    for (auto& id : ids) blocks.push_back(types::ToolCall{std::move(id), "read", Json::object({{"path", "a"}}), signature});
    auto m = test_messages::assistant_of(of.api, of.provider, std::move(blocks));
    m.edit_if<types::AssistantMessage>()->stop_reason = types::StopReason::ToolUse;
    return m;
}

types::Message result(std::string id, std::vector<ContentBlock> content = {ContentBlock::text("ship on Friday")}) {
    return test_messages::result(std::move(id), std::move(content));
}

// A prompt and `rounds` calls with their results.
Messages loop(std::size_t rounds, const model::Model& of = kCompletions, bool thinks = false) {
    Messages m;
    m.push_back(user(types::UserContent("go")));
    for (std::size_t i = 0; i < rounds; ++i) {
        m.push_back(reply(of, {"call_" + std::to_string(i)}, thinks));
        m.push_back(result("call_" + std::to_string(i)));
    }
    return m;
}

template <class... M>
Messages with(Messages base, M&&... more) {
    (base.push_back(std::forward<M>(more)), ...);
    return base;
}

// Base64 text of `bytes` zero bytes.
std::string zeros(std::size_t bytes) { return std::string(bytes / 3 * 4, 'A'); }

// One request: its lineage (none: no ledger), messages, kept items, target.
struct Step {
    std::uint64_t lineage;
    Messages messages;
    const model::Model* to;
    std::optional<std::vector<Json>> kept = std::nullopt;
};

struct Script {
    const char* name;
    std::vector<Step> steps;
};

std::vector<Script> scripts() {
    const Messages three = loop(3);
    const Messages unanswered = with(three, reply(kCompletions, {"call_x"}));
    const Messages late = with(unanswered, result("call_x"));
    const Messages dropped = with(late, reply(kCompletions, {"call_y"}), user(types::UserContent("stop")));
    const Messages waiting = with(loop(2), reply(kCompletions, {"call_a", "call_b"}), result("call_a"));
    const Messages moved = with(waiting, user(types::UserContent("meanwhile")));
    const Messages thinking = loop(3, kCompletions, true);
    const Messages png = with(three, result("call_2", {ContentBlock::image("iVBORw0K", "image/png")}));
    const Messages big = [] {
        Messages m = loop(1, kBedrock);
        // Each one under the service's limit, the seven over its total.
        for (int i = 0; i < 7; ++i) m.push_back(user(std::vector<ContentBlock>{ContentBlock::image(zeros(2'400'000), "image/png")}));
        return m;
    }();
    const std::vector<Json> kept_image = {Json::object(
        {{"type", "message"},
         {"role", "user"},
         {"content", Json::array({Json::object({{"type", "input_image"}, {"image_url", "data:image/bmp;base64,T0xE"}})})}})};
    const Messages gemini_turn = with(Messages{user(types::UserContent("go"))}, reply(kGemini3, {"g_1"}), result("g_1"));
    const Messages gemini_next = with(gemini_turn, user(types::UserContent("next")));
    return {
        {"a tool loop that grows, a call left unanswered, answered late, then dropped for good",
         {{1, loop(0), &kCompletions},
          {1, loop(1), &kCompletions},
          {1, three, &kCompletions},
          {1, unanswered, &kCompletions},
          {1, late, &kCompletions},
          {1, dropped, &kCompletions},
          {1, with(dropped, reply(kCompletions, {"call_z"}), result("call_z")), &kCompletions}}},
        {"the user's words while calls wait move after their results",
         {{2, loop(2), &kCompletions},
          {2, waiting, &kCompletions},
          {2, moved, &kCompletions},
          {2, with(moved, result("call_b")), &kCompletions},
          {2, with(moved, result("call_b"), reply(kCompletions, {"call_c"}), result("call_c")), &kCompletions}}},
        {"a repeated id, then one too long for the api",
         {{3, loop(2), &kCompletions},
          {3, with(loop(2), reply(kCompletions, {"call_1"}), result("call_1")), &kCompletions},
          {4, loop(2), &kCompletions},
          {4, with(loop(2), reply(kCompletions, {std::string(50, 'k')}), result(std::string(50, 'k'))),
           &kCompletions}}},
        {"another target of the same lineage: thinking said as text, then back",
         {{5, thinking, &kCompletions},
          {5, thinking, &kOtherProvider},
          {5, with(thinking, user(types::UserContent("more"))), &kOtherProvider},
          {5, with(thinking, user(types::UserContent("more"))), &kCompletions}}},
        {"a branch switch, a compaction, a replaced retry, a request without a ledger",
         {{6, unanswered, &kCompletions},
          {7, loop(2), &kCompletions},
          {7, loop(1), &kCompletions},  // cut within one lineage
          {8, with(loop(2), reply(kCompletions, {"call_r"})), &kCompletions},
          {9, with(loop(2), reply(kCompletions, {"call_r"}), result("call_r")), &kCompletions},
          {0, unanswered, &kCompletions},
          {9, with(loop(2), reply(kCompletions, {"call_r"}), result("call_r"), reply(kCompletions, {"call_s"})),
           &kCompletions},
          {9, with(loop(2), reply(kCompletions, {"call_r"}), result("call_r"), reply(kCompletions, {"call_s"}),
                   result("call_s")),
           &kCompletions}}},
        {"images: taken, for a text-only model, over the request's total, kept items",
         {{10, three, &kCompletions},
          {10, png, &kCompletions},
          {10, with(png, user(types::UserContent("and?"))), &kCompletions},
          {11, png, &kTextOnly},
          {12, with(loop(1, kBedrock), user(std::vector<ContentBlock>{ContentBlock::image(zeros(2'400'000), "image/png")})),
           &kBedrock},
          {12, big, &kBedrock},
          {13, three, &kResponses, kept_image},
          {13, three, &kResponses}}},
        {"a Gemini 3 turn: the unsigned step of the current turn only",
         {{14, Messages{user(types::UserContent("go"))}, &kGemini3},
          {14, with(Messages{user(types::UserContent("go"))}, reply(kGemini3, {"g_1"})), &kGemini3},
          {14, gemini_turn, &kGemini3},
          {14, gemini_next, &kGemini3},
          {14, with(gemini_next, reply(kGemini3, {"g_2"}, false, "own"), result("g_2")), &kGemini3},
          {14, with(gemini_next, reply(kGemini3, {"g_2"}, false, "own"), result("g_2"), reply(kGemini3, {"g_3"})),
           &kGemini3}}},
    };
}

std::string kept_text(const std::optional<std::vector<Json>>& kept) {
    return kept ? ralo_runtime::json::to_compact(Json(*kept)) : "none";
}

TEST(FittingMemo, GivesWhatTheWholeContextGivesAtEveryStep) {
    for (const auto& script : scripts()) {
        FittingMemo memo;
        bool some_changed = false;
        bool some_unchanged = false;
        for (std::size_t s = 0; s < script.steps.size(); ++s) {
            const Step& step = script.steps[s];
            SCOPED_TRACE(::testing::Message() << script.name << ", step " << s);
            types::Context context;
            context.system_prompt = "be brief";
            context.messages = step.messages;
            context.replacement_history = step.kept;
            if (step.lineage != 0) context.ledger.set({step.lineage, context.messages.size(), 0});

            const auto whole = request_context(context, *step.to);
            const auto unchanged = memo.unchanged(context, *step.to);
            if (step.lineage == 0) {
                EXPECT_FALSE(unchanged.has_value());
            } else {
                ASSERT_TRUE(unchanged.has_value());
                EXPECT_EQ(*unchanged, !whole.has_value());
            }
            const auto kept = request_context(context, *step.to, &memo);
            ASSERT_EQ(kept.has_value(), whole.has_value());
            (whole ? some_changed : some_unchanged) = true;
            if (!whole) continue;
            EXPECT_EQ(kept->messages, whole->messages);
            EXPECT_EQ(kept_text(kept->replacement_history), kept_text(whole->replacement_history));
        }
        // Each script crosses from a request left as it is to one changed.
        EXPECT_TRUE(some_changed && some_unchanged) << script.name;
    }
}

}  // namespace fitting_memo_test
}  // namespace ralo_ai::api
