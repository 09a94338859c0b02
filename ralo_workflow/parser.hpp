#pragma once

// Recursive-descent parser of the workflow language: tokens to the `Ast`,
// under a fixed nesting limit; the first error ends parsing (thrown as a
// `DiagnosticError`, which `Script::parse` returns).

#include "ralo_workflow/ast.hpp"
#include "ralo_workflow/diagnostic.hpp"
#include "ralo_workflow/lexer.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ralo_workflow::parser {

using ast::ExprId;
using ast::Range;
using ast::StmtId;
using ast::Symbol;
using diagnostic::Diagnostic;
using lexer::Tok;
using lexer::TokKind;
using lexer::Token;

// Deepest nesting the parser accepts (see `Parser::enter`).
inline constexpr std::uint32_t max_nesting = 64;

// Longest chain of calls, members, indexes or operators of one precedence
// (`f()()`, `a.b.c`, `1 + 1 + 1`). A chain is built by a loop, not by
// nesting, but it is as deep as it is long: the tree and every walk and
// evaluation of it grow with it, so a longer one is refused as nesting too
// deeply.
inline constexpr std::uint32_t max_chain = std::uint32_t{1} << 18;

// The refusal of a reserved word where a statement or a value starts, with
// a help text that points at the supported form.
Diagnostic unsupported_keyword(std::uint32_t line, std::uint32_t column, std::string_view word);

class Parser {
public:
    // `interner` receives the texts of keys and members written as strings or
    // keywords; `meta_symbol` is the symbol of the name `meta`.
    Parser(const std::vector<Token>& tokens, lexer::Interner& interner, Symbol meta_symbol);

    bool at_end() const { return current().tok.kind == TokKind::End; }
    StmtId statement();
    ExprId expression();

    ast::Ast& tree() noexcept { return ast_; }
    std::optional<ExprId> meta() const noexcept { return meta_; }
    ast::Ast take_tree() { return std::move(ast_); }

private:
    const Token& current() const;
    const Token& peek_token(std::size_t ahead) const;
    void advance() { ++index_; }
    bool eat(const Tok& tok);
    bool eat(TokKind kind);
    void expect(TokKind kind, std::string_view context);
    // Reads items up to `close`, comma-separated with a trailing comma
    // allowed; the opening token is taken already.
    template <class Item>
    void comma_list(TokKind close, std::string_view context, Item item);
    [[noreturn]] void error(std::string message) const;
    [[noreturn]] void error(std::string message, std::string help) const;
    void enter();
    void leave() noexcept;
    // Counts one more link of a chain; fails past `max_chain`.
    void chain_link(std::uint32_t& links);

    ExprId conditional();
    ExprId binary(int level);
    ExprId unary();
    ExprId postfix();
    ExprId primary();
    ExprId nested_conditional();  // enter + conditional
    ExprId arrow_body(std::vector<Symbol> params, std::uint32_t line, std::uint32_t column);
    ExprId array_literal();
    ExprId object_literal();
    ExprId template_literal();
    ExprId parenthesised();
    bool arrow_follows() const;
    std::vector<StmtId> block_statements();
    Range block_or_statement();
    StmtId for_of(std::uint32_t line, std::uint32_t column);
    StmtId meta_declaration(std::uint32_t line, std::uint32_t column);
    Symbol identifier(std::string_view what);
    Range append_stmts(const std::vector<StmtId>& ids);
    Range append_exprs(const std::vector<ExprId>& ids);
    ExprId push(ast::Expr e, const Token& at) { return ast_.push_expr(std::move(e), at.line, at.column); }

    ast::Ast ast_;
    std::optional<ExprId> meta_;
    const std::vector<Token>& tokens_;
    std::size_t index_ = 0;
    std::uint32_t nesting_ = 0;
    Symbol meta_symbol_;
    lexer::Interner& interner_;
};

}  // namespace ralo_workflow::parser
