/*
 * Runs source text through the lexer and the parser and compares the resulting syntax tree, or the
 * first diagnostic, with what is expected. Nearly all tests go through parse_statements, which
 * gives a string for accepted input and a Diagnostic for refused input, whichever of the two
 * stages refused it. Tables cover tree shapes, error positions and help texts. The last test
 * covers the limits on nesting and on chain length, with inputs large enough to exhaust the stack
 * of a parser that recursed without a bound.
 */
#include "ralo_workflow/parser.hpp"

#include "wf_front_end_print.hpp"

#include <gtest/gtest.h>

#include <string>

namespace parser_test {
namespace {

using namespace ralo_workflow;
using diagnostic::Diagnostic;

// Parses every statement of `source` (no script-level checks) and gives the
// statements in their compact form, or the first diagnostic.
std::variant<std::string, Diagnostic> parse_statements(std::string_view source, bool print = true) {
    // Lexer, parser and printer share this interner, so a symbol stands for the same name in all
    // three.
    lexer::Interner in;
    auto lexed = lexer::lex(source, in);
    // The diagnostic is copied out, because the variant it points into ends with this call.
    if (auto* d = std::get_if<Diagnostic>(&lexed)) return *d;
    const auto tokens = std::get<std::vector<lexer::Token>>(std::move(lexed));
    // If the source already contains `meta`, intern returns the number its tokens carry, and
    // otherwise it adds the name. The parser gets a valid symbol either way.
    parser::Parser p(tokens, in, in.intern("meta"));
    // The parser throws its diagnostics, while the lexer returns them. Catching here gives callers
    // one variant for both, and statements read before the error are dropped.
    try {
        std::vector<ast::StmtId> ids;
        while (!p.at_end()) ids.push_back(p.statement());
        // With print off, success is an empty string, which is enough for tests that only ask
        // whether the input is accepted.
        return print ? wf_front_end_print::stmts_text(p.tree(), in, ids) : std::string();
    } catch (diagnostic::DiagnosticError& e) {
        return e.diagnostic;
    }
}

// Trees are written with the operator first, so `a - b - c` becomes `(- (- a b) c)`. Several
// statements stand side by side with a space between them.
struct TreeCase {
    std::string_view source;
    const char* tree;
};

constexpr TreeCase tree_cases[] = {
    {"a || b ?? c", "(?? (|| a b) c)"},
    {"a - b - c", "(- (- a b) c)"},
    {"a ? b : c ? d : e", "(? a b (? c d e))"},
    {"-a * b", "(* (neg a) b)"},
    {"!a === b", "(=== (! a) b)"},
    {"await f(x).y", "(await (. (call f x) y))"},
    {"a && b || c && d", "(|| (&& a b) (&& c d))"},
    {"a < b === c + d * e % f", "(=== (< a b) (+ c (% (* d e) f)))"},
    {"new Date()", "(new (call Date))"},
    {"!-!x", "(! (neg (! x)))"},
    {"f\n(x)", "f x"},
    {"f(\nx)", "(call f x)"},
    {"a\n.b", "(. a b)"},
    {"a\n[0]", "a [ 0]"},
    {"(f)(x)", "(call f x)"},
    {"x => ({a: 1})", "(fn (x) { a:1})"},
    {"x => { return x }", "(fn (x) {(return x)})"},
    {"(a, b) => a", "(fn (a b) a)"},
    {"() => 1", "(fn () 1)"},
    {"(a,) => a", "(fn (a) a)"},
    {"[1, 2,]", "[ 1 2]"},
    {"({a: 1,})", "{ a:1}"},
    {"({ a })", "{ a:a}"},
    {"({ 'a': 1, if: 2, a: 3, var: 4 })", "{ a:1 if:2 a:3 var:4}"},
    {"obj.if; obj.new; obj.delete", "(. obj if) (. obj new) (. obj delete)"},
    {"`a${b}c${d}`", "(tpl 'a' b 'c' d)"},
    {"``", "(tpl)"},
    {"const a = 1 const b = 2", "(let a 1) (let b 2)"},
    {"let x = [];;", "(let x []) null"},
    {"x = 1; a.b = 2; a[0] = 3", "(= x 1) (= (. a b) 2) (= ([] a 0) 3)"},
    {"if (a) b; else if (c) { d } else e", "(if a {b} {(if c {d} {e})})"},
    {"if (a) { }", "(if a {} {})"},
    {"for (const x of xs) { log(x) }", "(for x xs {(call log x)})"},
    {"for (let x of f()) break", "(for x (call f) {(break)})"},
    {"while (n < 3) { n = n + 1; continue }", "(while (< n 3) {(= n (+ n 1)) (continue)})"},
    {"() => { return\n1 }", "(fn () {(return) 1})"},
    {"() => { return; }", "(fn () {(return)})"},
    {"return 1 + 2", "(return (+ 1 2))"},
    {"export const meta = { name: 'n' }", "(let meta { name:'n'})"},
    {"a.b(c)[d].e", "(. ([] (call (. a b) c) d) e)"},
    {"f(a, b,)", "(call f a b)"},
};

TEST(WorkflowParser, Trees) {
    for (const auto& c : tree_cases) {
        const auto result = parse_statements(c.source);
        // A refused source is reported with its message, and the loop goes on, so one bad row does
        // not hide the rest.
        if (const auto* d = std::get_if<Diagnostic>(&result)) {
            ADD_FAILURE() << c.source << ": " << d->message;
            continue;
        }
        EXPECT_EQ(std::get<std::string>(result), c.tree) << c.source;
    }
}

// Lines and columns count from 1. A null help means the diagnostic must carry none.
struct ErrorCase {
    std::string_view source;
    const char* message;
    const char* help;
    std::uint32_t line, column;
};

// Shared by the three rows with a refused loop header, which must all give the same advice.
constexpr const char* for_help =
    "counted loops are not available. To run one agent per item, use `pipeline(list, item => agent(...))`";

// Many positions are those of the token where parsing stopped, not of the construct at fault. `f()
// = 1` is reported at the 1, column 7, after the `=` has been read, and a wrong `meta` value is
// reported after the value. `(a, b)` alone is a group that fails at the comma, but `(a, 1) => a`
// fails as a parameter list, so the arrow behind the brackets decides how they are read. A
// statement that starts with `{` is read as an object literal, which is why `const` inside it is
// refused as a field name.
constexpr ErrorCase error_cases[] = {
    {"x => {a: 1}", "expected a value, found `:`", nullptr, 1, 8},
    {"if (x)", "expected a value, found the end of the script", nullptr, 1, 7},
    {"x += 1", "expected a value, found `=`", nullptr, 1, 4},
    {"a = b = 1", "expected a value, found `=`", nullptr, 1, 7},
    {"f() = 1", "only a name, a field, or an index can be assigned", nullptr, 1, 7},
    {"(a, b)", "expected `)` to close a group, found `,`", nullptr, 1, 3},
    {"({ [k]: 1 })", "computed object keys are not supported", "write the key directly, for example `{ label: value }`", 1, 4},
    {"({ 1: 2 })", "expected a field name, found the number `1`", nullptr, 1, 4},
    {"{ const x = 1 }", "expected a field name, found a keyword", nullptr, 1, 3},
    {"const if = 1", "expected a variable name, found a keyword", nullptr, 1, 7},
    {"const class = 1", "`class` is a reserved word and cannot be used as a variable name", nullptr, 1, 7},
    {"(a, 1) => a", "expected a parameter name, found the number `1`", nullptr, 1, 5},
    {"for (let i = 0; i < 3; i++) {}", "only `for (const item of list)` is supported", for_help, 1, 12},
    {"for (x of list) {}", "only `for (const item of list)` is supported", for_help, 1, 6},
    {"for (const k in obj) {}", "only `for (const item of list)` is supported", for_help, 1, 14},
    {"if (a) {\n  b", "expected `}` to close a block, found the end of the script", nullptr, 2, 4},
    {"`${a b}`", "expected an operator to close `${`, found a name", nullptr, 1, 6},
    {"x.1", "expected a field name after `.`, found the number `1`", nullptr, 1, 3},
    {"+x", "a leading `+` is not supported", "use `Number(value)` to convert a string to a number", 1, 1},
    {"++x", "`++` is not supported", "use `count = count + 1`, or walk a list with `for (const item of list)`", 1, 1},
    {"x--", "`--` is not supported", "use `count = count - 1`, or walk a list with `for (const item of list)`", 1, 2},
    {"[1,,2]", "expected a value, found `,`", nullptr, 1, 4},
    {"a ? b", "expected `:` in a `? :` expression, found the end of the script", nullptr, 1, 6},
    {"f(a b)", "expected `)` to close a call, found a name", nullptr, 1, 5},
    {"a[1", "expected `]` to close an index, found the end of the script", nullptr, 1, 4},
    {"[1 2]", "expected `]` to close an array, found the number `2`", nullptr, 1, 4},
    {"({a: 1 b: 2})", "expected `}` to close an object, found a name", nullptr, 1, 8},
    {"while x", "expected `(` after `while`, found a name", nullptr, 1, 7},
    {"const x 1", "expected `=` after a variable name, found the number `1`", nullptr, 1, 9},
    {"(a b) => 1", "expected `)` to close a parameter list, found a name", nullptr, 1, 4},
    {"var x = 1", "`var` is not supported", "declare values with `const`, or `let` when they change", 1, 1},
    {"x = typeof y", "`typeof` is not supported",
     "test the shape directly, for example `Array.isArray(value)` or `value === null`", 1, 5},
    {"yield x", "`yield` is not supported", "this keyword is not part of the workflow script subset", 1, 1},
    {"export let meta = {}", "only `export const meta = { ... }` may be exported",
     "declare everything else with `const` and no `export`", 1, 8},
    {"export const info = {}", "only `meta` may be exported", "a script exports one metadata object and nothing else", 1, 19},
    {"export const meta = 'x'", "`meta` must be an object literal",
     "write `export const meta = { name: '...', description: '...' }`", 1, 24},
    {"export const meta = {}\nexport const meta = {};", "`meta` is declared more than once", nullptr, 2, 23},
};

TEST(WorkflowParser, ErrorsWithPositionsAndHelp) {
    for (const auto& c : error_cases) {
        const auto result = parse_statements(c.source);
        const auto* d = std::get_if<Diagnostic>(&result);
        // Here the source was accepted by mistake, so the failure shows the tree it produced.
        if (d == nullptr) {
            ADD_FAILURE() << c.source << " parsed as " << std::get<std::string>(result);
            continue;
        }
        EXPECT_EQ(d->message, c.message) << c.source;
        // Both sides are optionals, so a missing help and an empty help text count as different.
        EXPECT_EQ(d->help, c.help ? std::optional<std::string>(c.help) : std::nullopt) << c.source;
        EXPECT_EQ(std::pair(d->line, d->column), std::pair(c.line, c.column)) << c.source;
    }
}

TEST(WorkflowParser, ReservedWordHelpTexts) {
    struct Help {
        std::string_view word;
        const char* help;
    };
    // `goto` stands for words without advice of their own and gets the general text, the same one
    // that `yield` gets in the error table.
    static constexpr Help helps[] = {
        {"class", "workflow scripts hold data in objects and arrays only"},
        {"function", "use an arrow function, for example `file => agent(...)`"},
        {"throw", "an agent that fails returns null. Test for it, for example `results.filter(Boolean)`"},
        {"case", "use `if` and `else if`"},
        {"do", "use `while (condition) { ... }`"},
        {"require", "a workflow script loads no modules. Put work that needs a library into an agent's task"},
        {"in", "use `Object.keys(value).includes(name)`"},
        {"delete", "build a new object with the fields you want"},
        {"async", "the whole script is already asynchronous. Use `await` directly"},
        {"undefined", "use `null`, which is the only empty value in a workflow script"},
        {"goto", "this keyword is not part of the workflow script subset"},
    };
    for (const auto& h : helps) {
        // Calling the function directly tests the texts without building a script for each word.
        // The position 3, 4 is arbitrary and must come back unchanged.
        const Diagnostic d = parser::unsupported_keyword(3, 4, h.word);
        EXPECT_EQ(d.message, "`" + std::string(h.word) + "` is not supported");
        // An optional without a value never equals a text, so a missing help fails here as well.
        EXPECT_EQ(d.help, h.help) << h.word;
        EXPECT_EQ(std::pair(d.line, d.column), std::pair(3u, 4u));
    }
}

TEST(WorkflowParser, NestingLimit) {
    // For n = 2 this gives `x = ((1))`. Eight brackets are the most that pass in this position,
    // and the ninth is refused.
    const auto parens = [](int n) { return "x = " + std::string(n, '(') + "1" + std::string(n, ')'); };
    EXPECT_TRUE(std::holds_alternative<std::string>(parse_statements(parens(8))));
    const auto deep = parse_statements(parens(9));
    ASSERT_TRUE(std::holds_alternative<Diagnostic>(deep));
    EXPECT_EQ(std::get<Diagnostic>(deep).message, "this script nests too deeply");
    EXPECT_EQ(std::get<Diagnostic>(deep).help, "split the work into separate statements or separate phases");

    // Deep input of every shape ends in a diagnostic or a tree, never in a
    // stack overflow: nested blocks, arrays, calls, templates, arrows and
    // long prefix runs; long flat chains stay accepted.
    const std::string huge_inputs[] = {
        std::string(100000, '('),
        std::string(100000, '['),
        "if (a) " + std::string(100000, '{'),
        "x = f" + std::string(50000, '(') ,
        std::string(100000, '!') + "x",
        [] { std::string s; for (int i = 0; i < 20000; ++i) s += "a => "; return s + "1"; }(),
        [] { std::string s; for (int i = 0; i < 15; ++i) s += "`${"; return s + std::string(50000, '(') ; }(),
    };
    for (const auto& input : huge_inputs) {
        const auto r = parse_statements(input);
        // Any diagnostic will do here, as the message is not compared. The source is cut to 40
        // characters to keep a failure readable.
        ASSERT_TRUE(std::holds_alternative<Diagnostic>(r)) << input.substr(0, 40);
    }
    // Each added operand has three links of its own, `.b`, `[c]` and `(d)`, and the sum grows by
    // one `+` each time. Repeating this 20000 times must still be accepted.
    std::string chain = "x = a";
    for (int i = 0; i < 20000; ++i) chain += " + a.b[c](d)";
    // Only acceptance matters for this input, so no tree is printed.
    EXPECT_TRUE(std::holds_alternative<std::string>(parse_statements(chain, false)));

    // A chain is as deep as it is long; past the chain limit it is refused
    // like deep nesting, whatever links it is made of.
    const auto repeated = [](std::string_view head, std::string_view link, std::uint32_t n) {
        std::string s(head);
        for (std::uint32_t i = 0; i < n; ++i) s += link;
        return s;
    };
    // Exactly max_chain links are still accepted. Together with the loop below, which adds one
    // more, this pins the limit from both sides, so a change to max_chain needs no change here.
    EXPECT_TRUE(std::holds_alternative<std::string>(parse_statements(repeated("x = a", "()", parser::max_chain), false)));
    // An operator, a call and an index each build a tree that leans left: `a + 1 + 1` is `(+ (+ a
    // 1) 1)`, one level deeper for each link. All three must therefore stop at the same count.
    for (const std::string_view link : {" + 1", "()", "[0]"}) {
        const auto refused = parse_statements(repeated("x = a", link, parser::max_chain + 1), false);
        ASSERT_TRUE(std::holds_alternative<Diagnostic>(refused)) << link;
        EXPECT_EQ(std::get<Diagnostic>(refused).message, "this script nests too deeply") << link;
    }
}

}  // namespace
}  // namespace parser_test
