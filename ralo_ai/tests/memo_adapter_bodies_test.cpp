// The Responses, Google and gateway request bodies written through a
// request memo: at every step of a conversation that grows, changes,
// shrinks and changes its settings, the same bytes as the whole body built
// at once, with and without a ledger vouching for the messages.

#include "ralo_ai/api/google.hpp"
#include "ralo_ai/api/image_tokens.hpp"
#include "ralo_ai/api/openai_responses.hpp"
#include "ralo_ai/api/reply_room.hpp"
#include "ralo_ai/api/vesk_messages.hpp"
#include "ralo_ai/request_memo.hpp"
#include "ralo_ai/stream_options.hpp"
#include "ledgers.hpp"
#include "message_builders.hpp"

#include "ralo_runtime/json/write.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace ralo_ai::memo_adapter_bodies_test {
namespace {

using namespace ralo_ai::test_messages;
using types::ContentBlock;
using types::Context;
using types::Json;
using types::Message;

using BodyFn = std::function<std::shared_ptr<const std::string>(const model::Model&, const Context&,
                                                                 const stream::StreamOptions&)>;
using WholeFn = std::function<Json(const model::Model&, const Context&, const stream::StreamOptions&)>;

// Checks that a request body written through a memo has the same bytes as the body built whole,
// however the conversation reached its present state. An adapter pairs the two ways of building,
// and a list of named steps edits one request in place. The main test takes that request and a
// single memo through the steps in order and compares after each, so a step meets what the earlier
// ones left behind, in the request and in the memo. The walk is done once without ledgers and once
// with a ledger set anew after each edit.
struct Adapter {
    std::string api;
    std::string provider;
    BodyFn body;
    WholeFn whole;
};

// The three Responses rows share one pair of functions, and so do the two Google rows; what tells
// them apart is the api and provider that the tests copy into the model. The main test searches
// the api name for "responses", so the name also decides which owner count is expected of a row.
std::vector<Adapter> adapters() {
    const BodyFn responses = [](const auto& m, const auto& c, const auto& o) {
        return api::openai_responses::request_body(m, c, o);
    };
    const WholeFn responses_whole = [](const auto& m, const auto& c, const auto& o) {
        return api::openai_responses::build_request(m, c, o);
    };
    const BodyFn google = [](const auto& m, const auto& c, const auto& o) {
        return api::google::request_body(m, c, o);
    };
    const WholeFn google_whole = [](const auto& m, const auto& c, const auto& o) {
        return api::google::build_request(m, c, o);
    };
    return {
        {"openai-responses", "acme", responses, responses_whole},
        {"openai-codex-responses", "openai-codex", responses, responses_whole},
        {"azure-openai-responses", "azure-openai-responses", responses, responses_whole},
        {"google-generative-ai", "google", google, google_whole},
        {"google-vertex", "google-vertex", google, google_whole},
        {"vesk-messages", "quarle",
         [](const auto& m, const auto& c, const auto& o) { return api::vesk_messages::request_body(m, c, o); },
         [](const auto& m, const auto& c, const auto& o) { return api::vesk_messages::build_request(m, c, o); }},
    };
}

// Takes the arguments as JSON text so that the caller fixes the member order and whether a number
// is an integer or a float. Both show in compact JSON: 1.0 and 1 are different bytes, and so are
// two orders of the same members.
ContentBlock call(std::string id, std::string arguments, std::optional<std::string> signature = std::nullopt) {
    return types::ToolCall{std::move(id), "read", Json::parse(arguments), std::move(signature)};
}

ContentBlock thinking(std::string text, std::optional<std::string> signature) {
    return ContentBlock::Thinking{std::move(text), std::move(signature), false};
}

ContentBlock signed_text(std::string text, std::string signature) {
    return ContentBlock::Text{std::move(text), std::move(signature)};
}

// Neither name matches a row of the adapter table, so no adapter meets a reply under its own api
// name.
Message reply(std::vector<ContentBlock> blocks) { return assistant_of("any-api", "any", std::move(blocks)); }

// Every form the adapters write: a reply with reasoning, a signed text and
// several calls whose results come back out of order, with one answering
// no call and one with an image; block user content; a reply stopped
// before it said anything, one with only an encrypted reasoning item, one
// with a blank text; a call with an item id; and a run of results that
// ends the conversation.
std::vector<Message> conversation() {
    std::vector<Message> out;
    out.push_back(user("look at the notes"));
    out.push_back(reply({thinking("first", R"({"type":"reasoning","id":"rs_1","summary":[]})"),
                         signed_text("let me look", R"({"v":1,"id":"msg_1","phase":"commentary"})"),
                         call("c1", R"({"path":"a","n":1.0})"), call("c2", R"({"b":2,"a":[true,null]})", "sig-2"),
                         call("c3", R"({"path":"c"})")}));
    out.push_back(result("c3", {ContentBlock::text("third")}));
    out.push_back(result("c1", {ContentBlock::text("ship on Friday"), ContentBlock::image("AAAA", "image/png")}));
    out.push_back(result("cX", {ContentBlock::text("answers nothing")}));
    out.push_back(result("c2", {ContentBlock::text("")}, true));
    out.push_back(user(types::UserContent(std::vector<ContentBlock>{
        ContentBlock::text(""), ContentBlock::text("and this"), ContentBlock::image("BBBB", "image/jpeg")})));
    out.push_back(reply({}));
    out.push_back(reply({thinking("hidden", "enc:abc")}));
    out.push_back(reply({ContentBlock::text("\n\n"), call("c4", R"({})")}));
    out.push_back(result("c4", {ContentBlock::text("four")}));
    out.push_back(reply({signed_text("done \xe2\x9c\x93", "msg_2")}));
    out.push_back(user("more"));
    out.push_back(reply({call("c5|fc_5", R"({"path":"e"})")}));
    out.push_back(result("c5|fc_5", {ContentBlock::text("five")}));
    out.push_back(result("c6", {ContentBlock::text("six")}));
    return out;
}

struct Request {
    Context context;
    stream::StreamOptions options;
    model::Model model;
};

// Steps are cumulative: a change edits the request that the step before it left, so moving or
// removing one shifts the indexes and settings that later ones rely on.
struct Step {
    std::string name;
    // Whether the messages continue the last step's unchanged (a ledger of
    // the same lineage may vouch for them).
    bool continues;
    std::function<void(Request&)> change;
};

std::vector<Step> steps() {
    // The lambdas that use this list run after the function has returned, so they capture it by
    // copy; a reference would dangle.
    const auto all = conversation();
    std::vector<Step> out;
    out.push_back({"a history that opens with a blank reply and a result", false, [](Request& s) {
                       s.context.messages = message_list(reply({}), result("c0", {ContentBlock::text("zero")}));
                   }});
    out.push_back({"a user message after it", true,
                   [](Request& s) { s.context.messages.push_back(user("and then")); }});
    out.push_back({"another conversation", false, [](Request& s) { s.context.messages.clear(); }});
    // Adds the sixteen messages one at a time, so the body is compared at each length, including
    // those where a call has been made but not yet answered.
    for (std::size_t n = 1; n <= all.size(); ++n) {
        out.push_back({"message " + std::to_string(n), true,
                       [all, n](Request& s) { s.context.messages.push_back(all[n - 1]); }});
    }
    out.push_back({"the first message changed", false,
                   [](Request& s) { s.context.messages[0] = user("look at the other notes"); }});
    out.push_back({"an earlier call's arguments in another order", false, [](Request& s) {
                       // Index 13 is the reply that calls c5|fc_5. Its arguments gain a member x
                       // after path, while the two results behind it stay as they were.
                       s.context.messages[13] = reply({call("c5|fc_5", R"({"path":"e","x":1})")});
                   }});
    out.push_back({"an integer where a float was", false, [](Request& s) {
                       auto& m = s.context.messages[1];
                       // The blocks are copied out first because the message that owns them is
                       // then replaced whole. Block 2 is call c1, after the reasoning and the
                       // signed text. Its n was 1.0 and becomes 1: equal as numbers, yet written
                       // differently, so text kept for the old value would be wrong.
                       auto blocks = m.get_if<types::AssistantMessage>()->content;
                       blocks[2] = call("c1", R"({"path":"a","n":1})");
                       m = reply(std::move(blocks));
                   }});
    // Keeps four messages, up to the result for c1, so the cut falls inside a run of results and
    // leaves c2 unanswered.
    out.push_back({"a shortened history", false, [](Request& s) { s.context.messages.erase(s.context.messages.begin() + 4, s.context.messages.end()); }});
    // Appends the original messages from index 4 on. The first four keep their edits while the
    // c5|fc_5 reply comes back without x, so this is a history the memo has not met before.
    out.push_back({"grown again", true, [all](Request& s) {
                       s.context.messages.insert(s.context.messages.end(), all.begin() + 4, all.end());
                   }});
    out.push_back({"a reply after the run that ended it", true,
                   [](Request& s) { s.context.messages.push_back(reply({call("c7", R"({})")})); }});
    // From here until the next user message the messages stay the same and only the rest of the
    // request changes. The lineage therefore holds, and the memo has to notice the new settings by
    // something other than the ledger.
    out.push_back({"a system prompt", true, [](Request& s) { s.context.system_prompt = "be brief"; }});
    out.push_back({"another system prompt", true, [](Request& s) { s.context.system_prompt = "be thorough"; }});
    out.push_back({"a tool", true, [](Request& s) {
                       s.context.tools.push_back(
                           {"read", "Reads a file.", Json::parse(R"({"type":"object","additionalProperties":false})")});
                   }});
    out.push_back({"replacement history", true, [](Request& s) {
                       s.context.replacement_history =
                           std::vector<Json>{Json::parse(R"({"type":"compaction","encrypted_content":"e1"})"),
                                             Json::parse(R"({"type":"message","role":"user","content":[]})")};
                   }});
    out.push_back({"other replacement history", true, [](Request& s) {
                       s.context.replacement_history =
                           std::vector<Json>{Json::parse(R"({"type":"compaction","encrypted_content":"e2"})")};
                   }});
    // An empty history and no history are separate steps because the optional keeps them apart.
    out.push_back({"empty replacement history", true,
                   [](Request& s) { s.context.replacement_history = std::vector<Json>{}; }});
    out.push_back({"no replacement history", true, [](Request& s) { s.context.replacement_history.reset(); }});
    out.push_back({"a temperature", true, [](Request& s) { s.options.temperature = 0.5; }});
    out.push_back({"a reasoning model at a level", true, [](Request& s) {
                       s.model.reasoning = true;
                       s.options.thinking_level = types::ThinkingLevel::High;
                   }});
    out.push_back({"a session id", true, [](Request& s) { s.options.session_id = "s-1"; }});
    out.push_back({"another model id", true, [](Request& s) { s.model.id = "m-2"; }});
    out.push_back({"an extra field", true, [](Request& s) { s.options.extra_params["top_k"] = Json(3); }});
    out.push_back({"the input replaced by an extra field", true,
                   [](Request& s) { s.options.extra_params["input"] = Json::array(); }});
    out.push_back({"the model replaced by a sampling parameter", true, [](Request& s) {
                       s.options.extra_params.erase("input");
                       s.model.sampling_params["model"] = Json("m-3");
                   }});
    // With both replacements gone the memo is expected to hold the body again, though top_k from
    // an earlier step is still set.
    out.push_back({"back to the frame", true, [](Request& s) { s.model.sampling_params.clear(); }});
    out.push_back({"a user message", true, [](Request& s) { s.context.messages.push_back(user("last")); }});
    out.push_back({"no messages", false, [](Request& s) { s.context.messages.clear(); }});
    out.push_back({"one message", true, [](Request& s) { s.context.messages.push_back(user("new")); }});
    return out;
}

// Has to run after the messages have changed, because the ledger's sums are taken from the list as
// it stands.
void vouch(Context& context, std::uint64_t lineage) {
    context.ledger.set(test_messages::ledger_of(context.messages, lineage));
}

TEST(MemoAdapterBodies, EqualTheWholeBodyAtEveryStep) {
    for (const auto& adapter : adapters()) {
        for (const bool ledgers : {false, true}) {
            Request s;
            s.model.id = "m-1";
            s.model.api = adapter.api;
            s.model.provider = adapter.provider;
            s.model.base_url = "https://acme.test/v1";
            s.model.max_tokens = 4096;
            // One memo serves the whole walk. A new one per step would have nothing to reuse, and
            // the comparison would prove little.
            s.options.request_memo = std::make_shared<stream::RequestMemo>();
            std::uint64_t lineage = 1;
            for (const auto& step : steps()) {
                SCOPED_TRACE(adapter.api + (ledgers ? ", vouched" : "") + ": " + step.name);
                step.change(s);
                // A history that does not continue the last one gets a new number. The first step
                // already moves it to 2, the sixteen messages share 3, and the edits after them
                // take 4, 5, 6 and 7.
                if (!step.continues) ++lineage;
                if (ledgers) vouch(s.context, lineage);
                const auto body = adapter.body(s.model, s.context, s.options);
                ASSERT_NE(body, nullptr);
                EXPECT_EQ(*body, ralo_runtime::json::to_compact(adapter.whole(s.model, s.context, s.options)));
                // The memo keeps the body it wrote, unless a parameter took
                // the place of a field the messages' text is written into.
                const bool replaced = adapter.api.find("responses") != std::string::npos &&
                                      (s.options.extra_params.contains("input") ||
                                       s.model.sampling_params.contains("model"));
                // One owner is the local pointer, the other the memo. A count of 1 is expected
                // only from the Responses adapters, at the two steps that set input or model.
                EXPECT_EQ(body.use_count(), replaced ? 1 : 2);
            }
        }
    }
}

// Without a memo the body is the whole body, built afresh.
TEST(MemoAdapterBodies, WithoutAMemoTheWholeBody) {
    for (const auto& adapter : adapters()) {
        SCOPED_TRACE(adapter.api);
        model::Model model;
        model.id = "m-1";
        model.api = adapter.api;
        model.provider = adapter.provider;
        model.base_url = "https://acme.test/v1";
        model.max_tokens = 4096;
        Context context;
        context.messages = conversation();
        // Default options carry no memo, so the returned pointer must be the only owner of the
        // string.
        const auto body = adapter.body(model, context, {});
        EXPECT_EQ(*body, ralo_runtime::json::to_compact(adapter.whole(model, context, {})));
        EXPECT_EQ(body.use_count(), 1);
    }
}

}  // namespace
}  // namespace ralo_ai::memo_adapter_bodies_test
