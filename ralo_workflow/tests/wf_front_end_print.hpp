/*
 * Turns a token list or parts of a syntax tree into short strings, looking names up in the
 * `Interner`. The statement and expression functions call one another and follow ids into the
 * `Ast`, so the tree and the interner passed in must be the ones those ids and symbols came from.
 * Operators and calls print in prefix form inside parentheses, so the nesting of the text shows
 * how the parser grouped them. The functions only read their arguments and keep no state between
 * calls.
 */
#pragma once

// Compact text forms of tokens and syntax trees for the front-end tests:
// a table row then states a whole token list or tree in one line.

#include "ralo_workflow/ast.hpp"
#include "ralo_workflow/lexer.hpp"
#include "ralo_workflow/number_text.hpp"

#include <string>
#include <vector>

namespace wf_front_end_print {

using namespace ralo_workflow;

inline std::string token_text(const lexer::Token& t, const lexer::Interner& in) {
    using lexer::TokKind;
    switch (t.tok.kind) {
        case TokKind::Number: return "num(" + number_text::shortest_positional(t.tok.number) + ")";
        case TokKind::Str: return "str(" + *t.tok.text + ")";
        case TokKind::Name: return "name(" + in.name(t.tok.symbol) + ")";
        case TokKind::Keyword:
            // Reserved words share one keyword value, so their spelling comes from the token
            // itself, while the other keywords are looked up by value.
            return t.tok.keyword == lexer::Keyword::Reserved ? "res(" + std::string(t.tok.reserved) + ")"
                                                              : "kw(" + std::string(lexer::keyword_text(t.tok.keyword)) + ")";
        case TokKind::TemplateStart: return "tstart";
        case TokKind::TemplateText: return "ttext(" + *t.tok.text + ")";
        case TokKind::InterpStart: return "istart";
        case TokKind::InterpEnd: return "iend";
        case TokKind::TemplateEnd: return "tend";
        case TokKind::End: return "end";
        default: {
            // Punctuation and operators: the description without backticks,
            // or the operator itself.
            static constexpr const char* ops[] = {"===", "!==", "<", "<=", ">", ">=", "!", "+", "-",
                                                  "*", "/", "%", "&&", "||", "??"};
            const auto k = static_cast<int>(t.tok.kind);
            const auto first_op = static_cast<int>(TokKind::StrictEq);
            // The distance from `StrictEq` picks the text: a kind three places after it prints
            // `ops[3]`, which is `<=`. The table must keep the order of `TokKind` from `StrictEq`
            // to `Nullish`, so a kind added in that range needs an entry at the same place.
            if (k >= first_op && k <= static_cast<int>(TokKind::Nullish)) return ops[k - first_op];
            std::string d = t.tok.describe();
            // Drops one character at each end, so a three-character description such as a
            // backticked parenthesis leaves just the parenthesis. This relies on the description
            // being wrapped on both sides.
            return d.substr(1, d.size() - 2);
        }
    }
}

inline std::string tokens_text(const std::vector<lexer::Token>& tokens, const lexer::Interner& in) {
    std::string out;
    for (const auto& t : tokens) {
        // The blank goes in front of a token once there is text, so none trails at the end and an
        // empty list gives an empty string.
        if (!out.empty()) out += ' ';
        out += token_text(t, in);
    }
    return out;
}

// Declared ahead because statements contain expressions and a function expression can contain
// statements, so no order of definitions would do without it.
inline std::string expr_text(const ast::Ast& a, const lexer::Interner& in, ast::ExprId id);

inline std::string stmts_text(const ast::Ast& a, const lexer::Interner& in, std::span<const ast::StmtId> ids);

inline std::string stmt_text(const ast::Ast& a, const lexer::Interner& in, ast::StmtId id) {
    const ast::Stmt& s = a.stmts[id];
    switch (s.kind) {
        case ast::StmtKind::Declare: return "(let " + in.name(s.symbol) + " " + expr_text(a, in, s.a) + ")";
        case ast::StmtKind::Assign: return "(= " + expr_text(a, in, s.a) + " " + expr_text(a, in, s.b) + ")";
        // An expression statement gets no wrapper of its own, so it reads the same as the bare
        // expression.
        case ast::StmtKind::Expr: return expr_text(a, in, s.a);
        case ast::StmtKind::If:
            // Both blocks are printed, so an `if` with nothing in its second block ends in `{}`.
            return "(if " + expr_text(a, in, s.a) + " {" + stmts_text(a, in, a.stmts_of(s.body)) + "} {" +
                   stmts_text(a, in, a.stmts_of(s.other)) + "})";
        case ast::StmtKind::ForOf:
            return "(for " + in.name(s.symbol) + " " + expr_text(a, in, s.a) + " {" +
                   stmts_text(a, in, a.stmts_of(s.body)) + "})";
        case ast::StmtKind::While:
            return "(while " + expr_text(a, in, s.a) + " {" + stmts_text(a, in, a.stmts_of(s.body)) + "})";
        // `s.a` is followed only when `has_value` is set; a bare return has no expression to
        // print.
        case ast::StmtKind::Return: return s.has_value ? "(return " + expr_text(a, in, s.a) + ")" : "(return)";
        case ast::StmtKind::Break: return "(break)";
        case ast::StmtKind::Continue: return "(continue)";
    }
    return "?";
}

inline std::string stmts_text(const ast::Ast& a, const lexer::Interner& in, std::span<const ast::StmtId> ids) {
    std::string out;
    for (const auto id : ids) {
        if (!out.empty()) out += ' ';
        out += stmt_text(a, in, id);
    }
    return out;
}

inline std::string expr_text(const ast::Ast& a, const lexer::Interner& in, ast::ExprId id) {
    const ast::Expr& e = a.exprs[id];
    // Puts a blank before each element, which lets a call append its arguments straight after the
    // callee: `(call f a b)`. An array therefore starts with a blank, as in `[ a b]`, and expected
    // strings must include it.
    const auto list = [&](std::span<const ast::ExprId> ids) {
        std::string out;
        for (const auto x : ids) out += " " + expr_text(a, in, x);
        return out;
    };
    // Indexed by the number of the operator, so both tables must follow the order of their enums.
    static constexpr const char* binary[] = {"+", "-", "*", "/", "%", "===", "!==", "<", "<=", ">", ">="};
    static constexpr const char* logical[] = {"&&", "||", "??"};
    switch (e.kind) {
        case ast::ExprKind::Null: return "null";
        case ast::ExprKind::Bool: return e.flag ? "true" : "false";
        case ast::ExprKind::Number: return number_text::shortest_positional(e.number);
        // The text is not escaped; a quote or line break inside it appears as it is.
        case ast::ExprKind::Str: return "'" + *e.text + "'";
        case ast::ExprKind::Template: {
            std::string out = "(tpl";
            // Quotes tell fixed text from interpolated expressions: a template with the text a
            // followed by the name x prints `(tpl 'a' x)`.
            for (const auto& p : a.parts_of(e.range)) out += " " + (p.is_text ? "'" + *p.text + "'" : expr_text(a, in, p.expr));
            return out + ")";
        }
        case ast::ExprKind::Name: return in.name(e.symbol);
        case ast::ExprKind::Array: return "[" + list(a.exprs_of(e.range)) + "]";
        case ast::ExprKind::Object: {
            std::string out = "{";
            for (const auto& f : a.fields_of(e.range)) out += " " + in.name(f.name) + ":" + expr_text(a, in, f.value);
            return out + "}";
        }
        case ast::ExprKind::Member: return "(. " + expr_text(a, in, e.a) + " " + in.name(e.symbol) + ")";
        case ast::ExprKind::Index: return "([] " + expr_text(a, in, e.a) + " " + expr_text(a, in, e.b) + ")";
        case ast::ExprKind::Call: return "(call " + expr_text(a, in, e.a) + list(a.exprs_of(e.range)) + ")";
        case ast::ExprKind::Function: {
            const ast::FnDef& f = a.functions[e.index];
            std::string out = "(fn (";
            for (std::size_t i = 0; i < f.params.size(); ++i) out += (i ? " " : "") + in.name(f.params[i]);
            out += ") ";
            // The braces show which form of body was parsed: `x => x` gives `(fn (x) x)`, and `x
            // => { return x }` gives `(fn (x) {(return x)})`.
            out += f.block ? "{" + stmts_text(a, in, a.body_of(f)) + "}" : expr_text(a, in, f.start);
            return out + ")";
        }
        case ast::ExprKind::Await: return "(await " + expr_text(a, in, e.a) + ")";
        case ast::ExprKind::New: return "(new " + expr_text(a, in, e.a) + ")";
        case ast::ExprKind::Unary:
            // Negation prints as `neg` so that it can't be taken for the binary minus. The leading
            // `std::string` is needed because two character pointers can't be joined with `+`.
            return std::string("(") + (e.unary_op == ast::UnaryOp::Not ? "!" : "neg") + " " + expr_text(a, in, e.a) + ")";
        case ast::ExprKind::Binary:
            return std::string("(") + binary[static_cast<int>(e.binary_op)] + " " + expr_text(a, in, e.a) + " " +
                   expr_text(a, in, e.b) + ")";
        case ast::ExprKind::Logical:
            return std::string("(") + logical[static_cast<int>(e.logical_op)] + " " + expr_text(a, in, e.a) + " " +
                   expr_text(a, in, e.b) + ")";
        case ast::ExprKind::Conditional:
            return "(? " + expr_text(a, in, e.a) + " " + expr_text(a, in, e.b) + " " + expr_text(a, in, e.c) + ")";
    }
    return "?";
}

}  // namespace wf_front_end_print
