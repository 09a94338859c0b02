/*
 * Feeds source text to the lexer and compares the tokens, positions, symbol numbers and
 * diagnostics that come out. The result of lex is either a token vector or a Diagnostic, so tests
 * of valid input go through lex_ok, which turns a diagnostic into a test failure, while tests of
 * bad input look into the variant themselves. Two tables hold most of the cases, and one looping
 * test walks each of them. The interner passed to lex must stay alive while the tokens are
 * printed, because it holds the names behind their symbols.
 */
#include "ralo_workflow/lexer.hpp"

#include "wf_front_end_print.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace lexer_test {
namespace {

using namespace ralo_workflow::lexer;
using ralo_workflow::diagnostic::Diagnostic;

// A diagnostic is recorded as a non-fatal failure and an empty vector comes back, so the calling
// test goes on. Valid input yields at least the end token, even for an empty source, which is why
// callers assert the size before they index.
std::vector<Token> lex_ok(std::string_view source, Interner& in) {
    auto result = lex(source, in);
    if (auto* d = std::get_if<Diagnostic>(&result)) {
        ADD_FAILURE() << "lexing `" << source << "` failed: " << d->message << " at " << d->line << ":" << d->column;
        return {};
    }
    return std::get<std::vector<Token>>(std::move(result));
}

// The expected text puts one space between tokens and a payload in brackets, so the source `.5` is
// written as `. num(5)`.
struct TokensCase {
    std::string_view source;
    const char* tokens;
};

// These rows fix where one token stops and the next begins. A number needs digits on both sides of
// its point, so `.5` is a dot and 5, and `1.` is 1 and a dot. `1e` has no exponent digits and
// splits into 1 and the name e. `+=` is no token of its own and gives `+` and `=`. Braces inside
// an interpolation must pair up: with an object literal in it, the first `}` is a plain brace and
// the second one is iend. Text parts stand before and after an interpolation even when they are
// empty.
constexpr TokensCase token_cases[] = {
    {"", "end"},
    {"  // only a comment\n/* and a block */ ", "end"},
    {"x//note", "name(x) end"},
    {"/**/x", "name(x) end"},
    {"1.5e+3 .5 007 1. 1e 2E-1", "num(1500) . num(5) num(7) num(1) . num(1) name(e) num(0.2) end"},
    {"1.toString 0x1F 10px 1_000", "num(1) . name(toString) num(0) name(x1F) num(10) name(px) num(1) name(_000) end"},
    {"const let if else for of while break continue return await true false null export new",
     "kw(const) kw(let) kw(if) kw(else) kw(for) kw(of) kw(while) kw(break) kw(continue) kw(return) kw(await) "
     "kw(true) kw(false) kw(null) kw(export) kw(new) end"},
    {"var function undefined Const IF Undefined $a _b",
     "res(var) res(function) res(undefined) name(Const) name(IF) name(Undefined) name($a) name(_b) end"},
    {"( ) [ ] { } , . ; : ? => = === !== < <= > >= ! + - * / % && || ?? ++ --",
     "( ) [ ] { } , . ; : ? => = === !== < <= > >= ! + - * / % && || ?? ++ -- end"},
    {"a !== b a = b a => b +=1 ..x", "name(a) !== name(b) name(a) = name(b) name(a) => name(b) + = num(1) . . name(x) end"},
    {"'a\"b' \"c'd\" 'x\\n\\t\\\\\\'\\\"\\`\\$'", "str(a\"b) str(c'd) str(x\n\t\\'\"`$) end"},
    {"'a\\\nb'", "str(ab) end"},
    {"`a${x}b`", "tstart ttext(a) istart name(x) iend ttext(b) tend end"},
    {"``", "tstart ttext() tend end"},
    {"`${ {a: 1}.a }`", "tstart ttext() istart { name(a) : num(1) } . name(a) iend ttext() tend end"},
    {"`x\ny$z\\${w}`", "tstart ttext(x\ny$z${w}) tend end"},
    {"`a${`b${c}`}`", "tstart ttext(a) istart tstart ttext(b) istart name(c) iend ttext() tend iend ttext() tend end"},
};

TEST(WorkflowLexer, TokenSequences) {
    for (const auto& c : token_cases) {
        // A new interner for each row keeps symbol numbers from carrying over. The printer needs
        // the same one, since a name token carries a number and not its text.
        Interner in;
        const auto tokens = lex_ok(c.source, in);
        EXPECT_EQ(wf_front_end_print::tokens_text(tokens, in), c.tokens) << c.source;
    }
}

TEST(WorkflowLexer, PositionsCountCharactersAndLines) {
    Interner in;
    auto tokens = lex_ok("a\n  b", in);
    ASSERT_EQ(tokens.size(), 3u);
    EXPECT_EQ(std::pair(tokens[1].line, tokens[1].column), std::pair(2u, 3u));

    // The é takes two bytes in UTF-8 but one column: quote 1, é 2, quote 3, space 4, x 5. Counting
    // bytes would give 6.
    tokens = lex_ok("'é' x", in);
    ASSERT_EQ(tokens.size(), 3u);
    EXPECT_EQ(std::pair(tokens[1].line, tokens[1].column), std::pair(1u, 5u));

    tokens = lex_ok("", in);
    ASSERT_EQ(tokens.size(), 1u);
    EXPECT_EQ(std::pair(tokens[0].line, tokens[0].column), std::pair(1u, 1u));

    tokens = lex_ok("x\t\r\f y /* \n */ z", in);
    ASSERT_EQ(tokens.size(), 4u);
    EXPECT_EQ(std::pair(tokens[1].line, tokens[1].column), std::pair(1u, 6u));
    EXPECT_EQ(std::pair(tokens[2].line, tokens[2].column), std::pair(2u, 5u));
    EXPECT_EQ(std::pair(tokens[3].line, tokens[3].column), std::pair(2u, 6u));
}

TEST(WorkflowLexer, InternerNumbersNamesInFirstSeenOrder) {
    Interner in;
    // Numbers start at 0 and a repeated name keeps its first one: b is 0, a is 1, c is 2.
    const auto tokens = lex_ok("b a b c a", in);
    std::vector<std::uint32_t> symbols;
    for (const auto& t : tokens) {
        if (t.tok.kind == TokKind::Name) symbols.push_back(t.tok.symbol);
    }
    EXPECT_EQ(symbols, (std::vector<std::uint32_t>{0, 1, 0, 2, 1}));
    // Interning by hand goes on with the same numbering. The known name gives its old number back,
    // and the new one takes the next free number, 3.
    EXPECT_EQ(in.intern("a"), 1u);
    EXPECT_EQ(in.intern("meta"), 3u);
    EXPECT_EQ(in.name(3), "meta");
}

TEST(WorkflowLexer, HugeNumbersAndDescriptions) {
    Interner in;
    // Literals outside the range of a double are accepted: 1e400 and the 400 nines become
    // infinity, and 1e-400 becomes zero. Six numbers and the end token make seven.
    const auto tokens = lex_ok("1e400 1e-400 1e21 12.5 0.000001 " + std::string(400, '9'), in);
    ASSERT_EQ(tokens.size(), 7u);
    EXPECT_TRUE(std::isinf(tokens[0].tok.number));
    EXPECT_EQ(tokens[1].tok.number, 0.0);
    EXPECT_TRUE(std::isinf(tokens[5].tok.number));
    EXPECT_EQ(tokens[0].tok.describe(), "the number `inf`");
    // Numbers are described in plain decimal digits, without an exponent, even at this size.
    EXPECT_EQ(tokens[2].tok.describe(), "the number `1000000000000000000000`");
    EXPECT_EQ(tokens[3].tok.describe(), "the number `12.5`");
    EXPECT_EQ(tokens[4].tok.describe(), "the number `0.000001`");

    struct Described {
        Tok tok;
        const char* text;
    };
    // The Reserved keyword does not tell which word was read, so the word is set separately for
    // describe to quote.
    Tok reserved = Tok::kw(Keyword::Reserved);
    reserved.reserved = "var";
    // Strings and names are described by kind alone, so tokens without a payload are enough here.
    // Some operators are quoted by their spelling, others share the general `an operator`.
    const Described described[] = {
        {Tok::punct(TokKind::Str), "a string"},          {Tok::punct(TokKind::Name), "a name"},
        {Tok::kw(Keyword::If), "a keyword"},             {reserved, "`var`"},
        {Tok::punct(TokKind::Arrow), "`=>`"},            {Tok::punct(TokKind::RBrace), "`}`"},
        {Tok::punct(TokKind::MinusMinus), "`--`"},       {Tok::punct(TokKind::Nullish), "an operator"},
        {Tok::punct(TokKind::InterpEnd), "an operator"}, {Tok::punct(TokKind::End), "the end of the script"},
    };
    for (const auto& d : described) EXPECT_EQ(d.tok.describe(), d.text);
}

struct ErrorCase {
    std::string_view source;
    const char* message;
    const char* help;  // nullptr: none
    std::uint32_t line, column;
};

// The position depends on the kind of error. An unterminated string or block comment is reported
// at its opening, an unsupported escape just after the escaped character: in `'a\qb'` the q is
// column 4 and the report says 5. An interpolation that never closes is reported at the end of the
// input. `?.` is refused even before a digit, where JavaScript would read a conditional.
constexpr ErrorCase error_cases[] = {
    {"/*/ x", "unterminated block comment", nullptr, 1, 1},
    {"x /* never closed", "unterminated block comment", nullptr, 1, 3},
    {"  'abc", "unterminated string", nullptr, 1, 3},
    {"'ab\ncd'", "unterminated string", nullptr, 1, 1},
    {"'ab\\", "unterminated escape", nullptr, 1, 5},
    {"'a\\qb'", "`\\q` is not a supported escape", nullptr, 1, 5},
    {"'é\\é'", "`\\é` is not a supported escape", nullptr, 1, 5},
    {"'\\x41'", "`\\x` is not a supported escape", nullptr, 1, 4},
    {"`abc", "unterminated template string", nullptr, 1, 2},
    {"`a${x  ", "unterminated template string", nullptr, 1, 8},
    {"a # b", "`#` is not valid in a workflow script", nullptr, 1, 3},
    {"@", "`@` is not valid in a workflow script", nullptr, 1, 1},
    {"a ~ b", "`~` is not valid in a workflow script", nullptr, 1, 3},
    {"a ^ b", "`^` is not valid in a workflow script", nullptr, 1, 3},
    {"a & b", "`&` is not valid in a workflow script", nullptr, 1, 3},
    {"a | b", "`|` is not valid in a workflow script", nullptr, 1, 3},
    {"\xEF\xBB\xBFx", "`\xEF\xBB\xBF` is not valid in a workflow script", nullptr, 1, 1},
    {"ä", "`ä` is not valid in a workflow script", nullptr, 1, 1},
    {"x\xFF", "`\xEF\xBF\xBD` is not valid in a workflow script", nullptr, 1, 2},
    {"\x0B", "`\x0B` is not valid in a workflow script", nullptr, 1, 1},
    {"a != b", "`!=` is not supported", "use `!==`, which does not convert types", 1, 3},
    {"a == b", "`==` is not supported", "use `===`, which does not convert types", 1, 3},
    {"a ?.5 : b", "optional chaining `?.` is not supported",
     "test the value first, for example `value && value.field`", 1, 3},
    {"[...a]", "the spread operator `...` is not supported", "use `first.concat(second)` to join two arrays", 1, 2},
};

TEST(WorkflowLexer, ErrorsWithPositionsAndHelp) {
    for (const auto& c : error_cases) {
        Interner in;
        auto result = lex(c.source, in);
        const auto* d = std::get_if<Diagnostic>(&result);
        ASSERT_NE(d, nullptr) << c.source;
        EXPECT_EQ(d->message, c.message) << c.source;
        // A null help requires that the diagnostic has none, so unexpected help text fails the row
        // too.
        EXPECT_EQ(d->help, c.help ? std::optional<std::string>(c.help) : std::nullopt) << c.source;
        EXPECT_EQ(std::pair(d->line, d->column), std::pair(c.line, c.column)) << c.source;
    }
}

TEST(WorkflowLexer, TemplateNestingLimit) {
    // Sixteen templates, each opened inside the previous one's interpolation.
    const auto nested = [](int depth) {
        // A depth of 2 gives `${`${x}`}` with one more backtick at each end.
        std::string s;
        for (int i = 0; i < depth; ++i) s += "`${";
        s += "x";
        for (int i = 0; i < depth; ++i) s += "}`";
        return s;
    };
    Interner in;
    EXPECT_FALSE(lex_ok(nested(16), in).empty());
    auto result = lex(nested(17), in);
    const auto* d = std::get_if<Diagnostic>(&result);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->message, "template strings are nested too deeply");
    // Each level takes three characters, so the seventeenth opening backtick is at column 16 * 3 +
    // 1 = 49.
    EXPECT_EQ(d->column, 16u * 3 + 1);
}

}  // namespace
}  // namespace lexer_test
