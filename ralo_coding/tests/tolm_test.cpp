/*
 * Tests the classifier client from its wire format up to whole exchanges over a loopback TLS
 * server. The lower tests check request bodies, response reading, the choice of tool interactions,
 * the rewriting of messages and the text excerpts without a network. The exchange tests queue a
 * reply on FakeClassifier first and then run the call, comparing the request received, the result
 * or the error text. Small builders make the messages and replies, and their fixed values, such as
 * the token counts 7 and 3, reappear in the expectations.
 */
#include "ralo_coding/classifier/tolm.hpp"

#include "ralo_runtime/error.hpp"
#include "ralo_runtime/http_testing.hpp"
#include "ralo_runtime/json/json.hpp"
#include "ralo_runtime/runtime.hpp"
#include "ralo_runtime/tests/support/loopback_server.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

namespace ralo_coding::tolm_testing {

using namespace ralo_coding::tolm;
using ralo_ai::types::ContentBlock;
using ralo_ai::types::ThinkingLevel;
using ralo_ai::types::ToolCall;
using ralo_test::LoopbackServer;
using ralo_test::Reply;
namespace rj = ralo_runtime::json;

AgentMessage tolm_user(std::string text) { return AgentMessage::user(std::move(text), 1); }

// One assistant message with the text, if there is any, ahead of the calls. The calls share one
// input, {"path":"a.txt"}, which the expected request states repeat.
AgentMessage tolm_calls(std::vector<std::pair<std::string, std::string>> calls, std::string text = "") {
    auto a = ralo_ai::types::AssistantMessage::empty("api", "p", "m");
    a.timestamp = 2;
    if (!text.empty()) a.content.push_back(ContentBlock::text(text));
    for (auto& [id, name] : calls) a.content.push_back(ToolCall(id, name, Json::object({{"path", "a.txt"}}), {}));
    return a;
}

// The tool name is always "read", even for the result of a bash call, so a result is tied to its
// call by the id alone.
AgentMessage tolm_result(std::string id, std::vector<ContentBlock> content, bool error = false) {
    ralo_ai::types::ToolResultMessage r;
    r.tool_call_id = std::move(id);
    r.tool_name = "read";
    r.content = std::move(content);
    r.is_error = error;
    r.timestamp = 3;
    return r;
}

// A reply body with one probability for each id and a fixed usage of 7 input and 3 output tokens,
// which later tests look for.
std::string tolm_vantles(std::vector<std::pair<std::string, double>> answers) {
    Json a = Json::object();
    for (auto& [id, p] : answers) a[id] = Json::object({{"type", "vantle"}, {"vantle", p}});
    return rj::to_compact(Json::object({{"answers", a}, {"usage", {{"input_tokens", 7}, {"output_tokens", 3}}}}));
}

// Gives the top message only, not the chain of causes. A call that does not throw yields "no
// error", which fails the comparison with an expected text.
std::string tolm_error_text(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no error";
}

// A fake classifier behind the real host name, reached through the HTTP
// client's test seam with real TLS.
struct FakeClassifier {
    // The certificate has to carry the host name the client asks for, since the redirect changes
    // only where the connection goes and TLS still checks the name.
    LoopbackServer server{ralo_test::TlsConfig{{"api.corvalis.ai"}}};
    // The server is a member, so it is already built here and its CA file and port can be handed
    // to the client.
    FakeClassifier() {
        ralo_runtime::testing::trust_extra_ca_file(server.ca_file());
        ralo_runtime::testing::redirect_host("api.corvalis.ai", 443, "127.0.0.1", server.port());
    }
    // The overrides live outside this object and would reach into later tests if left set. This
    // body runs before the server member is destroyed, so the client is never left pointing at a
    // server that is gone.
    ~FakeClassifier() { ralo_runtime::testing::reset_http_overrides(); }
    // A copy's destructor would reset the overrides while the first object still relied on them.
    FakeClassifier(const FakeClassifier&) = delete;
    FakeClassifier& operator=(const FakeClassifier&) = delete;
};

TEST(TolmProtocol, RequestBodiesKeepByteOrder) {
    TolmRequest<VantleQuestion> vantle;
    vantle.state = Json::object({{"z", 1}, {"a", 2}});  // state keeps its own order
    // Inserted out of order on purpose: the body must list the ids in byte order, where "call_10"
    // comes before "call_2" because '1' sorts before '2'.
    for (const char* id : {"result_2", "call_2", "call_10"}) vantle.questions.emplace(id, VantleQuestion{"q"});
    EXPECT_EQ(request_body(vantle),
              R"({"state":{"z":1,"a":2},"model":"tolm-latest","questions":{"call_10":{"type":"vantle","instructions":"q"},)"
              R"("call_2":{"type":"vantle","instructions":"q"},"result_2":{"type":"vantle","instructions":"q"}}})");

    // Criteria are sorted by bytes as well, so the numeric options come out as 1, 10, 5. The state
    // was never set and is still sent, as an empty object.
    TolmRequest<ChoiceQuestion> choice;
    choice.questions.emplace("generations", ChoiceQuestion{"g", {{"5", "e"}, {"10", "d"}, {"1", "c"}}});
    choice.questions.emplace("effort", ChoiceQuestion{"e", {{"low", "b"}, {"high", "a"}}});
    EXPECT_EQ(request_body(choice),
              R"({"state":{},"model":"tolm-latest","questions":{"effort":{"type":"choice","instructions":"e",)"
              R"("criteria":{"high":"a","low":"b"}},"generations":{"type":"choice","instructions":"g",)"
              R"("criteria":{"1":"c","10":"d","5":"e"}}}})");
}

TEST(TolmProtocol, ResponseReadingAndAnswerChecks) {
    const std::string usage = R"("usage":{"input_tokens":1,"output_tokens":2})";
    // Bodies that must not be read at all.
    for (const std::string& body : std::vector<std::string>{
             R"({"answers":{},"usage":{"input_tokens":1}})",
             R"({"answers":{"a":{"type":"vantle","vantle":1,"vantle":0}},)" + usage + "}",
             R"({"answers":{"a":{"vantle":1}},)" + usage + "}",
             R"({"answers":{"a":{"type":"other","vantle":1}},)" + usage + "}",
             R"({"answers":{"a":{"type":"vantle","vantle":"1"}},)" + usage + "}",
             R"({"answers":{},"usage":{"input_tokens":-1,"output_tokens":2}})",
             R"({"answers":{},"answers":{},)" + usage + "}",
         }) {
        // Reading is strict about the members it knows: a missing output count, a missing or
        // unknown type, a number given as a string, a negative count and a repeated member inside
        // an answer or at the top level each throw.
        EXPECT_THROW(read_response(body), rj::ReadError) << body;
    }
    // Type anywhere, unknown members and ids ignored, repeated id keeps the last.
    const auto r = read_response(R"({"x":1,"answers":{"a":{"vantle":1,"type":"vantle","note":2},"a":{"vantle":0,"type":"vantle"},)"
                                 R"("c":{"choice":"high","type":"choice","probabilities":{"high":0.5,"low":0.505},"confidence":1}},)" +
                                 usage + "}");
    // The repeated id "a" gives 1 and then 0, so the probability below must be 0. This differs
    // from a repeated member inside one answer, which is refused above.
    EXPECT_EQ(r.usage.output_tokens, 2u);
    EXPECT_EQ(vantle_probability(r.answers, "a"), 0.0);
    const std::vector<std::string> allowed{"high", "low"};
    // The probabilities add up to 1.005 and still pass, while the table below has 0.5 + 0.52 =
    // 1.02 refused; the tolerance for rounding lies between the two.
    EXPECT_EQ(validated_choice(r.answers, "c", allowed), "high");

    struct Case {
        std::string answer;
        std::string expected;
    };
    // Each answer here has one fault. Options match by exact case, so "High" is not "high", and an
    // extra option is refused even when its 0 leaves the sum at 1.
    const std::vector<Case> choice_cases = {
        {R"({"type":"vantle","vantle":1})", "Tolm returned the wrong answer type for c; expected choice"},
        {R"({"type":"choice","choice":"High","probabilities":{"high":0.5,"low":0.5},"confidence":1})",
         "Tolm selected invalid c value 'High'; expected one of high, low"},
        {R"({"type":"choice","choice":"high","probabilities":{"high":0.5,"low":0.5},"confidence":1.5})",
         "Tolm returned invalid confidence for c; expected a number from 0 to 1"},
        {R"({"type":"choice","choice":"high","probabilities":{"high":0.5,"low":0.52},"confidence":1})",
         "Tolm returned invalid probabilities for c; expected every allowed option with values that sum to 1"},
        {R"({"type":"choice","choice":"high","probabilities":{"high":0.5,"low":0.5,"c":0},"confidence":1})",
         "Tolm returned invalid probabilities for c; expected every allowed option with values that sum to 1"},
    };
    for (const auto& c : choice_cases) {
        // Reading must succeed for these answers: whether an answer fits the question is checked
        // only by validated_choice, which knows the allowed options.
        const auto resp = read_response(R"({"answers":{"c":)" + c.answer + "}," + usage + "}");
        EXPECT_EQ(tolm_error_text([&] { validated_choice(resp.answers, "c", allowed); }), c.expected) << c.answer;
    }
    EXPECT_EQ(tolm_error_text([&] { validated_choice(r.answers, "zz", allowed); }),
              "Tolm reasoning response is missing zz; expected effort and generations choices");

    // Both answers can be read, and the faults show only when a probability is asked for. The
    // range has no tolerance: 1.0000001 is already too much.
    const auto v = read_response(R"({"answers":{"p":{"type":"vantle","vantle":1.0000001},)"
                                 R"("q":{"type":"choice","choice":"x","probabilities":{},"confidence":0}},)" + usage + "}");
    EXPECT_EQ(tolm_error_text([&] { vantle_probability(v.answers, "p"); }),
              "Tolm returned an invalid probability for p; expected a number from 0 to 1");
    EXPECT_EQ(tolm_error_text([&] { vantle_probability(v.answers, "q"); }),
              "Tolm returned the wrong answer type for q; expected vantle");
    EXPECT_EQ(tolm_error_text([&] { vantle_probability(v.answers, "r"); }), "Tolm response is missing r");
}

TEST(TolmPruning, CandidatesAndDecisions) {
    // call "a" and its result lie before the bound; "b"'s result lies after
    // it; "a" is called twice.
    const std::vector<AgentMessage> messages = {
        tolm_user("goal"), tolm_calls({{"a", "read"}, {"a", "read"}, {"b", "bash"}}),
        tolm_result("a", {ContentBlock::text("x")}), tolm_result("b", {ContentBlock::text("y")})};
    // The bound is an index and is exclusive: 3 takes in the result of "a" at index 2 but not that
    // of "b" at index 3. An interaction counts only with its result before the bound, so a bound
    // of 2 gives none.
    const auto interactions = collect_interactions(messages, 3);
    ASSERT_EQ(interactions.size(), 1u);
    EXPECT_EQ(interactions[0].call_id, "a");
    EXPECT_TRUE(collect_interactions(messages, 2).empty());

    struct Case {
        double p_call, p_result;
        Decision expected;
    };
    // A probability of exactly 0.5 counts as still needed. With 0.5 for the result it is kept; at
    // 0.49 the call's own 0.5 saves the call and truncates the result; with both at 0.49 the pair
    // is dropped.
    for (const auto& c : std::vector<Case>{{0.9, 0.5, Decision::Keep}, {0.5, 0.49, Decision::Truncate},
                                           {0.49, 0.49, Decision::Drop}}) {
        const auto [decisions, usage] = parse_response(tolm_vantles({{"call_0", c.p_call}, {"result_0", c.p_result}}), 1);
        ASSERT_EQ(decisions.size(), 1u);
        EXPECT_EQ(decisions[0], c.expected) << c.p_call << " " << c.p_result;
        EXPECT_EQ(usage.input_tokens, 7u);
    }
    // rfind with position 0 can match only at the start, so this tests the prefix and leaves the
    // parser's own wording open.
    EXPECT_EQ(tolm_error_text([] { parse_response("nope", 1); }).rfind("parse Tolm response", 0), 0u);
    // One interaction needs two answers, call_0 and result_0; a missing one is an error and not a
    // silent default.
    EXPECT_EQ(tolm_error_text([] { parse_response(tolm_vantles({{"call_0", 1}}), 1); }),
              "Tolm response is missing result_0");

    // Eleven interactions: ids in byte order.
    std::vector<Interaction> many(11, Interaction{"i", "read"});
    // Question ids come from the position in the list and not from the call id, as the eleven
    // entries share the id "i". Byte order gives call_0, call_1, call_10, then call_2 to call_9,
    // so result_0 stands at index 11.
    const auto request = build_request(messages, many);
    std::vector<std::string> ids;
    for (const auto& [id, q] : request.questions) ids.push_back(id);
    EXPECT_EQ(ids[0], "call_0");
    EXPECT_EQ(ids[2], "call_10");
    EXPECT_EQ(ids[11], "result_0");
    EXPECT_EQ(request.questions.at("result_3").instructions,
              "Is the exact result body from this read tool call still needed, and not cheaply reproducible?");
}

TEST(TolmPruning, StateSendsSizesNotBodies) {
    ralo_agent::message::BashExecutionMessage bash{"ls", "é\n"};
    const std::vector<AgentMessage> messages = {tolm_user("one"), tolm_user("two"), tolm_user(""), tolm_user("four"),
                                                tolm_calls({{"a", "read"}}, "ok"),
                                                tolm_result("a", {ContentBlock::text("héllo"), ContentBlock::image("AA", "image/png")}, true),
                                                bash};
    // A bound equal to the message count makes the whole conversation eligible.
    const auto request = build_request(messages, collect_interactions(messages, messages.size()));
    // The goal is made of the last three user messages, so "one" falls out; the empty message
    // still takes up a place.
    EXPECT_EQ(request.state["goal"], Json::array({"two", "", "four"}));
    const auto& list = request.state["messages"];
    EXPECT_EQ(rj::to_compact(list[4]),
              R"({"role":"assistant","content":[{"type":"text","text":"ok"},{"type":"tool_call","id":"a","tool":"read","input":{"path":"a.txt"}}]})");
    // Sizes count characters and not bytes: "héllo" is 5 though it takes 6 bytes, and the image
    // adds nothing. The bash output below, "é" and a newline, is 2 characters in 3 bytes.
    EXPECT_EQ(rj::to_compact(list[5]),
              R"({"role":"tool_result","toolCallId":"a","tool":"read","isError":true,"characters":5,"content":"omitted"})");
    EXPECT_EQ(rj::to_compact(list[6]),
              R"({"role":"bash","command":"ls","outputCharacters":2,"exitCode":null,"cancelled":false})");
}

TEST(TolmPruning, ApplyDecisionsRewritesOnlyDecidedPairs) {
    const std::string t200(200, 'x');
    const std::vector<AgentMessage> messages = {
        tolm_user("goal"),
        tolm_calls({{"keep", "read"}, {"cut", "read"}, {"split", "read"}}, "thinking aloud"),
        tolm_calls({{"gone1", "bash"}, {"gone2", "bash"}}),
        tolm_result("keep", {ContentBlock::text(std::string(1000, 'k'))}),
        tolm_result("cut", {ContentBlock::text(std::string(301, 'c'))}),
        tolm_result("split", {ContentBlock::text(t200), ContentBlock::image("AA", "image/png"), ContentBlock::text(t200)}),
        tolm_result("gone1", {ContentBlock::text("1")}),
        tolm_result("gone2", {ContentBlock::text("2")}),
        tolm_calls({{"tail", "read"}}),
        tolm_result("tail", {ContentBlock::text(std::string(500, 't'))}),
    };
    // The bound lies just after the result of "gone2" at index 7, so the call "tail" at index 8
    // and its result are not up for a decision.
    const auto interactions = collect_interactions(messages, 8);
    ASSERT_EQ(interactions.size(), 5u);
    // Decisions pair with interactions by position: keep, cut, split, gone1, gone2.
    const std::vector<Decision> decisions = {Decision::Keep, Decision::Truncate, Decision::Truncate, Decision::Drop,
                                             Decision::Drop};
    const auto out = apply_decisions(messages, interactions, decisions, TolmUsage{4, 5});

    // The assistant message of the two dropped calls is gone, as are their results.
    ASSERT_EQ(out.messages.size(), 7u);
    // Truncating touches only the result: the assistant message with the calls keep, cut and split
    // comes through unchanged.
    EXPECT_EQ(out.messages[1], messages[1]);
    EXPECT_EQ(out.messages[2], messages[3]);
    // 301 characters are one over the limit, so 300 stay and the notice follows as a text block of
    // its own.
    const auto& cut = out.messages[3].get_if<AgentMessage::ToolResult>()->content;
    ASSERT_EQ(cut.size(), 2u);
    EXPECT_EQ(cut[0].get_if<ContentBlock::Text>()->text, std::string(300, 'c'));
    EXPECT_EQ(cut[1].get_if<ContentBlock::Text>()->text, "\n[... 1 characters omitted by Tolm compaction]");
    // The 300 characters are shared by the text blocks of one result: the first 200 fit whole, the
    // second block gets the remaining 100 and loses 100. The image between them stays in place and
    // uses none of the allowance.
    const auto& split = out.messages[4].get_if<AgentMessage::ToolResult>()->content;
    ASSERT_EQ(split.size(), 4u);
    EXPECT_TRUE(split[1].is<ContentBlock::Image>());
    EXPECT_EQ(split[2].get_if<ContentBlock::Text>()->text, std::string(100, 'x'));
    EXPECT_EQ(split[3].get_if<ContentBlock::Text>()->text, "\n[... 100 characters omitted by Tolm compaction]");
    EXPECT_EQ(out.messages[5], messages[8]);  // the recent tail is untouched
    EXPECT_EQ(out.messages[6], messages[9]);
    EXPECT_EQ(out.eligible, 5u);
    EXPECT_EQ(out.kept, 1u);
    EXPECT_EQ(out.truncated, 2u);
    EXPECT_EQ(out.dropped, 2u);
    EXPECT_EQ(out.chars_before, serialized_len(messages));
    EXPECT_LT(out.chars_after, out.chars_before);
    // The first 52 characters hold the four counters and end inside the next key, so the
    // comparison does not depend on the sizes that follow.
    EXPECT_EQ(rj::to_compact(out.stats_json()).substr(0, 52), R"({"eligible":5,"kept":1,"truncated":2,"dropped":2,"ch)");

    // A text of exactly 300 characters stays whole; sizes count bytes.
    const std::vector<AgentMessage> small = {tolm_calls({{"s", "read"}}), tolm_result("s", {ContentBlock::text(std::string(300, 's'))})};
    const std::vector<Decision> truncate = {Decision::Truncate};
    // No notice is added at the limit itself, so the messages compare equal to the input.
    EXPECT_EQ(apply_decisions(small, collect_interactions(small, 2), truncate, {}).messages, small);
    // "é" takes two bytes against one for "e", hence a difference of 1. The empty list below still
    // costs the two brackets.
    EXPECT_EQ(serialized_len(std::vector<AgentMessage>{tolm_user("é")}) - serialized_len(std::vector<AgentMessage>{tolm_user("e")}), 1u);
    EXPECT_EQ(serialized_len(std::vector<AgentMessage>{}), 2u);
}

TEST(TolmReasoning, Excerpts) {
    const auto blocks = [](std::vector<std::string> texts) {
        std::vector<ContentBlock> out;
        for (auto& t : texts) out.push_back(ContentBlock::text(t));
        return out;
    };
    struct Case {
        std::size_t budget;
        std::string expected;
    };
    // The joined text "ab\ncd" has 5 characters, the newline included. A budget of 3 ends right
    // after the newline, and a budget of 5, filled exactly, still gets the ellipsis; only 6 leaves
    // room to spare and no mark.
    for (const auto& c : std::vector<Case>{{3, "ab\n…"}, {5, "ab\ncd…"}, {6, "ab\ncd"}, {2, "ab…"}}) {
        EXPECT_EQ(content_excerpt(blocks({"ab", "cd"}), c.budget), c.expected) << c.budget;
    }
    // Unlike content_excerpt, bounded_text adds the mark only when the text is longer than the
    // limit, so exactly 4000 characters stay bare.
    EXPECT_EQ(bounded_text(std::string(4001, 'a'), 4000), std::string(4000, 'a') + "…");
    EXPECT_EQ(bounded_text(std::string(4000, 'a'), 4000), std::string(4000, 'a'));
    EXPECT_EQ(tool_output_excerpt(blocks({std::string(2000, 'a')})), std::string(2000, 'a') + "…");
    // 2001 characters, one over what is kept: the first 1500 and the last 500 survive and only the
    // "é" between them is replaced by the omission line.
    const std::string long_text = std::string(1500, 'a') + "é" + std::string(500, 'z');
    EXPECT_EQ(tool_output_excerpt(blocks({long_text})),
              std::string(1500, 'a') + "\n[tool output middle omitted]\n" + std::string(500, 'z'));
}

TEST(TolmReasoning, RequestStateAndAnswers) {
    ralo_ai::model::Model model;
    model.provider = "prov";
    model.id = "mid";
    const std::vector<ThinkingLevel> levels = {ThinkingLevel::Low, ThinkingLevel::High, ThinkingLevel::Max};

    std::vector<AgentMessage> context = {tolm_user("only task")};
    auto request = build_reasoning_request(context, {}, model, levels);
    EXPECT_EQ(request.state["task"], "only task");
    // With a single user message the task and the original task would be the same, so the latter
    // is null.
    EXPECT_TRUE(request.state["originalTask"].is_null());
    EXPECT_EQ(request.state["target"]["name"], "mid");
    EXPECT_EQ(request.questions.at("effort").criteria.size(), 3u);
    // One criterion for each offered level, in byte order: high, low, max, and not in order of
    // strength.
    EXPECT_EQ(request.questions.at("effort").criteria.begin()->first, "high");

    // Seven results whose calls are in the context: the six newest, oldest first.
    context = {tolm_user("first"), tolm_user("second")};
    for (int i = 0; i < 7; ++i) {
        const std::string id = "c" + std::to_string(i);
        context.push_back(tolm_calls({{id, "tool" + std::to_string(i)}}, "step " + std::to_string(i)));
        context.push_back(tolm_result(id, {ContentBlock::text("out")}, i == 6));
    }
    // This result has no call in the context and must be passed over; if it counted, it would be
    // the newest and take the place of tool6 at tools[5].
    context.push_back(tolm_result("elsewhere", {ContentBlock::text("no call")}));
    // The pending message is not yet in the context. It becomes the task, while the prior requests
    // list only the user messages already there.
    request = build_reasoning_request(context, std::vector<AgentMessage>{tolm_user("pending")}, model, levels);
    EXPECT_EQ(request.state["task"], "pending");
    EXPECT_EQ(request.state["originalTask"], "first");
    EXPECT_EQ(request.state["priorUserRequests"], Json::array({"first", "second"}));
    const auto& tools = request.state["tools"];
    ASSERT_EQ(tools.size(), 6u);
    EXPECT_EQ(tools[0]["tool"], "tool1");
    EXPECT_EQ(tools[5]["failed"], true);
    // The input is sent as a string of JSON, not as a nested object.
    EXPECT_EQ(tools[5]["input"], R"({"path":"a.txt"})");
    // Progress keeps the five newest assistant texts, step 2 to step 6, oldest first.
    ASSERT_EQ(request.state["progress"].size(), 5u);
    EXPECT_EQ(request.state["progress"][4]["text"], "step 6");

    // An empty effort leaves that answer out, to test the missing case. The probabilities cover
    // exactly the options of levels and the four generation counts, so a valid choice passes the
    // check on them.
    const auto answer = [](std::string effort, std::string generations) {
        Json a = Json::object();
        if (!effort.empty()) {
            a["effort"] = Json::object({{"type", "choice"}, {"choice", effort}, {"confidence", 0.9},
                                        {"probabilities", {{"low", 0.1}, {"high", 0.8}, {"max", 0.1}}}});
        }
        a["generations"] = Json::object({{"type", "choice"}, {"choice", generations}, {"confidence", 0.9},
                                         {"probabilities", {{"1", 0.25}, {"2", 0.25}, {"5", 0.25}, {"10", 0.25}}}});
        return rj::to_compact(Json::object({{"answers", a}, {"usage", {{"input_tokens", 1}, {"output_tokens", 1}}}}));
    };
    EXPECT_EQ(parse_reasoning_response(answer("high", "10"), levels), std::make_pair(ThinkingLevel(ThinkingLevel::High), std::uint8_t{10}));
    // The choice is compared as text before it becomes a number, so "010" is refused although it
    // would parse to 10.
    EXPECT_EQ(tolm_error_text([&] { parse_reasoning_response(answer("high", "010"), levels); }),
              "Tolm selected invalid generations value '010'; expected one of 1, 2, 5, 10");
    EXPECT_EQ(tolm_error_text([&] { parse_reasoning_response(answer("", "1"), levels); }),
              "Tolm reasoning response is missing effort; expected effort and generations choices");
    const std::vector<ThinkingLevel> off = {ThinkingLevel::Off};
    // The probabilities do not fit the single option "off" either, but the chosen value is checked
    // first and gives the message.
    EXPECT_EQ(tolm_error_text([&] { parse_reasoning_response(answer("low", "1"), off); }),
              "Tolm selected invalid effort value 'low'; expected one of off");
    // Valid JSON of the wrong shape gets the same kind of parse error instead of one about a
    // missing answer.
    EXPECT_EQ(tolm_error_text([&] { parse_reasoning_response("[]", levels); }),
              "parse Tolm reasoning selection response; expected Sorvex Choice JSON");
}

// Both classifiers read the conversation as the model is sent it: a failed
// reply that a retry replaced, or that nothing but its retry will follow, is
// in neither request; one the conversation went on from is in both.
TEST(TolmClassifiers, ReadAFailedReplyAsTheModelIsSentIt) {
    using ralo_ai::types::StopReason;
    // Only the failed reply carries the marker text, so finding it in a request proves that this
    // reply was sent.
    const auto ended = [](StopReason reason, std::vector<std::pair<std::string, std::string>> calls) {
        AgentMessage message = tolm_calls(std::move(calls), "PartialXYZ");
        message.edit_if<AgentMessage::Assistant>()->stop_reason = reason;
        return message;
    };
    struct Case {
        const char* name;
        std::vector<AgentMessage> context;
        // One expectation serves three readers: the conversion for the model and both classifier
        // requests.
        bool sent;
    };
    // An errored reply is left out when a new reply follows it directly or nothing follows at all.
    // A user message after it, or a result of its own call, keeps it in. In the third case the
    // tool result belongs to the retry and so does not save it. An aborted reply stays even when
    // an answer follows directly.
    const std::vector<Case> cases = {
        {"replaced by its retry", {tolm_user("task"), ended(StopReason::Error, {}), tolm_calls({}, "answer")}, false},
        {"its retry not yet made", {tolm_user("task"), ended(StopReason::Error, {})}, false},
        {"replaced by a retry that calls a tool",
         {tolm_user("task"), ended(StopReason::Error, {}), tolm_calls({{"k", "read"}}, "answer"),
          tolm_result("k", {ContentBlock::text("out")})},
         false},
        {"the user's words follow it",
         {tolm_user("task"), ended(StopReason::Error, {}), tolm_user("go on"), tolm_calls({}, "answer")},
         true},
        {"a tool of its own ran",
         {tolm_user("task"), ended(StopReason::Error, {{"k", "read"}}), tolm_result("k", {ContentBlock::text("out")}),
          tolm_calls({}, "answer")},
         true},
        {"aborted, then answered", {tolm_user("task"), ended(StopReason::Aborted, {}), tolm_calls({}, "answer")}, true},
    };
    ralo_ai::model::Model model;
    model.provider = "prov";
    model.id = "mid";
    const std::vector<ThinkingLevel> levels = {ThinkingLevel::Low};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto carries = [](const Json& state) {
            return rj::to_compact(state).find("PartialXYZ") != std::string::npos;
        };
        bool converted = false;
        for (const auto& message : ralo_agent::message::convert_to_llm(c.context)) {
            converted = converted || rj::to_compact(message.to_json()).find("PartialXYZ") != std::string::npos;
        }
        // Checking the conversion itself ties the table to what the model gets, so the two
        // classifier checks below cannot drift away from it together.
        EXPECT_EQ(converted, c.sent);
        EXPECT_EQ(carries(build_reasoning_request(c.context, {}, model, levels).state["progress"]), c.sent);
        EXPECT_EQ(carries(build_request(c.context, collect_interactions(c.context, c.context.size())).state), c.sent);
    }
}

TEST(TolmExchange, PruningAgainstFakeClassifier) {
    FakeClassifier fake;
    // Both probabilities are under 0.5, so the call and its result are dropped and only "goal" and
    // "next" remain. The reply must be queued before the request is made.
    fake.server.enqueue(Reply::json(200, tolm_vantles({{"call_0", 0.2}, {"result_0", 0.1}})));
    const std::vector<AgentMessage> messages = {tolm_user("goal"), tolm_calls({{"a", "read"}}),
                                                tolm_result("a", {ContentBlock::text("body")}), tolm_user("next")};
    const auto out = ralo_runtime::block_on(compact(messages, 3, "sekret", {}));
    EXPECT_EQ(out.dropped, 1u);
    EXPECT_EQ(out.messages.size(), 2u);
    EXPECT_EQ(out.output_tokens, 3u);
    const auto requests = fake.server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/v1/sorvex");
    EXPECT_EQ(requests[0].header("authorization"), "Bearer sekret");
    EXPECT_EQ(requests[0].header("content-type"), "application/json");
    // The body sent must be byte for byte what the separately tested builders give for the same
    // messages and bound.
    EXPECT_EQ(requests[0].body, request_body(build_request(messages, collect_interactions(messages, 3))));

    // Nothing older to ask about: no request.
    EXPECT_EQ(tolm_error_text([&] { ralo_runtime::block_on(compact(messages, 2, "sekret", {})); }),
              "Tolm found no older tool interactions to compact");
    // Still the one request from before: the check for older interactions comes ahead of any
    // sending.
    EXPECT_EQ(fake.server.requests().size(), 1u);
}

TEST(TolmExchange, FailuresCarryTheOperationsTexts) {
    FakeClassifier fake;
    const std::string key = "sekret-key-value";
    struct Case {
        const char* name;
        Reply reply;
        // The wording belongs to the operation, so the same exchange reports a failure in pruning
        // or reasoning terms.
        const ExchangeTexts* texts;
        std::string expected;
    };
    // The server's text is trimmed before it is quoted, and an empty one leaves nothing after the
    // colon. The truncated reply promises 50 bytes and closes after one, so it fails while reading
    // the body, past a good status.
    const std::vector<Case> cases = {
        {"pruning 500", Reply::text(500, "  busy \n"), &kPruningTexts, "Tolm request failed with 500 Internal Server Error: busy"},
        {"reasoning 401", Reply::text(401, ""), &kReasoningTexts,
         "Tolm reasoning selection failed with 401 Unauthorized: ; retry with valid Corvalis credentials or set "
         "Dynamic reasoning to fixed"},
        {"truncated body", Reply(200).header("content-length", "50").chunk("{").close(), &kReasoningTexts,
         "read Tolm reasoning selection response"},
        {"a refusal repeating the key", Reply::text(403, "bad key sekret-key-value"), &kPruningTexts,
         "Tolm request failed with 403 Forbidden: bad key [redacted]"},
    };
    for (const auto& c : cases) {
        fake.server.enqueue(c.reply);
        std::string chain;
        try {
            ralo_runtime::block_on(exchange("{}", key, {}, *c.texts));
            chain = "no error";
        } catch (const ralo_runtime::Error& e) {
            EXPECT_EQ(std::string(e.what()), c.expected) << c.name;
            // The key is looked for in the whole chain, since a cause below the top message could
            // repeat it too.
            chain = e.chain();
        }
        EXPECT_EQ(chain.find(key), std::string::npos) << c.name;
    }
    EXPECT_EQ(fake.server.requests().size(), cases.size());  // never retried
}

TEST(TolmExchange, CancelDuringBodyAndTimeLimit) {
    FakeClassifier fake;
    // The status is fine but the body stalls; the token wins. The cancel
    // comes once the server holds the body and the client has taken all it
    // sent (the head and a first chunk) off its socket: the call is past
    // the head, waiting for more body.
    fake.server.enqueue(Reply(200).chunked().chunk("{").stall());
    ralo_runtime::CancellationToken token;
    // The cancel needs its own thread, because block_on holds this one until the exchange ends.
    std::thread canceller([&] {
        fake.server.wait_until(
            [&] { return fake.server.stalls_reached() == 1 && fake.server.unread_by_local_clients() == 0; });
        token.cancel();
    });
    EXPECT_EQ(tolm_error_text([&] { ralo_runtime::block_on(exchange("{}", "k", token, kPruningTexts)); }),
              "Tolm compaction cancelled");
    // Joined before the token and the server, both captured by reference, go out of scope;
    // destroying a thread that is still joinable would end the program.
    canceller.join();
    // The abandoned response's connection is closed, which ends its stall.
    EXPECT_TRUE(fake.server.wait_until([&] { return fake.server.connections_closed_by_peer() >= 1; }));

    // No head within the reasoning limit of two seconds.
    fake.server.enqueue(Reply(200).stall_before_head());
    // With no response head the failure counts as one of sending, not of reading the body, and
    // carries the reasoning operation's text.
    EXPECT_EQ(tolm_error_text([&] { ralo_runtime::block_on(exchange("{}", "k", {}, kReasoningTexts)); }),
              "send Tolm reasoning selection request");
    fake.server.release();
}

}  // namespace ralo_coding::tolm_testing
