// The request fitting kept across a lineage's requests reads only the new
// messages; what it gives must be what fitting the whole context gives, at
// every step of a conversation that grows, leaves a call unanswered, moves
// the user's words, repeats an id, changes target, gains images, crosses a
// Gemini 3 turn, is cut or replaced (a branch switch, a compaction, a
// replaced retry) or comes without a ledger. Where it hands on messages it
// keeps from request to request (the ids changed), their ledger must hold
// as a builder's does, and the request text a memo makes of them must be
// the text of the whole fitting's messages.

#include "ralo_ai/api/fitting_memo.hpp"
#include "ralo_ai/api/google_signatures.hpp"
#include "ralo_ai/api/image_tokens.hpp"
#include "ralo_ai/api/reply_room.hpp"
#include "ralo_ai/api/request_context.hpp"
#include "ralo_ai/request_memo.hpp"
#include "ralo_ai/tests/message_builders.hpp"

#include "ralo_runtime/json/write.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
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
const model::Model kMessages = target("anthropic-messages", "mock", "m-1", {"text", "image"});

// A reply of `of`'s api and provider calling each of `ids` (a thought
// signature on each when given), with some thinking first when `thinks`.
types::Message reply(const model::Model& of, std::vector<std::string> ids, bool thinks = false,
                     std::optional<std::string> signature = std::nullopt) {
    std::vector<ContentBlock> blocks;
    if (thinks) blocks.push_back(ContentBlock::Thinking{"let me look", std::string("sig"), false});
    for (auto& id : ids) blocks.push_back(types::ToolCall{std::move(id), "read", Json::object({{"path", "a"}}), signature});
    auto m = test_messages::assistant_of(of.api, of.provider, std::move(blocks));
    m.edit_if<types::AssistantMessage>()->stop_reason = types::StopReason::ToolUse;
    // The same reply whenever it is made: a lineage's requests repeat it.
    m.edit_if<types::AssistantMessage>()->timestamp = 0;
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
    // Whether some step's ids change with nothing else: the kept messages
    // are handed on under a ledger.
    bool keeps_sent = false;
};

// `rounds` turns of a service that numbers its calls anew every turn (each
// one's first call "call_0"), every `two`-th turn with a second call of the
// same id, after the messages of `before` and a prompt.
Messages renumbered(Messages before, std::size_t rounds, const model::Model& of = kCompletions,
                    std::size_t two = 0, const std::string& id = "call_0") {
    before.push_back(user(types::UserContent("go on")));
    for (std::size_t i = 0; i < rounds; ++i) {
        if (two != 0 && i % two == 0) {
            before.push_back(reply(of, {id, id}));
            before.push_back(result(id));
            before.push_back(result(id, {ContentBlock::text("the second")}));
        } else {
            before.push_back(reply(of, {id}));
            before.push_back(result(id, {ContentBlock::text("turn " + std::to_string(i))}));
        }
    }
    return before;
}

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
    const Messages first = renumbered(loop(0), 3);
    const Messages second = renumbered(first, 3, kCompletions, 2);
    const Messages third = renumbered(with(second, user(types::UserContent("and?"))), 2);
    const Messages colons = renumbered(loop(0), 3, kMessages, 0, "toolu:1");
    const Messages items = renumbered(loop(0), 3, kResponses, 2, "call_1|fc_1");
    const Messages shown = with(second, result("call_0", {ContentBlock::image("iVBORw0K", "image/png")}));
    const Messages waits = with(second, reply(kCompletions, {"call_0", "call_9"}), result("call_0"));
    const Messages meanwhile = with(waits, user(types::UserContent("meanwhile")));
    Messages edited = second;
    edited[2] = result("call_0", {ContentBlock::text("changed since")});
    return {
        {"calls numbered anew every turn, over later prompts, two of one id in a reply",
         {{20, loop(0), &kCompletions},
          {20, first, &kCompletions},
          {20, second, &kCompletions},
          {20, with(second, user(types::UserContent("and?"))), &kCompletions},
          {20, third, &kCompletions},
          {20, renumbered(third, 3, kCompletions, 1), &kCompletions}},
         true},
        {"ids out of the rule repeated; own call and item ids repeated",
         {{21, loop(0), &kMessages},
          {21, colons, &kMessages},
          {21, renumbered(colons, 2, kMessages, 1, "toolu:1"), &kMessages},
          {22, loop(0), &kResponses},
          {22, items, &kResponses},
          {22, renumbered(items, 2, kResponses, 0, "call_1|fc_1"), &kResponses},
          {22, renumbered(items, 3, kResponses, 0, "call_1|fc_1"), &kCompletions}},
         true},
        {"repeated ids beside images and pairing changes",
         {{23, loop(0), &kTextOnly},
          {23, second, &kTextOnly},
          {23, shown, &kTextOnly},
          {23, with(shown, reply(kCompletions, {"call_0"}), result("call_0")), &kTextOnly},
          {24, second, &kCompletions},
          {24, waits, &kCompletions},
          {24, meanwhile, &kCompletions},
          {24, with(meanwhile, result("call_9")), &kCompletions},
          {24, renumbered(with(meanwhile, result("call_9")), 2), &kCompletions}},
         true},
        {"repeated ids on a branch: cut, changed, switched, without a ledger, another target",
         {{25, loop(0), &kCompletions},
          {25, second, &kCompletions},
          {25, third, &kCompletions},
          {25, first, &kCompletions},  // cut within one lineage
          {25, third, &kCompletions},
          {26, edited, &kCompletions},  // an earlier message changed: a lineage of its own
          {26, renumbered(edited, 2), &kCompletions},
          {0, renumbered(edited, 2), &kCompletions},
          {26, renumbered(edited, 3), &kCompletions},
          {26, renumbered(edited, 3), &kBedrock},
          {26, renumbered(edited, 4), &kMessages},
          {27, second, &kCompletions},
          {25, third, &kCompletions}},
         true},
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
           &kCompletions}},
         true},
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

// The ledger a builder gives `messages`.
types::MessageLedger ledger_of(std::uint64_t lineage, const Messages& messages) {
    types::MessageLedger ledger{lineage, messages.size(), 0};
    for (const auto& m : messages) {
        ledger.message_bytes += message_request_bytes(m);
        add_tally(ledger.images, message_image_tally(m));
    }
    return ledger;
}

bool same_messages(const Messages& a, const Messages& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (!stream::same_message(a[i], b[i])) return false;
    }
    return true;
}

// A request body of `messages`, through `memo`.
std::string body(stream::RequestMemo& memo, const types::Context& context) {
    const stream::RequestMemo::EntryWriter write = [](std::string& out, const types::Message& m) {
        out += ralo_runtime::json::to_compact(m.to_json());
    };
    return *memo.compose("[", false, "test", context.messages, write, context.vouched(), "]");
}

TEST(FittingMemo, GivesWhatTheWholeContextGivesAtEveryStep) {
    for (const auto& script : scripts()) {
        FittingMemo memo;
        stream::RequestMemo texts;
        bool some_changed = false;
        bool some_unchanged = false;
        bool some_sent = false;
        // The messages of the last request the fitting handed on under each
        // lineage.
        std::map<std::uint64_t, Messages> handed_on;
        for (std::size_t s = 0; s < script.steps.size(); ++s) {
            const Step& step = script.steps[s];
            SCOPED_TRACE(::testing::Message() << script.name << ", step " << s);
            types::Context context;
            context.system_prompt = "be brief";
            context.messages = step.messages;
            context.replacement_history = step.kept;
            // Far from the ids the fitting hands out.
            if (step.lineage != 0) context.ledger.set(ledger_of(step.lineage + (std::uint64_t{1} << 40), context.messages));

            const auto whole = request_context(context, *step.to);
            const auto kept = request_context(context, *step.to, &memo);
            ASSERT_EQ(kept.has_value(), whole.has_value());
            (whole ? some_changed : some_unchanged) = true;
            const types::Context& sent = kept ? *kept : context;
            if (whole) {
                EXPECT_TRUE(same_messages(kept->messages, whole->messages));
                EXPECT_EQ(kept_text(kept->replacement_history), kept_text(whole->replacement_history));
                EXPECT_EQ(kept->system_prompt, whole->system_prompt);
            }
            if (const auto* ledger = sent.vouched(); ledger && kept) {
                // It holds as a builder's: its sums are the messages', and
                // the messages continue the last ones of its lineage.
                some_sent = true;
                EXPECT_LT(ledger->lineage, std::uint64_t{1} << 40);
                const auto expected = ledger_of(ledger->lineage, sent.messages);
                EXPECT_EQ(ledger->message_bytes, expected.message_bytes);
                EXPECT_EQ(ledger->images, expected.images);
                const auto last = handed_on.find(ledger->lineage);
                if (last != handed_on.end()) {
                    ASSERT_LE(last->second.size(), sent.messages.size());
                    const Messages start(sent.messages.begin(),
                                         sent.messages.begin() + static_cast<std::ptrdiff_t>(last->second.size()));
                    EXPECT_TRUE(same_messages(last->second, start));
                }
                handed_on[ledger->lineage] = sent.messages;
                // A result sent under another id holds the stored blocks
                // (those the memo read before being the last step's).
                const Step* before = s == 0 ? nullptr : &script.steps[s - 1];
                const std::size_t from = before && before->lineage == step.lineage && before->to == step.to &&
                                                 before->messages.size() <= step.messages.size()
                                             ? before->messages.size()
                                             : 0;
                ASSERT_EQ(sent.messages.size(), context.messages.size());
                for (std::size_t i = from; i < sent.messages.size(); ++i) {
                    const auto* as_sent = sent.messages[i].get_if<types::ToolResultMessage>();
                    const auto* stored = context.messages[i].get_if<types::ToolResultMessage>();
                    if (as_sent != nullptr) {
                        EXPECT_EQ(&as_sent->content.get(), &stored->content.get());
                    }
                }
            }
            // The text made from what was kept is the whole fitting's.
            stream::RequestMemo fresh;
            types::Context plain;
            plain.messages = whole ? whole->messages : context.messages;
            EXPECT_EQ(body(texts, sent), body(fresh, plain));
        }
        // Each script crosses from a request left as it is to one changed.
        EXPECT_TRUE(some_changed && some_unchanged) << script.name;
        EXPECT_EQ(some_sent, script.keeps_sent) << script.name;
    }
}

}  // namespace fitting_memo_test
}  // namespace ralo_ai::api
