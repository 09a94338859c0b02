/*
 * These tests pin down what `Script::parse` accepts and what it works out about a script. A parse
 * gives either a `Diagnostic`, checked down to its message, help and position, or a shared
 * `Script` whose metadata, phases, syntax tree, name table and agent count the tests read. Scripts
 * expected to parse go through one helper that reports the diagnostic when they do not. Many of
 * those sources start with the same `meta` statement, so the statement under test comes after it
 * in the body.
 */
#include "ralo_workflow/script.hpp"

#include "ralo_runtime/json/write.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

namespace script_test {
namespace {

using namespace ralo_workflow::script;
using ralo_workflow::diagnostic::Diagnostic;

// Ends in a newline so that a test can append its own code directly. It fills statement 0 of the
// body, which is why later tests look at statements 1 and 2.
constexpr std::string_view meta_line = "export const meta = { name: 'n', description: 'd' }\n";

// Records a failure without ending the test and returns null when the parse is refused, so callers
// must assert on the pointer before using it. Pass `max_bytes` for a script longer than the
// default limit.
std::shared_ptr<const Script> parse_ok(const std::string& source, std::size_t max_bytes = max_script_bytes) {
    auto result = Script::parse(source, max_bytes);
    if (auto* d = std::get_if<Diagnostic>(&result)) {
        ADD_FAILURE() << source << "\nfailed: " << d->message;
        return nullptr;
    }
    return std::get<std::shared_ptr<const Script>>(std::move(result));
}

// A null `help` means the diagnostic must carry no help at all. Lines and columns count from 1.
struct ErrorCase {
    std::string_view source;
    const char* message;
    const char* help;
    std::uint32_t line, column;
};

constexpr const char* literal_help = "remove any variable, function call, or expression from the `meta` block";
constexpr const char* name_help = "the name becomes the slash command when the workflow is saved";
constexpr const char* no_meta_help = "start the script with `export const meta = { name: '...', description: '...' }`";

// Faults inside `meta` are placed at the object's opening brace, not at the offending field:
// `export const meta = ` is 20 characters, hence column 21. A missing block is reported at 1:1
// even after blank lines, and an unexpected end just past the last character (11 characters,
// column 12). A name of `5` is a literal, so it gets the name message and not the literal one,
// while `-1` does not count as a literal. A description of U+3000 counts as blank, so blankness
// goes beyond ASCII spaces.
constexpr ErrorCase error_cases[] = {
    {"", "this script has no `meta` block", no_meta_help, 1, 1},
    {"\n\n  const x = 1", "this script has no `meta` block", no_meta_help, 1, 1},
    {"export const meta = { name: 'a' + 'b', description: 'd' }", "`meta` may contain only literal values", literal_help, 1, 21},
    {"export const meta = { name: `x`, description: 'd' }", "`meta` may contain only literal values", literal_help, 1, 21},
    {"export const meta = { name: someVar, description: 'd' }", "`meta` may contain only literal values", literal_help, 1, 21},
    {"export const meta = { name: 'n', description: 'd', retries: -1 }", "`meta` may contain only literal values", literal_help, 1, 21},
    {"export const meta = { name: '  ', description: 'd' }", "`meta` needs a non-empty `name` string", name_help, 1, 21},
    {"export const meta = { name: 5, description: 'd' }", "`meta` needs a non-empty `name` string", name_help, 1, 21},
    {"export const meta = { description: 'd' }", "`meta` needs a non-empty `name` string", name_help, 1, 21},
    {"export const meta = { name: 'n', description: '\u3000' }", "`meta` needs a non-empty `description` string",
     "one sentence saying what the workflow does", 1, 21},
    {"export const meta = { name: 'n', description: 'd' }\nvar x = 1", "`var` is not supported",
     "declare values with `const`, or `let` when they change", 2, 1},
    {"const x = (", "expected a value, found the end of the script", nullptr, 1, 12},
};

TEST(WorkflowScript, RefusedScripts) {
    for (const auto& c : error_cases) {
        const auto result = Script::parse(c.source);
        const auto* d = std::get_if<Diagnostic>(&result);
        // `d` is dereferenced below, so a script that parses after all has to end the test here.
        ASSERT_NE(d, nullptr) << c.source;
        EXPECT_EQ(d->message, c.message) << c.source;
        EXPECT_EQ(d->help, c.help ? std::optional<std::string>(c.help) : std::nullopt) << c.source;
        EXPECT_EQ(std::pair(d->line, d->column), std::pair(c.line, c.column)) << c.source;
    }
}

TEST(WorkflowScript, TextOverTheSizeLimitIsRefusedUnread) {
    const std::string script = std::string(meta_line) + "const x = 1";
    // A script of exactly the limit is accepted; the bound is inclusive.
    EXPECT_TRUE(parse_ok(script, script.size()));
    // One byte over the limit is refused before it is read, so what follows
    // the limit (here an unterminated string) is never looked at.
    const auto over = Script::parse(script + "'", script.size());
    const auto* d = std::get_if<Diagnostic>(&over);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->message, fmt::format("this script is {} bytes long, more than the limit of {} bytes",
                                      script.size() + 1, script.size()));
    EXPECT_EQ(d->help, "pass large data in through `args` or let an agent read it from files, and split long work "
                       "into several workflows");
    // The size refusal points at the start of the script, not at the byte that crossed the limit.
    EXPECT_EQ(std::pair(d->line, d->column), std::pair(1u, 1u));

    // A chain of 2^18 links (512 KiB) took over 80 MiB to parse; at the
    // default limit it is refused outright.
    std::string chain = std::string(meta_line) + "x = a";
    for (int i = 0; i < (1 << 18); ++i) chain += ".b";
    const auto refused = Script::parse(chain);
    ASSERT_TRUE(std::holds_alternative<Diagnostic>(refused));
    // The prefix is enough to tell a size refusal from a syntax error, without fixing the default
    // limit in this test.
    EXPECT_TRUE(std::get<Diagnostic>(refused).message.starts_with("this script is ")) << std::get<Diagnostic>(refused).message;
}

TEST(WorkflowScript, MetaAndPlanPhases) {
    // `meta` is found even inside an `if` block after another statement. Its name and description
    // are trimmed, but phase titles are kept as written, so ' D ' keeps its spaces. Both `{ title:
    // 'A' }` and a bare 'B' name a phase; the empty title, the 7 and the object without a title
    // are skipped.
    const auto s = parse_ok(
        "const x = 1\n"
        "if (x) { export const meta = { name: ' audit ', description: '\\tcheck\\n', extra: [null, true, 1.5],\n"
        "  phases: [{ title: 'A' }, 'B', { title: '' }, 7, { label: 'C' }, { title: ' D ' }] } }\n"
        "phase('B'); phase('C'); phase(x); phase(`E`); phase('C'); phase(' D ')\n");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->meta.name, "audit");
    EXPECT_EQ(s->meta.description, "check");
    EXPECT_EQ(s->meta.phases, (std::vector<std::string>{"A", "B", " D "}));
    // The plan starts with the phases from `meta` and then adds titles from `phase` calls in order
    // of first use. Only C is new here: B and ' D ' are already listed, the second C is a repeat,
    // and neither a variable nor a template string supplies a title.
    EXPECT_EQ(s->plan_phases, (std::vector<std::string>{"A", "B", " D ", "C"}));
    // The declaration, the `if` and six `phase` calls make eight; statements nested in the `if`
    // are not counted.
    EXPECT_EQ(s->body.length, 8u);

    // Many distinct titles, each called twice: the list grows while the
    // titles already in it are looked up.
    std::string many(meta_line);
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < 100; ++i) many += "phase('p" + std::to_string(i) + "')\n";
    }
    const auto grown = parse_ok(many);
    ASSERT_TRUE(grown);
    // The second round repeats all 100 titles and must add none of them.
    ASSERT_EQ(grown->plan_phases.size(), 100u);
    EXPECT_EQ(grown->plan_phases[99], "p99");

    // A `phases` value that is not an array is ignored rather than refused.
    const auto no_phases = parse_ok("export const meta = { name: 'n', description: 'd', phases: 'A' }");
    ASSERT_TRUE(no_phases);
    EXPECT_TRUE(no_phases->plan_phases.empty());
}

TEST(WorkflowScript, LiteralValues) {
    const auto s = parse_ok(std::string(meta_line) +
                            "const v = { a: 1, b: [null, 'x', false], a: 2, c: {}, d: 1e400 }\n"
                            "const w = [-1]\n");
    ASSERT_TRUE(s);
    const auto& ast = s->ast;
    const auto& decl = ast.stmts[ast.stmts_of(s->body)[1]];
    const auto v = literal_value(ast, s->interner, decl.a);
    ASSERT_TRUE(v);
    // The repeated key `a` keeps its first position but takes its last value, 2. The number 1e400
    // is too large for a double and comes out as null.
    EXPECT_EQ(ralo_runtime::json::to_compact(*v), R"({"a":2,"b":[null,"x",false],"c":{},"d":null})");
    const auto& w = ast.stmts[ast.stmts_of(s->body)[2]];
    // One part that is not a literal, here `-1`, leaves the whole array without a value.
    EXPECT_FALSE(literal_value(ast, s->interner, w.a));
}

TEST(WorkflowScript, GlobalNames) {
    const auto s = parse_ok(std::string(meta_line) + "const n = Math.max(parseInt('1'), mine)");
    ASSERT_TRUE(s);
    // `globals` runs parallel to the interner: the index of a name is also the index of its entry.
    ASSERT_EQ(s->globals.size(), s->interner.size());
    const auto global_of = [&](std::string_view name) {
        for (std::uint32_t i = 0; i < s->interner.size(); ++i) {
            if (s->interner.name(i) == name) return s->globals[i];
        }
        return std::optional<GlobalName>();
    };
    EXPECT_EQ(global_of("Math"), GlobalName::Math);
    EXPECT_EQ(global_of("parseInt"), GlobalName::ParseInt);
    EXPECT_EQ(global_of("mine"), std::nullopt);
    // `max` is only a property name after a dot, so it is not a global even though `Math` is.
    EXPECT_EQ(global_of("max"), std::nullopt);
    EXPECT_EQ(global_of("meta"), std::nullopt);
}

TEST(WorkflowScript, StaticAgentCount) {
    struct CountCase {
        std::string_view body;
        std::optional<std::uint32_t> count;
    };
    // The count is of call sites, not of calls made in one run, so both branches of an `if` or
    // `?:` add to it. There is no count when a call sits in a loop body or in a callback run once
    // per item. The list of a `for` loop is evaluated once, so a call there counts as 1. Matching
    // goes by the name `agent` at the call: an alias adds nothing, and a local function named
    // `agent` still counts.
    static const CountCase cases[] = {
        {"log('no agents')", 0},
        {"agent('a'); if (x) { agent('b') } else { agent('c') }", 3},
        {"parallel([() => agent('a'), () => agent('b')])", 2},
        {"parallel([() => { const r = agent('a'); return agent(r) }, agent('c')])", 3},
        {"const r = `${agent('a')}`; const o = { k: [agent('b')] }; r ? agent('c') : agent('d')", 4},
        {"for (const f of files) { agent(f) }", std::nullopt},
        {"while (x) { if (y) { z = agent(f) } }", std::nullopt},
        {"for (const f of agent('list')) { log(f) }", 1},
        {"pipeline(items, x => agent(x))", std::nullopt},
        {"items.map(x => agent(x))", std::nullopt},
        {"const f = x => x + 1; agent(f(1))", 1},
        {"const a = agent; a('x')", 0},
        {"const agent = x => x; agent('x')", 1},
        {"parallel(list, () => agent('x'))", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto s = parse_ok(std::string(meta_line) + std::string(c.body));
        ASSERT_TRUE(s);
        EXPECT_EQ(s->agent_count, c.count) << c.body;
    }
}

TEST(WorkflowScript, DeepFlatChainsNeedNoStack) {
    // Left-leaning chains are as deep as they are long; the checks walk them
    // without recursion.
    std::string body = std::string(meta_line) + "const x = agent('a')";
    for (int i = 0; i < 200000; ++i) body += "+a";
    body += "\nlog(y";
    for (int i = 0; i < 100000; ++i) body += ".b";
    body += ")";
    // The body is some 600,000 bytes, more than the default limit lets through, so the limit is
    // set to its own length.
    const auto s = parse_ok(body, body.size());
    ASSERT_TRUE(s);
    EXPECT_EQ(s->agent_count, 1u);
    // The only agent call is the leftmost operand, so the search has to go down through all
    // 200,000 additions to find it.
    EXPECT_TRUE(s->expr_contains_agent_call(s->ast.stmts[s->ast.stmts_of(s->body)[1]].a));
}

}  // namespace
}  // namespace script_test
