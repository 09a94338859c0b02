// The Converse request text built with a request memo: the same bytes as the
// whole body written at once, for every shape of conversation that merges
// neighbours of one role or leaves replies out, at every step of its growth,
// under the settings that change the body, and as one memo goes through
// retries, changed and cut-back histories and setting switches.

#include "ralo_ai/api/bedrock.hpp"
#include "ralo_ai/request_memo.hpp"
#include "memo_steps.hpp"
#include "message_builders.hpp"

#include "ralo_runtime/error.hpp"
#include "ralo_runtime/json/write.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace ralo_ai::api::bedrock {
namespace bedrock_body_test {

using namespace ralo_ai::test_messages;
using types::ContentBlock;
using types::Json;
using types::Message;
using types::ThinkingLevel;

// Every call has the same tool name and arguments, so the id alone tells two calls apart and pairs
// a call with its result.
ContentBlock call(std::string id) { return types::ToolCall{std::move(id), "read", Json::parse(R"({"p":1})"), std::nullopt}; }

// An absent signature makes unsigned thinking, which the shapes use next to signed and redacted
// blocks.
ContentBlock thinking(std::string text, std::optional<std::string> signature, bool redacted = false) {
    return ContentBlock::Thinking{std::move(text), std::move(signature), redacted};
}

// The api and provider strings are the ones Call puts in its model, so the replies count as coming
// from the model under test; change them together.
Message reply(std::vector<ContentBlock> blocks) {
    return assistant_of("bedrock-converse-stream", "amazon-bedrock", std::move(blocks));
}

// Builds a user message from a block list instead of a plain string; the list may be empty, as one
// shape needs.
Message blocks_user(std::vector<ContentBlock> blocks) { return user(types::UserContent(std::move(blocks))); }

Message ok(std::string id) { return result(std::move(id), {ContentBlock::text("done")}); }

// One conversation and the name it goes by.
struct Shape {
    std::string name;
    std::vector<Message> messages;
};

std::vector<Shape> shapes() {
    std::vector<Shape> out;
    // The results of c2 and c3 stand next to each other with a user message right after, and c4
    // returns an empty text with the error flag set. The blank user message sits between two that
    // have text.
    out.push_back({"runs of results, a user message joining them",
                   message_list(user("go"), reply({call("c1")}), ok("c1"), reply({call("c2"), call("c3")}), ok("c2"),
                                ok("c3"), user("and also"), reply({ContentBlock::text("a"), call("c4")}),
                                result("c4", {ContentBlock::text("")}, true), reply({ContentBlock::text("done")}),
                                user("next"), user(" "), user("more"))});
    // Covers replies with only thinking, with no blocks and with only whitespace, each placed so
    // that its neighbours meet if it is left out. One blank reply stands between call c1 and its
    // result, and the last call has no result.
    out.push_back({"replies in a row and replies left out",
                   message_list(user("go"), reply({ContentBlock::text("one")}), reply({thinking("t", "s")}),
                                reply({ContentBlock::text("two")}), reply({}), user("again"),
                                reply({ContentBlock::text("\n")}), user("and"), reply({call("c1")}),
                                reply({ContentBlock::text(" ")}), ok("c1"), reply({thinking("x", std::nullopt)}),
                                reply({call("c2")}))});
    out.push_back({"reasoning and images",
                   message_list(blocks_user({ContentBlock::text("see"), ContentBlock::image("AAAA", "image/png"),
                                             ContentBlock::text(" ")}),
                                reply({thinking("plan", "sig"), call("c1")}),
                                result("c1", {ContentBlock::text("a"), ContentBlock::image("BBBB", "image/gif")}),
                                reply({thinking("", "redacted:AAAA", true), ContentBlock::text("so")}),
                                blocks_user({}), reply({thinking(" ", "sig"), thinking("u", std::nullopt), call("c2")}),
                                ok("c2"))});
    return out;
}

// A change to the options, the context or both, made before a conversation is built.
struct Setting {
    std::string name;
    std::function<void(stream::StreamOptions&, types::Context&)> apply;
};

// The plain setting must stay first, because the undecodable image test takes element 0.
std::vector<Setting> settings() {
    return {
        {"plain", [](auto&, auto&) {}},
        {"system prompt, tools, temperature and fast mode",
         [](auto& o, auto& c) {
             c.system_prompt = "be brief";
             c.tools.push_back({"read", "Reads a file.", Json::parse(R"({"type":"object"})")});
             o.temperature = 0.3;
             o.fast_mode = true;
         }},
        {"thinking", [](auto& o, auto&) { o.thinking_level = ThinkingLevel::High; }},
    };
}

// Bundles what both builders read, so a change to context.messages reaches whole() and fast()
// alike.
struct Call {
    model::Model model;
    stream::StreamOptions options;
    types::Context context;

    Call(const Setting& setting, std::shared_ptr<stream::RequestMemo> memo) {
        model.id = "anthropic.claude-x-v1:0";
        model.api = "bedrock-converse-stream";
        model.provider = "amazon-bedrock";
        model.max_tokens = 64000;
        setting.apply(options, context);
        // Set after the setting has run, so nothing the setting does to the options can replace
        // the memo.
        options.request_memo = std::move(memo);
    }
    // The reference text: the body is built as one JSON value and then written compactly.
    std::string whole() const { return ralo_runtime::json::to_compact(request_body(model, context, options)); }
    // Returns its own string, so the text being compared does not depend on what the memo does
    // afterwards.
    std::string fast() const { return *request_text(model, context, options); }
};

TEST(BedrockBody, TextEqualsTheWholeBodyAtEveryStep) {
    test_messages::expect_whole_at_every_length<Call>(shapes(), settings());
}

TEST(BedrockBody, OneMemoThroughRetriesChangesBranchesAndSettings) {
    // The id c7 appears in no shape, so the added call and result cannot pair with a call already
    // there.
    test_messages::expect_whole_through_one_memo<Call>(shapes(), settings(), user("in between"),
                                                       message_list(reply({call("c7")}), ok("c7")), 2);
}

// An image that cannot be decoded fails the body with the whole body's
// error, wherever it is, and the memo serves the next conversation whole.
TEST(BedrockBody, AnUndecodableImageFailsAsTheWholeBodyDoes) {
    // One memo serves all three rounds, so whatever a failed build leaves in it is met by the next
    // build.
    const auto memo = std::make_shared<stream::RequestMemo>();
    Call body(settings()[0], memo);
    // The space and the exclamation mark are outside the base64 alphabet, so decoding has to fail.
    const Message bad = blocks_user({ContentBlock::image("not base64!", "image/png")});
    // Turns a thrown Error into its full chain text so that two failures can be compared as
    // strings. An exception of another type passes through and fails the test.
    const auto error_of = [](const std::function<void()>& f) {
        try {
            f();
        } catch (const ralo_runtime::Error& e) {
            return e.chain();
        }
        return std::string("no error");
    };
    // Position 0 puts the bad message before everything; 2 and 4 put it between a call and its
    // result, where it neighbours a message that also goes out in the user role.
    for (const std::size_t at : {0, 2, 4}) {
        body.context.messages = message_list(user("go"), reply({call("c1")}), ok("c1"), reply({call("c1")}),
                                             ok("c1"), reply({ContentBlock::text("x")}));
        body.context.messages.insert(body.context.messages.begin() + static_cast<std::ptrdiff_t>(at), bad);
        const std::string expected = error_of([&] { (void)body.whole(); });
        // Without this check, two builds that both succeeded would compare equal as "no error" and
        // the test would prove nothing.
        EXPECT_NE(expected, "no error");
        EXPECT_EQ(error_of([&] { (void)body.fast(); }), expected) << at;
        // Takes the bad message out again, so the same memo must now give the full text of the
        // conversation it has just failed on.
        body.context.messages.erase(body.context.messages.begin() + static_cast<std::ptrdiff_t>(at));
        EXPECT_EQ(body.fast(), body.whole()) << at;
    }
}

}  // namespace bedrock_body_test
}  // namespace ralo_ai::api::bedrock
