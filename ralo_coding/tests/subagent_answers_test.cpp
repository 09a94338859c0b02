/*
 * Builds JSON records of completed subagents with generated answers, passes them to answers_result
 * and reads the returned text block back as JSON. A table gives the answer sizes and whether the
 * input is a single record, an object with an agents array or a bare array. An answer must come
 * back either unchanged or as its own tail followed by a notice, and the file named there must
 * hold the whole text. The shown parts of one result are also added up, because the size limit
 * covers them together.
 */
#include "ralo_coding/subagents/tools.hpp"

#include "ralo_runtime/json/parse.hpp"
#include "ralo_runtime/runtime.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

namespace subagent_answers_test {
namespace {

namespace json = ralo_runtime::json;
using ralo_coding::subagents::tools::answers_result;

// `bytes` bytes of numbered lines of `width` bytes.
std::string answer_text(std::size_t bytes, std::size_t width) {
    // A line takes width + 1 bytes with its newline, and the final resize makes the total exact:
    // 2'000 bytes at width 100 are 19 full lines (1'919 bytes) and 81 bytes of a twentieth. A
    // width above the total gives one unbroken line.
    std::string out;
    for (std::size_t n = 0; out.size() < bytes; ++n) {
        std::string line = fmt::format("{:06} ", n);
        line.resize(width, static_cast<char>('a' + n % 26));
        out += line + "\n";
    }
    out.resize(bytes);
    return out;
}

json::Value record(std::string task, std::optional<std::string> answer) {
    json::Value out = json::Value::object();
    out["id"] = task + "-id";
    out["taskName"] = task;
    out["canonicalPath"] = "/root/" + task;
    out["status"] = "completed";
    // Without an answer the member is absent, not null or empty.
    if (answer) out["result"] = *answer;
    return out;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Answer sizes (bytes, line width) of the children in one result, and the
// form that holds them.
struct Case {
    const char* name;
    const char* form;  // "one", "wait" or "list"
    std::size_t sizes[3];
    std::size_t width;
    std::size_t cut;  // answers cut
};

constexpr Case kCases[] = {
    {"one short answer stays whole", "one", {2'000, 0, 0}, 100, 0},
    {"one long answer keeps the output limit", "one", {200'000, 0, 0}, 150, 1},
    {"one answer of many short lines keeps the line limit", "wait", {60'000, 0, 0}, 20, 1},
    {"one answer of one long line keeps its end", "wait", {300'000, 0, 0}, 400'000, 1},
    {"long answers share the limit, a short one stays whole", "list", {300'000, 1'000, 120'000}, 150, 2},
    {"answers that fit together stay whole", "list", {20'000, 20'000, 10'000}, 150, 0},
};

TEST(SubagentAnswers, ShownAsTheBashToolShowsItsOutput) {
    // Group 3 is the path of the full output; groups 1 and 2 only hold the range wording, so
    // adding a group before the path shifts the index used below.
    const std::regex notice(R"(\n\n\[Showing (lines \d+-\d+ of \d+( \([0-9.]+KB limit\))?|last [0-9.]+KB of line \d+ \(line is [0-9.]+KB\))\. Full output: ([^\]]+)\]$)");
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> answers;
        json::Value records = json::Value::array();
        for (std::size_t i = 0; i < 3 && c.sizes[i] > 0; ++i) {
            answers.push_back(answer_text(c.sizes[i], c.width));
            records.push_back(record(fmt::format("c{}", i), answers.back()));
        }
        // A child with no answer rides along in the array forms. It comes last, so answers[i] and
        // list[i] keep the same index.
        records.push_back(record("none", std::nullopt));
        json::Value value;
        if (std::string_view(c.form) == "one") {
            value = records[0];
        } else if (std::string_view(c.form) == "wait") {
            value = json::Value::object();
            value["timedOut"] = false;
            value["agents"] = records;
        } else {
            value = records;
        }
        const auto result = ralo_runtime::block_on(answers_result(value));
        ASSERT_EQ(result.content.size(), 1u);
        const json::Value shown = json::parse(result.content[0].get_if<ralo_ai::types::ContentBlock::Text>()->text);
        const json::Value& list = std::string_view(c.form) == "one" ? shown : c.form[0] == 'w' ? shown["agents"] : shown;
        // Counts answer text only; the notices are left out of the sum held against the limit.
        std::size_t total = 0;
        std::size_t cut = 0;
        for (std::size_t i = 0; i < answers.size(); ++i) {
            const auto& got = (std::string_view(c.form) == "one" ? list : list[i])["result"].get_ref<const std::string&>();
            std::smatch m;
            if (got == answers[i]) {
                total += got.size();
                continue;
            }
            ++cut;
            ASSERT_TRUE(std::regex_search(got, m, notice)) << got.substr(got.size() - std::min<std::size_t>(got.size(), 300));
            const std::string kept = got.substr(0, static_cast<std::size_t>(m.position(0)));
            total += kept.size();
            // What is shown is the answer's end; the whole is in the file.
            EXPECT_TRUE(answers[i].ends_with(kept));
            EXPECT_EQ(read_file(m[3].str()), answers[i]);
        }
        // Together within one output's limits.
        EXPECT_LE(total, 51'200u);
        EXPECT_EQ(cut, c.cut);
        // Details stay null when nothing was cut, and otherwise hold one results entry for each
        // cut answer.
        EXPECT_EQ(cut, result.details.is_null() ? 0u : result.details["results"].size());
    }
}

}  // namespace
}  // namespace subagent_answers_test
