#pragma once

// The first stage of the workflow-language front end: script text to tokens,
// each at the line and column of its first character, closed by one `End`.
// Also home of the `Interner`, which numbers identifier texts densely.

#include "ralo_workflow/diagnostic.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

namespace ralo_workflow::lexer {

using diagnostic::Diagnostic;

// Immutable text shared by tokens, tree nodes and values.
using SharedText = std::shared_ptr<const std::string>;
SharedText make_text(std::string text);

enum class Keyword : std::uint8_t {
    Const, Let, If, Else, For, Of, While, Break, Continue, Return, Await,
    True, False, Null, Export, New,
    Reserved,  // one of the reserved words, carried as text
};

enum class TokKind : std::uint8_t {
    Number, Str, Name, Keyword,
    LParen, RParen, LBracket, RBracket, LBrace, RBrace, Comma, Dot, Semi, Colon,
    Question, Arrow, Assign,
    StrictEq, StrictNe, Lt, Le, Gt, Ge, Not, Plus, Minus, Star, Slash, Percent,
    AndAnd, OrOr, Nullish,
    PlusPlus, MinusMinus,
    TemplateStart, TemplateText, InterpStart, InterpEnd, TemplateEnd,
    End,
};

struct Tok {
    TokKind kind = TokKind::End;
    Keyword keyword = Keyword::Null;  // for Keyword
    std::uint32_t symbol = 0;         // for Name
    double number = 0;                // for Number
    SharedText text;                  // for Str and TemplateText
    std::string_view reserved;        // for Keyword::Reserved: static text

    static Tok punct(TokKind kind) { return Tok{kind}; }
    static Tok kw(Keyword k) { return Tok{TokKind::Keyword, k}; }

    // How parser messages name the token ("a name", "`(`", ...).
    std::string describe() const;

    // Same kind and same payload: numbers by value, texts by content, names
    // by symbol, keywords by keyword and reserved words by their text.
    bool operator==(const Tok& other) const;
};

struct Token {
    Tok tok;
    std::uint32_t line = 1;
    std::uint32_t column = 1;
};

class Interner {
public:
    Interner() = default;
    Interner(Interner&&) noexcept = default;
    Interner& operator=(Interner&&) noexcept = default;
    Interner(const Interner&) = delete;
    Interner& operator=(const Interner&) = delete;

    // The symbol of `text`: an existing one, or the next free number.
    std::uint32_t intern(std::string_view text);
    // The text of a symbol the interner gave out.
    const std::string& name(std::uint32_t symbol) const { return *names_[symbol]; }
    const SharedText& shared_name(std::uint32_t symbol) const { return names_[symbol]; }
    std::size_t size() const noexcept { return names_.size(); }

private:
    std::vector<SharedText> names_;
    // Keys view the texts held by `names_`, which never move.
    std::unordered_map<std::string_view, std::uint32_t> symbols_;
};

// The source text of a keyword; for `Reserved` the caller has the text.
std::string_view keyword_text(Keyword k);

// The 19 reserved words; `nullptr` when `text` is not one. The returned text
// is static.
const std::string_view* reserved_word(std::string_view text);

// Most template literals that may be open at once.
inline constexpr std::size_t max_template_depth = 16;

class Lexer {
public:
    Lexer(std::string_view source, Interner& interner);
    // The token list, closed by `End`; throws `DiagnosticError`.
    std::vector<Token> run();

private:
    struct Template {
        std::uint32_t depth = 0;
        bool in_text = true;
    };

    bool at_end() const noexcept { return pos_ >= src_.size(); }
    unsigned char peek(std::size_t ahead = 0) const noexcept;
    void bump();  // consumes one byte, keeping line and column
    void push_char(std::string& text);
    void escape(std::string& text);
    [[noreturn]] void fail(std::string message, std::uint32_t line, std::uint32_t column,
                           const char* help = nullptr) const;
    void emit(Tok tok, std::uint32_t line, std::uint32_t column);
    void skip_space_and_comments();
    void template_text();
    void string_literal();
    void number();
    void identifier();
    void punctuation();

    std::string_view src_;
    Interner& interner_;
    std::size_t pos_ = 0;
    std::uint32_t line_ = 1;
    std::uint32_t column_ = 1;
    std::vector<Template> templates_;
    std::vector<Token> tokens_;
};

// Lexes the whole source; identifiers are interned into `interner` in source
// order. The first error ends lexing and is returned alone.
std::variant<std::vector<Token>, Diagnostic> lex(std::string_view source, Interner& interner);

}  // namespace ralo_workflow::lexer
