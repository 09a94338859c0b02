/*
 * Turns the source of a workflow script into a flat list of tokens, each with the line and column
 * where it starts. `Lexer::run` looks at the next character and hands over to one reader per token
 * class, and each reader advances through `bump`, which keeps the position right. Template strings
 * need state: `templates_` is a stack whose top says whether the lexer is in literal text or in
 * the code of a `${...}`, and `template_text` and `punctuation` switch it back and forth. The
 * first error is thrown by `fail`, ends the run and comes out of `lex` as a `Diagnostic`.
 */
#include "ralo_workflow/lexer.hpp"

#include "ralo_runtime/json/utf8.hpp"
#include "ralo_workflow/number_text.hpp"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cmath>
#include <limits>

namespace ralo_workflow::lexer {

SharedText make_text(std::string text) { return std::make_shared<const std::string>(std::move(text)); }

namespace {

// The order is part of the contract: `identifier` casts an index in this table to `Keyword` and
// `keyword_text` casts it back, so an entry must sit at the position of its enumerator.
constexpr std::array<std::string_view, 16> keyword_texts = {
    "const", "let", "if", "else", "for", "of", "while", "break", "continue", "return", "await",
    "true", "false", "null", "export", "new"};

// Words the lexer sets apart from names, so a script can't use them as variables. The token
// carries the word itself, which lets an error quote it.
constexpr std::array<std::string_view, 19> reserved_texts = {
    "var", "class", "try", "catch", "finally", "throw", "switch", "do", "import", "require",
    "typeof", "instanceof", "in", "delete", "yield", "async", "undefined", "case", "function"};

bool ident_start(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '$' || c == '_';
}
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// Length of the character at `i`; an ill-formed byte counts as a character
// of its own so that no input can stall the lexer.
std::size_t char_length(std::string_view s, std::size_t i) {
    const std::size_t n = ralo_runtime::json::utf8_sequence_length(s, i);
    return n == 0 ? 1 : n;
}

}  // namespace

std::string_view keyword_text(Keyword k) {
    // A keyword with no entry in the table gives empty text instead of a read past the end.
    const auto i = static_cast<std::size_t>(k);
    return i < keyword_texts.size() ? keyword_texts[i] : std::string_view{};
}

// Returns a pointer into the static table and not a view of `text`, so a token that keeps the word
// doesn't depend on the source staying alive.
const std::string_view* reserved_word(std::string_view text) {
    for (const auto& word : reserved_texts) {
        if (word == text) return &word;
    }
    return nullptr;
}

// A symbol is the name's index in `names_`: in an empty interner the first name gets 0, the next
// new one 1, and a repeat of the first gets 0 again. Equal names therefore compare as equal
// numbers.
std::uint32_t Interner::intern(std::string_view text) {
    if (const auto it = symbols_.find(text); it != symbols_.end()) return it->second;
    const auto symbol = static_cast<std::uint32_t>(names_.size());
    names_.push_back(make_text(std::string(text)));
    // The key is a view of the string just stored, not of the caller's text. That string lives on
    // the heap behind a shared pointer, so it stays put when `names_` grows and the key remains
    // valid.
    symbols_.emplace(std::string_view(*names_.back()), symbol);
    return symbol;
}

// Compares only the field that belongs to the kind and ignores the others. String and template
// tokens must have `text` set, as it is dereferenced here.
bool Tok::operator==(const Tok& other) const {
    if (kind != other.kind) return false;
    switch (kind) {
        case TokKind::Number: return number == other.number;
        case TokKind::Str:
        case TokKind::TemplateText: return *text == *other.text;
        case TokKind::Name: return symbol == other.symbol;
        case TokKind::Keyword:
            return keyword == other.keyword && (keyword != Keyword::Reserved || reserved == other.reserved);
        default: return true;
    }
}

// Words for error messages. A name is described only by its kind because the token holds a symbol,
// and its spelling can't be had without the interner.
std::string Tok::describe() const {
    switch (kind) {
        case TokKind::Number:
            return fmt::format("the number `{}`", std::isinf(number) ? std::string(number < 0 ? "-inf" : "inf")
                                                                   : number_text::shortest_positional(number));
        case TokKind::Str: return "a string";
        case TokKind::Name: return "a name";
        case TokKind::Keyword:
            return keyword == Keyword::Reserved ? fmt::format("`{}`", reserved) : std::string("a keyword");
        case TokKind::LParen: return "`(`";
        case TokKind::RParen: return "`)`";
        case TokKind::LBracket: return "`[`";
        case TokKind::RBracket: return "`]`";
        case TokKind::LBrace: return "`{`";
        case TokKind::RBrace: return "`}`";
        case TokKind::Comma: return "`,`";
        case TokKind::Dot: return "`.`";
        case TokKind::Semi: return "`;`";
        case TokKind::Colon: return "`:`";
        case TokKind::Question: return "`?`";
        case TokKind::Arrow: return "`=>`";
        case TokKind::Assign: return "`=`";
        case TokKind::PlusPlus: return "`++`";
        case TokKind::MinusMinus: return "`--`";
        case TokKind::End: return "the end of the script";
        default: return "an operator";
    }
}

Lexer::Lexer(std::string_view source, Interner& interner) : src_(source), interner_(interner) {}

// Gives 0 past the end, so looking ahead needs no bounds check. A zero byte in the source looks
// the same, which is why the loops ask `at_end()` and don't take 0 as the end.
unsigned char Lexer::peek(std::size_t ahead) const noexcept {
    const std::size_t i = pos_ + ahead;
    return i < src_.size() ? static_cast<unsigned char>(src_[i]) : 0;
}

// Moves one byte and must not be called at the end, as it reads without a check. Continuation
// bytes leave the column alone, so "é" takes two calls but moves the column by one.
void Lexer::bump() {
    const auto c = static_cast<unsigned char>(src_[pos_++]);
    if (c == '\n') {
        ++line_;
        column_ = 1;
    } else if ((c & 0xC0) != 0x80) {
        ++column_;
    }
}

// Copies a whole character but steps over it byte by byte, so that a line break inside a template
// string still advances the line count.
void Lexer::push_char(std::string& text) {
    const std::size_t n = char_length(src_, pos_);
    text.append(src_.substr(pos_, n));
    for (std::size_t i = 0; i < n; ++i) bump();
}

// Does not return. The readers count on that: their loops have no other way out when the input
// ends early.
void Lexer::fail(std::string message, std::uint32_t line, std::uint32_t column, const char* help) const {
    Diagnostic d(std::move(message), line, column);
    if (help != nullptr) d.help = help;
    throw diagnostic::DiagnosticError(std::move(d));
}

void Lexer::emit(Tok tok, std::uint32_t line, std::uint32_t column) {
    tokens_.push_back(Token{std::move(tok), line, column});
}

// Expects the backslash to be consumed already and adds the character it stands for. Since '$' and
// '`' can be escaped, a template can hold a literal `${` or backtick. An escaped line break adds
// nothing to the text.
void Lexer::escape(std::string& text) {
    if (at_end()) fail("unterminated escape", line_, column_);
    const unsigned char c = peek();
    switch (c) {
        case 'n': text += '\n'; bump(); return;
        case 'r': text += '\r'; bump(); return;
        case 't': text += '\t'; bump(); return;
        case '0': text += '\0'; bump(); return;
        case '\\': case '\'': case '"': case '`': case '$': text += static_cast<char>(c); bump(); return;
        case '\n': bump(); return;  // line continuation
        default: break;
    }
    // The character is copied for the message before it is passed, since `shown` is read at
    // `pos_`. The whole character is taken, so a multi-byte one isn't cut in the message.
    const std::size_t n = char_length(src_, pos_);
    const std::string shown = ralo_runtime::json::utf8_lossy(src_.substr(pos_, n));
    for (std::size_t i = 0; i < n; ++i) bump();
    fail(fmt::format("`\\{}` is not a supported escape", shown), line_, column_);
}

// Loops until neither a space nor a comment follows, so any mix of them is passed in one call.
// Spaces outside this list, such as a no-break space, are left for `punctuation`, which rejects
// them.
void Lexer::skip_space_and_comments() {
    for (;;) {
        const unsigned char c = peek();
        if (at_end()) return;
        if (c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ') {
            bump();
        } else if (c == '/' && peek(1) == '/') {
            while (!at_end() && peek() != '\n') bump();
        } else if (c == '/' && peek(1) == '*') {
            const auto line = line_, column = column_;
            bump();
            bump();
            for (;;) {
                if (at_end()) fail("unterminated block comment", line, column);
                if (peek() == '*' && peek(1) == '/') {
                    bump();
                    bump();
                    break;
                }
                bump();
            }
        } else {
            return;
        }
    }
}

// Reads literal text up to `${` or the closing backtick. A text token comes out in both cases,
// even an empty one, so text and interpolations alternate strictly: `a${b}` gives start, "a",
// interpolation start, the name, interpolation end, "", end.
void Lexer::template_text() {
    const auto line = line_, column = column_;
    std::string text;
    for (;;) {
        if (at_end()) fail("unterminated template string", line, column);
        const unsigned char c = peek();
        if (c == '$' && peek(1) == '{') {
            emit(Tok{TokKind::TemplateText, Keyword::Null, 0, 0, make_text(std::move(text))}, line, column);
            emit(Tok::punct(TokKind::InterpStart), line_, column_);
            bump();
            bump();
            // From here `run` reads ordinary tokens again. Depth 0 means no brace is open inside
            // the interpolation, so the next unmatched `}` closes it.
            templates_.back() = Template{0, false};
            return;
        }
        if (c == '`') {
            // Uncovers the enclosing template, if there is one; it is still in the code of its own
            // interpolation, so lexing goes on there.
            templates_.pop_back();
            emit(Tok{TokKind::TemplateText, Keyword::Null, 0, 0, make_text(std::move(text))}, line, column);
            emit(Tok::punct(TokKind::TemplateEnd), line_, column_);
            bump();
            return;
        }
        if (c == '\\') {
            bump();
            escape(text);
        } else {
            push_char(text);
        }
    }
}

void Lexer::string_literal() {
    const auto line = line_, column = column_;
    const unsigned char quote = peek();
    bump();
    std::string text;
    for (;;) {
        // A bare line break ends the string with an error at the opening quote. One after a
        // backslash doesn't get this far, because `escape` consumes it.
        if (at_end() || peek() == '\n') fail("unterminated string", line, column);
        const unsigned char c = peek();
        if (c == quote) {
            bump();
            break;
        }
        if (c == '\\') {
            bump();
            escape(text);
        } else {
            push_char(text);
        }
    }
    emit(Tok{TokKind::Str, Keyword::Null, 0, 0, make_text(std::move(text))}, line, column);
}

// Takes no sign and no leading point: `-5` is a minus and a number, `.5` a dot and a number.
void Lexer::number() {
    const auto line = line_, column = column_;
    const std::size_t start = pos_;
    while (is_digit(peek())) bump();
    // The point belongs to the number only if a digit follows, so `1.x` becomes 1, a dot and a
    // name.
    if (peek() == '.' && is_digit(peek(1))) {
        bump();
        while (is_digit(peek())) bump();
    }
    if (peek() == 'e' || peek() == 'E') {
        std::size_t ahead = 1;
        if (peek(1) == '+' || peek(1) == '-') ahead = 2;
        // Looks past the `e` and its sign before consuming them. `2e-3` is one number, while `2em`
        // is the number 2 followed by the name `em`.
        if (is_digit(peek(ahead))) {
            for (std::size_t i = 0; i < ahead; ++i) bump();
            while (is_digit(peek())) bump();
        }
    }
    Tok tok = Tok::punct(TokKind::Number);
    tok.number = number_text::decimal_value(src_.substr(start, pos_ - start));
    emit(std::move(tok), line, column);
}

// Tries keywords, then reserved words, and interns only what remains, so neither ever receives a
// symbol. Names are ASCII: a letter such as "é" ends the name and is then refused by
// `punctuation`.
void Lexer::identifier() {
    const auto line = line_, column = column_;
    const std::size_t start = pos_;
    while (ident_start(peek()) || is_digit(peek())) bump();
    const std::string_view text = src_.substr(start, pos_ - start);
    for (std::size_t i = 0; i < keyword_texts.size(); ++i) {
        if (keyword_texts[i] == text) {
            emit(Tok::kw(static_cast<Keyword>(i)), line, column);
            return;
        }
    }
    if (const std::string_view* word = reserved_word(text)) {
        Tok tok = Tok::kw(Keyword::Reserved);
        tok.reserved = *word;
        emit(std::move(tok), line, column);
        return;
    }
    Tok tok = Tok::punct(TokKind::Name);
    tok.symbol = interner_.intern(text);
    emit(std::move(tok), line, column);
}

// Reads the longest operator that fits, up to three characters, and changes nothing in the
// position until it is known to be valid, so the errors can still read the text at `pos_`.
void Lexer::punctuation() {
    const auto line = line_, column = column_;
    const unsigned char c = peek(), c1 = peek(1), c2 = peek(2);
    TokKind kind = TokKind::End;
    std::size_t length = 1;
    switch (c) {
        case '(': kind = TokKind::LParen; break;
        case ')': kind = TokKind::RParen; break;
        case '[': kind = TokKind::LBracket; break;
        case ']': kind = TokKind::RBracket; break;
        case ',': kind = TokKind::Comma; break;
        case ';': kind = TokKind::Semi; break;
        case ':': kind = TokKind::Colon; break;
        case '*': kind = TokKind::Star; break;
        case '/': kind = TokKind::Slash; break;
        case '%': kind = TokKind::Percent; break;
        case '{':
            kind = TokKind::LBrace;
            // Counts braces inside the innermost interpolation. In `${ {a: 1} }` the inner pair
            // takes the depth to 1 and back to 0, so the last `}` is the one that returns to
            // template text.
            if (!templates_.empty()) ++templates_.back().depth;
            break;
        case '}':
            kind = TokKind::RBrace;
            if (!templates_.empty()) {
                Template& top = templates_.back();
                if (top.depth == 0) {
                    kind = TokKind::InterpEnd;
                    top.in_text = true;
                } else {
                    --top.depth;
                }
            }
            break;
        case '!':
            if (c1 == '=' && c2 == '=') {
                kind = TokKind::StrictNe;
                length = 3;
            } else if (c1 == '=') {
                fail("`!=` is not supported", line, column, "use `!==`, which does not convert types");
            } else {
                kind = TokKind::Not;
            }
            break;
        case '=':
            if (c1 == '=' && c2 == '=') {
                kind = TokKind::StrictEq;
                length = 3;
            } else if (c1 == '=') {
                fail("`==` is not supported", line, column, "use `===`, which does not convert types");
            } else if (c1 == '>') {
                kind = TokKind::Arrow;
                length = 2;
            } else {
                kind = TokKind::Assign;
            }
            break;
        case '<':
            kind = c1 == '=' ? TokKind::Le : TokKind::Lt;
            length = c1 == '=' ? 2 : 1;
            break;
        case '>':
            kind = c1 == '=' ? TokKind::Ge : TokKind::Gt;
            length = c1 == '=' ? 2 : 1;
            break;
        case '&':
        case '|':
            // A single `&` or `|` is no operator here. The jump to `invalid` compiles only as long
            // as no initialised variable is declared at function level between here and the label.
            if (c1 != c) goto invalid;
            kind = c == '&' ? TokKind::AndAnd : TokKind::OrOr;
            length = 2;
            break;
        case '?':
            if (c1 == '.') {
                fail("optional chaining `?.` is not supported", line, column,
                     "test the value first, for example `value && value.field`");
            }
            kind = c1 == '?' ? TokKind::Nullish : TokKind::Question;
            length = c1 == '?' ? 2 : 1;
            break;
        case '.':
            if (c1 == '.' && c2 == '.') {
                fail("the spread operator `...` is not supported", line, column,
                     "use `first.concat(second)` to join two arrays");
            }
            kind = TokKind::Dot;
            break;
        case '+':
            kind = c1 == '+' ? TokKind::PlusPlus : TokKind::Plus;
            length = c1 == '+' ? 2 : 1;
            break;
        case '-':
            kind = c1 == '-' ? TokKind::MinusMinus : TokKind::Minus;
            length = c1 == '-' ? 2 : 1;
            break;
        default:
            goto invalid;
    }
    for (std::size_t i = 0; i < length; ++i) bump();
    emit(Tok::punct(kind), line, column);
    return;
invalid:
    fail(fmt::format("`{}` is not valid in a workflow script",
                     ralo_runtime::json::utf8_lossy(src_.substr(pos_, char_length(src_, pos_)))),
         line, column);
}

std::vector<Token> Lexer::run() {
    tokens_.clear();
    // A guess of one token per four bytes to avoid repeated growth: 400 bytes of source reserve
    // room for 108 tokens.
    tokens_.reserve(src_.size() / 4 + 8);
    for (;;) {
        // Has to come before spaces and comments are skipped, because inside a template's text
        // both are content.
        if (!templates_.empty() && templates_.back().in_text) {
            template_text();
            continue;
        }
        skip_space_and_comments();
        if (at_end()) break;
        const unsigned char c = peek();
        if (c == '\'' || c == '"') {
            string_literal();
        } else if (is_digit(c)) {
            number();
        } else if (ident_start(c)) {
            identifier();
        } else if (c == '`') {
            // Checked before the push, so the stack can't grow beyond `max_template_depth`.
            if (templates_.size() >= max_template_depth) {
                fail("template strings are nested too deeply", line_, column_);
            }
            templates_.push_back(Template{});
            emit(Tok::punct(TokKind::TemplateStart), line_, column_);
            bump();
        } else {
            punctuation();
        }
    }
    // Reached when the source ends inside the code of an interpolation; an end within the text is
    // reported by `template_text`.
    if (!templates_.empty()) fail("unterminated template string", line_, column_);
    // The list closes with an end token, so it is never empty, even for an empty script.
    emit(Tok::punct(TokKind::End), line_, column_);
    // Gives the tokens away, and `pos_` isn't rewound, so a lexer serves for one run; `lex` makes
    // a new one for each source.
    return std::move(tokens_);
}

// Only diagnostics become a return value; other exceptions, such as a failed allocation, pass
// through. Names interned before an error stay in `interner`.
std::variant<std::vector<Token>, Diagnostic> lex(std::string_view source, Interner& interner) {
    try {
        return Lexer(source, interner).run();
    } catch (diagnostic::DiagnosticError& e) {
        return std::move(e.diagnostic);
    }
}

}  // namespace ralo_workflow::lexer
