/*
 * Builds the syntax tree from the token list by recursive descent. Statements call into
 * expressions, which go down from conditionals through the binary levels, prefix operators and
 * postfix links to primaries. Finished nodes are appended to the tables of `ast_` and refer to
 * each other by id, while child lists are gathered in local vectors and appended in one piece
 * after their nested parses, so that each range is contiguous. `nesting_` limits recursion, and
 * separate link counters limit trees that grow in loops. Errors are thrown as `DiagnosticError`
 * and are not caught here.
 */
#include "ralo_workflow/parser.hpp"

#include <fmt/format.h>

namespace ralo_workflow::parser {

using ast::Expr;
using ast::ExprKind;
using ast::Stmt;
using ast::StmtKind;
using lexer::Keyword;

// Builds the diagnostic without throwing it, at the position the caller passes. The word is looked
// up in a table of hints, and one that appears in no row keeps the general hint.
Diagnostic unsupported_keyword(std::uint32_t line, std::uint32_t column, std::string_view word) {
    struct Help {
        std::string_view words[4];
        const char* text;
    };
    // Words in one row share a hint. A row has four slots, and those it does not fill are empty
    // views, which the search skips. A fifth word needs a larger array.
    static constexpr Help helps[] = {
        {{"var"}, "declare values with `const`, or `let` when they change"},
        {{"class"}, "workflow scripts hold data in objects and arrays only"},
        {{"function"}, "use an arrow function, for example `file => agent(...)`"},
        {{"try", "catch", "finally", "throw"},
         "an agent that fails returns null. Test for it, for example `results.filter(Boolean)`"},
        {{"switch", "case"}, "use `if` and `else if`"},
        {{"do"}, "use `while (condition) { ... }`"},
        {{"import", "require"},
         "a workflow script loads no modules. Put work that needs a library into an agent's task"},
        {{"typeof", "instanceof"},
         "test the shape directly, for example `Array.isArray(value)` or `value === null`"},
        {{"in"}, "use `Object.keys(value).includes(name)`"},
        {{"delete"}, "build a new object with the fields you want"},
        {{"async"}, "the whole script is already asynchronous. Use `await` directly"},
        {{"undefined"}, "use `null`, which is the only empty value in a workflow script"},
    };
    const char* help = "this keyword is not part of the workflow script subset";
    for (const Help& h : helps) {
        for (std::string_view w : h.words) {
            if (!w.empty() && w == word) help = h.text;
        }
    }
    Diagnostic d(fmt::format("`{}` is not supported", word), line, column);
    d.help = help;
    return d;
}

namespace {

// Restores the nesting counter when a nested parse finishes normally.
struct Nested {
    std::uint32_t& counter;
    // The guard must be created after `enter()` has succeeded, since it undoes exactly one
    // increment. It also runs while an exception unwinds.
    ~Nested() {
        // The counter is unsigned, so decrementing it at zero would wrap to a huge depth.
        if (counter > 0) --counter;
    }
};

// The kind must be tested as well: `keyword` defaults to `Null`, so a `(` token would otherwise
// pass for the keyword `null`.
bool is_keyword(const Tok& t, Keyword k) { return t.kind == TokKind::Keyword && t.keyword == k; }

}  // namespace

Parser::Parser(const std::vector<Token>& tokens, lexer::Interner& interner, Symbol meta_symbol)
    : tokens_(tokens), meta_symbol_(meta_symbol), interner_(interner) {}

const Token& Parser::current() const { return peek_token(0); }

// Reading past the end gives the last token, which is `End` in a list made by the lexer, so
// lookahead needs no bounds checks in callers. The list must hold at least one token, because
// `back()` on an empty vector is undefined.
const Token& Parser::peek_token(std::size_t ahead) const {
    const std::size_t i = index_ + ahead;
    return i < tokens_.size() ? tokens_[i] : tokens_.back();
}

// Consumes the current token only on a full match of kind and payload, and otherwise leaves the
// cursor alone. This lets callers try alternatives one after another.
bool Parser::eat(const Tok& tok) {
    if (!(current().tok == tok)) return false;
    advance();
    return true;
}

// The token built here has default payloads, so this form suits punctuation. Names, numbers and
// strings are also compared by payload and have to be tested through their kind.
bool Parser::eat(TokKind kind) { return eat(Tok::punct(kind)); }

// `context` completes the message, as in "expected `(` after `if`, found ...". On failure nothing
// is consumed, so the error points at the unexpected token.
void Parser::expect(TokKind kind, std::string_view context) {
    if (eat(kind)) return;
    error(fmt::format("expected {} {}, found {}", Tok::punct(kind).describe(), context, current().tok.describe()));
}

// Parses the rest of a list whose opening token is already consumed, up to and including `close`.
// `item` must consume one element and stop at the comma or the closing token. The list may be
// empty.
template <class Item>
void Parser::comma_list(TokKind close, std::string_view context, Item item) {
    if (eat(close)) return;
    for (;;) {
        item();
        if (eat(TokKind::Comma)) {
            // One trailing comma is allowed, as in `[1, 2,]`. In `[1,,2]` the second comma reaches
            // `item`, which rejects it.
            if (eat(close)) return;
            continue;
        }
        expect(close, context);
        return;
    }
}

// Reports at the current token, so a caller that wants another position must raise the error
// before advancing, move the cursor back, or throw its own diagnostic. Callers rely on this never
// returning.
void Parser::error(std::string message) const {
    throw diagnostic::DiagnosticError(Diagnostic(std::move(message), current().line, current().column));
}

void Parser::error(std::string message, std::string help) const {
    Diagnostic d(std::move(message), current().line, current().column);
    d.help = std::move(help);
    throw diagnostic::DiagnosticError(std::move(d));
}

// Called on each recursive step of the grammar and paired with a `Nested` guard in the caller. It
// throws before the call stack can grow without bound on input such as a long run of `(`.
void Parser::enter() {
    ++nesting_;
    // Depth `max_nesting` itself is still accepted; the next level is refused.
    if (nesting_ > max_nesting) {
        error("this script nests too deeply", "split the work into separate statements or separate phases");
    }
}

void Parser::leave() noexcept {
    if (nesting_ > 0) --nesting_;
}

// Chains such as `a + b + c` or `a.b.c` are built in a loop and use no parser stack, yet each link
// puts the tree one level deeper. The caller owns the counter and starts a new one for each chain.
void Parser::chain_link(std::uint32_t& links) {
    if (++links > max_chain) {
        error("this script nests too deeply", "split the work into separate statements or separate phases");
    }
}

// Call this only when all the children are parsed, since nested blocks append their own lists to
// the same table. With 5 entries present and 3 ids the range is {5, 3}; an empty list gives length
// 0.
Range Parser::append_stmts(const std::vector<StmtId>& ids) {
    const Range r{static_cast<std::uint32_t>(ast_.stmt_lists.size()), static_cast<std::uint32_t>(ids.size())};
    ast_.stmt_lists.insert(ast_.stmt_lists.end(), ids.begin(), ids.end());
    return r;
}

// The same scheme for call arguments and array elements, in the expression table.
Range Parser::append_exprs(const std::vector<ExprId>& ids) {
    const Range r{static_cast<std::uint32_t>(ast_.expr_lists.size()), static_cast<std::uint32_t>(ids.size())};
    ast_.expr_lists.insert(ast_.expr_lists.end(), ids.begin(), ids.end());
    return r;
}

// `what` names the role of the identifier in the message, for example "a loop variable name". A
// reserved word gets its own wording, as it looks like a name to the script's author.
Symbol Parser::identifier(std::string_view what) {
    // The reference points into the token list, not at the cursor, so `t` can still be read after
    // `advance()`.
    const Tok& t = current().tok;
    if (t.kind == TokKind::Name) {
        advance();
        return t.symbol;
    }
    if (is_keyword(t, Keyword::Reserved)) {
        error(fmt::format("`{}` is a reserved word and cannot be used as {}", t.reserved, what));
    }
    error(fmt::format("expected {}, found {}", what, t.describe()));
}

// ---- statements -------------------------------------------------------

StmtId Parser::statement() {
    enter();
    Nested guard{nesting_};
    const Token& first = current();
    // The statement is positioned at its first token, so the position is taken before the cursor
    // moves.
    const std::uint32_t line = first.line, column = first.column;
    const Tok& t = first.tok;
    Stmt s;
    if (t.kind == TokKind::Semi) {
        advance();
        s.kind = StmtKind::Expr;
        // A lone `;` becomes an expression statement over a default `Expr`, the same node that
        // `primary()` makes for `null`.
        s.a = ast_.push_expr(Expr{}, line, column);
        return ast_.push_stmt(std::move(s), line, column);
    }
    if (t.kind == TokKind::Keyword) {
        switch (t.keyword) {
            case Keyword::Const:
            case Keyword::Let:
                advance();
                // `const` and `let` both give a `Declare` statement. An initializer is required,
                // so `let x;` fails at the `;`.
                s.kind = StmtKind::Declare;
                s.symbol = identifier("a variable name");
                expect(TokKind::Assign, "after a variable name");
                s.a = expression();
                // Semicolons are optional: one is consumed if present, and otherwise the statement
                // ends where its expression can go no further.
                eat(TokKind::Semi);
                return ast_.push_stmt(std::move(s), line, column);
            case Keyword::If:
                advance();
                s.kind = StmtKind::If;
                expect(TokKind::LParen, "after `if`");
                s.a = expression();
                expect(TokKind::RParen, "after an `if` condition");
                s.body = block_or_statement();
                // An inner `if` gets the first chance to take the `else`, so it binds to the
                // nearest one. `else if` needs no rule of its own, as the second `if` is simply
                // the single statement of the `else` branch.
                if (eat(Tok::kw(Keyword::Else))) s.other = block_or_statement();
                return ast_.push_stmt(std::move(s), line, column);
            case Keyword::For:
                return for_of(line, column);
            case Keyword::While:
                advance();
                s.kind = StmtKind::While;
                expect(TokKind::LParen, "after `while`");
                s.a = expression();
                expect(TokKind::RParen, "after a `while` condition");
                s.body = block_or_statement();
                return ast_.push_stmt(std::move(s), line, column);
            case Keyword::Break:
            case Keyword::Continue:
                advance();
                s.kind = t.keyword == Keyword::Break ? StmtKind::Break : StmtKind::Continue;
                eat(TokKind::Semi);
                return ast_.push_stmt(std::move(s), line, column);
            case Keyword::Return: {
                advance();
                s.kind = StmtKind::Return;
                const Token& next = current();
                // A value has to begin on the line of the `return`. With `return` on one line and
                // `x` on the next, this is a bare return and `x` becomes a separate statement.
                const bool bare = next.tok.kind == TokKind::RBrace || next.tok.kind == TokKind::Semi ||
                                  next.tok.kind == TokKind::End || next.line > line;
                if (!bare) {
                    // Tells a returned expression apart from a bare `return`, which leaves `a` at
                    // its default.
                    s.has_value = true;
                    s.a = expression();
                }
                eat(TokKind::Semi);
                return ast_.push_stmt(std::move(s), line, column);
            }
            case Keyword::Export:
                return meta_declaration(line, column);
            case Keyword::Reserved:
                throw diagnostic::DiagnosticError(unsupported_keyword(line, column, t.reserved));
            default:
                // `await`, `new`, `true`, `false` and `null` can begin an expression and are
                // handled below. Stray ones such as `else` or `of` go the same way and are refused
                // in `primary()`.
                break;
        }
    }
    // An expression statement, or an assignment.
    const ExprId target = nested_conditional();
    // Assignment exists only as a statement, so the target is first parsed as an ordinary
    // expression and checked afterwards. In `a = b = 1` the second `=` is an error.
    if (eat(TokKind::Assign)) {
        // The kind is copied out rather than held by reference, because parsing the right side
        // appends to `ast_.exprs` and may move its elements.
        const ExprKind k = ast_.exprs[target].kind;
        // `a + b = 1` is refused here, while `(a) = 1` passes because parentheses leave no node
        // behind.
        if (k != ExprKind::Name && k != ExprKind::Member && k != ExprKind::Index) {
            error("only a name, a field, or an index can be assigned");
        }
        s.kind = StmtKind::Assign;
        s.a = target;
        s.b = expression();
        eat(TokKind::Semi);
        return ast_.push_stmt(std::move(s), line, column);
    }
    eat(TokKind::Semi);
    s.kind = StmtKind::Expr;
    s.a = target;
    return ast_.push_stmt(std::move(s), line, column);
}

// Expects the `{` to be consumed already. It returns ids instead of a range, so the caller appends
// them after every nested block has stored its own list.
std::vector<StmtId> Parser::block_statements() {
    std::vector<StmtId> ids;
    // Stopping at `End` as well keeps an unclosed block from looping and lets `expect` report the
    // missing brace.
    while (current().tok.kind != TokKind::RBrace && current().tok.kind != TokKind::End) {
        ids.push_back(statement());
    }
    expect(TokKind::RBrace, "to close a block");
    return ids;
}

Range Parser::block_or_statement() {
    // A `{` in this position opens a block. At the start of a statement it is read as an object
    // literal instead, since `statement()` has no case for it.
    if (eat(TokKind::LBrace)) return append_stmts(block_statements());
    const StmtId id = statement();
    // A single statement is stored as a list of length one, so bodies with and without braces have
    // the same shape.
    return append_stmts({id});
}

// Entered with `for` as the current token, whose position is passed in. Unsupported loop forms
// fail with one shared message and hint, whichever token gives them away.
StmtId Parser::for_of(std::uint32_t line, std::uint32_t column) {
    static constexpr const char* message = "only `for (const item of list)` is supported";
    static constexpr const char* help =
        "counted loops are not available. To run one agent per item, use `pipeline(list, item => agent(...))`";
    advance();
    expect(TokKind::LParen, "after `for`");
    const Tok& t = current().tok;
    if (!is_keyword(t, Keyword::Const) && !is_keyword(t, Keyword::Let)) error(message, help);
    advance();
    Stmt s;
    s.kind = StmtKind::ForOf;
    s.symbol = identifier("a loop variable name");
    // `for (let i = 0; ...)` is caught here: `let` and `i` are accepted, but `=` follows where
    // `of` is needed.
    if (!eat(Tok::kw(Keyword::Of))) error(message, help);
    s.a = nested_conditional();
    expect(TokKind::RParen, "after the list in a `for` loop");
    s.body = block_or_statement();
    return ast_.push_stmt(std::move(s), line, column);
}

// Entered with `export` as the current token. Each part of the only accepted form, `export const
// meta = { ... }`, is checked in order, so the message fits the first part that differs.
StmtId Parser::meta_declaration(std::uint32_t line, std::uint32_t column) {
    advance();  // export
    if (!is_keyword(current().tok, Keyword::Const)) {
        error("only `export const meta = { ... }` may be exported",
              "declare everything else with `const` and no `export`");
    }
    advance();
    const Symbol name = identifier("a name");
    // Names are interned, so comparing symbols is the same as comparing their texts.
    if (name != meta_symbol_) {
        error("only `meta` may be exported", "a script exports one metadata object and nothing else");
    }
    expect(TokKind::Assign, "after `meta`");
    const ExprId value = nested_conditional();
    // Only the outer shape is checked here; the fields may hold any expression the grammar
    // accepts.
    if (ast_.exprs[value].kind != ExprKind::Object) {
        error("`meta` must be an object literal",
              "write `export const meta = { name: '...', description: '...' }`");
    }
    if (meta_) error("`meta` is declared more than once");
    meta_ = value;
    eat(TokKind::Semi);
    // Besides being recorded in `meta_`, the object is declared like any other variable, just as
    // `const meta = ...` would be.
    Stmt s;
    s.kind = StmtKind::Declare;
    s.symbol = name;
    s.a = value;
    return ast_.push_stmt(std::move(s), line, column);
}

// ---- expressions ------------------------------------------------------

ExprId Parser::expression() {
    // Every re-entry into the expression grammar costs a nesting level here, on top of the levels
    // taken by `binary()`.
    enter();
    Nested guard{nesting_};
    return conditional();
}

ExprId Parser::nested_conditional() {
    enter();
    Nested guard{nesting_};
    return conditional();
}

// Without a `?` the test is returned unchanged, so plain expressions gain no extra node.
ExprId Parser::conditional() {
    const ExprId test = binary(0);
    if (!eat(TokKind::Question)) return test;
    Expr e;
    e.kind = ExprKind::Conditional;
    e.a = test;
    e.b = nested_conditional();
    expect(TokKind::Colon, "in a `? :` expression");
    // Parsing a full conditional here makes the operator group to the right: `a ? b : c ? d : e`
    // is `a ? b : (c ? d : e)`.
    e.c = nested_conditional();
    // Positioned at its test expression.
    const ast::Position p = ast_.expr_positions[test];
    return ast_.push_expr(std::move(e), p.line, p.column);
}

ExprId Parser::binary(int level) {
    if (level > 5) return unary();
    // Levels 0 to 5 each hold a nesting level while they descend. With the one from
    // `expression()`, a pair of parentheses costs seven, which matters when `max_nesting` is
    // changed.
    enter();
    Nested guard{nesting_};
    ExprId left = binary(level + 1);
    for (std::uint32_t links = 0;;) {
        const Token& op = current();
        Expr e;
        bool matched = true;
        switch (level) {
            case 0:
                e.kind = ExprKind::Logical;
                if (op.tok.kind == TokKind::OrOr) e.logical_op = ast::LogicalOp::Or;
                else if (op.tok.kind == TokKind::Nullish) e.logical_op = ast::LogicalOp::Nullish;
                else matched = false;
                break;
            case 1:
                e.kind = ExprKind::Logical;
                e.logical_op = ast::LogicalOp::And;
                matched = op.tok.kind == TokKind::AndAnd;
                break;
            case 2:
                e.kind = ExprKind::Binary;
                if (op.tok.kind == TokKind::StrictEq) e.binary_op = ast::BinaryOp::StrictEq;
                else if (op.tok.kind == TokKind::StrictNe) e.binary_op = ast::BinaryOp::StrictNe;
                else matched = false;
                break;
            case 3:
                e.kind = ExprKind::Binary;
                if (op.tok.kind == TokKind::Lt) e.binary_op = ast::BinaryOp::Lt;
                else if (op.tok.kind == TokKind::Le) e.binary_op = ast::BinaryOp::Le;
                else if (op.tok.kind == TokKind::Gt) e.binary_op = ast::BinaryOp::Gt;
                else if (op.tok.kind == TokKind::Ge) e.binary_op = ast::BinaryOp::Ge;
                else matched = false;
                break;
            case 4:
                e.kind = ExprKind::Binary;
                if (op.tok.kind == TokKind::Plus) e.binary_op = ast::BinaryOp::Add;
                else if (op.tok.kind == TokKind::Minus) e.binary_op = ast::BinaryOp::Sub;
                else matched = false;
                break;
            default:
                e.kind = ExprKind::Binary;
                if (op.tok.kind == TokKind::Star) e.binary_op = ast::BinaryOp::Mul;
                else if (op.tok.kind == TokKind::Slash) e.binary_op = ast::BinaryOp::Div;
                else if (op.tok.kind == TokKind::Percent) e.binary_op = ast::BinaryOp::Rem;
                else matched = false;
                break;
        }
        // An operator of another level ends the loop and is left for an outer call; the
        // half-filled `e` is dropped.
        if (!matched) return left;
        chain_link(links);
        const std::uint32_t line = op.line, column = op.column;
        advance();
        e.a = left;
        // The right operand is parsed one level up, so it cannot swallow another operator of this
        // level. That makes chains group to the left: `10 - 4 - 3` is `(10 - 4) - 3`, which is 3.
        e.b = binary(level + 1);
        // The node is positioned at its operator, not at its left operand.
        left = ast_.push_expr(std::move(e), line, column);
    }
}

ExprId Parser::unary() {
    // A run of prefix operators is collected first and applied afterwards, so
    // an arbitrarily long run takes no stack.
    struct Prefix {
        // `op` has meaning only for `Unary` entries. `Await` and `New` carry `Not` merely to fill
        // the field.
        ExprKind kind;
        ast::UnaryOp op;
        std::uint32_t line, column;
    };
    std::vector<Prefix> prefixes;
    for (;;) {
        const Token& t = current();
        if (is_keyword(t.tok, Keyword::Await)) {
            prefixes.push_back({ExprKind::Await, ast::UnaryOp::Not, t.line, t.column});
        } else if (is_keyword(t.tok, Keyword::New)) {
            prefixes.push_back({ExprKind::New, ast::UnaryOp::Not, t.line, t.column});
        } else if (t.tok.kind == TokKind::Not) {
            prefixes.push_back({ExprKind::Unary, ast::UnaryOp::Not, t.line, t.column});
        } else if (t.tok.kind == TokKind::Minus) {
            prefixes.push_back({ExprKind::Unary, ast::UnaryOp::Neg, t.line, t.column});
        } else if (t.tok.kind == TokKind::Plus) {
            // A binary `+` is consumed by `binary()`, so one seen here stands where an operand
            // should begin.
            error("a leading `+` is not supported", "use `Number(value)` to convert a string to a number");
        } else if (t.tok.kind == TokKind::PlusPlus || t.tok.kind == TokKind::MinusMinus) {
            const bool inc = t.tok.kind == TokKind::PlusPlus;
            error(fmt::format("`{}` is not supported", inc ? "++" : "--"),
                  fmt::format("use `{}`, or walk a list with `for (const item of list)`",
                              inc ? "count = count + 1" : "count = count - 1"));
        } else {
            break;
        }
        // Prefix operators do not count against the nesting limit, but each
        // one is a level of the tree that later stages walk; a run longer
        // than the limit is refused the same way.
        if (prefixes.size() >= max_nesting) {
            error("this script nests too deeply", "split the work into separate statements or separate phases");
        }
        advance();
    }
    // Postfix links are parsed before any prefix is applied, so `await a.b()` awaits the result of
    // the call and `-x[0]` negates the element.
    ExprId operand = postfix();
    // Working backwards puts the operator nearest the operand innermost: `-!x` becomes a negation
    // around a logical not.
    for (auto it = prefixes.rbegin(); it != prefixes.rend(); ++it) {
        Expr e;
        e.kind = it->kind;
        e.unary_op = it->op;
        e.a = operand;
        operand = ast_.push_expr(std::move(e), it->line, it->column);
    }
    return operand;
}

// Wraps a primary in calls, indexes and field accesses from left to right, each new node taking
// the previous one as its `a`. In `a.b(c)` the call therefore has the member access as its callee.
ExprId Parser::postfix() {
    ExprId expr = primary();
    for (std::uint32_t links = 0;;) {
        const Token& t = current();
        // As semicolons are optional, a `(` or `[` on a new line starts another statement instead
        // of continuing this one. The line compared is that of the previous token, so `)(` still
        // links after a call spread over several lines. The index tests keep `index_ - 1` in
        // range.
        const bool same_line = index_ == 0 || index_ > tokens_.size() || t.line <= tokens_[index_ - 1].line;
        // A `.` may continue the chain from the next line, since no statement can begin with one.
        const bool link = t.tok.kind == TokKind::Dot || ((t.tok.kind == TokKind::LParen || t.tok.kind == TokKind::LBracket) && same_line);
        if (link) chain_link(links);
        if (t.tok.kind == TokKind::LParen && same_line) {
            advance();
            std::vector<ExprId> args;
            // Arguments are collected locally because calls inside them append their own lists to
            // the shared table first.
            comma_list(TokKind::RParen, "to close a call", [&] { args.push_back(nested_conditional()); });
            Expr e;
            e.kind = ExprKind::Call;
            e.a = expr;
            e.range = append_exprs(args);
            // Links are positioned at their `(`, `[` or `.` token.
            expr = push(std::move(e), t);
        } else if (t.tok.kind == TokKind::LBracket && same_line) {
            advance();
            Expr e;
            e.kind = ExprKind::Index;
            e.a = expr;
            e.b = nested_conditional();
            expect(TokKind::RBracket, "to close an index");
            expr = push(std::move(e), t);
        } else if (t.tok.kind == TokKind::Dot) {
            advance();
            const Tok& name = current().tok;
            Expr e;
            e.kind = ExprKind::Member;
            e.a = expr;
            if (name.kind == TokKind::Name) {
                e.symbol = name.symbol;
            } else if (name.kind == TokKind::Keyword) {
                // Keywords are valid field names, as in `x.new` or `x.delete`. They carry no
                // symbol of their own, so the text is interned here; for a reserved word that text
                // comes from the token.
                e.symbol = interner_.intern(name.keyword == Keyword::Reserved ? name.reserved
                                                                              : lexer::keyword_text(name.keyword));
            } else {
                error(fmt::format("expected a field name after `.`, found {}", name.describe()));
            }
            advance();
            expr = push(std::move(e), t);
        } else if (t.tok.kind == TokKind::PlusPlus || t.tok.kind == TokKind::MinusMinus) {
            const bool inc = t.tok.kind == TokKind::PlusPlus;
            error(fmt::format("`{}` is not supported", inc ? "++" : "--"),
                  fmt::format("use `{}`, or walk a list with `for (const item of list)`",
                              inc ? "count = count + 1" : "count = count - 1"));
        } else {
            return expr;
        }
    }
}

// Looks ahead without moving the cursor, which must be at a `(`; a `)` met first would wrap
// `depth` below zero. For `(a, b) => a` the depth goes to 1, returns to 0 at the `)`, and the next
// token decides. Nested groups are scanned again when they are parsed in turn.
bool Parser::arrow_follows() const {
    // From a `(`: find the `)` that closes it, counting parentheses only.
    std::size_t depth = 0;
    for (std::size_t i = index_; i < tokens_.size(); ++i) {
        const TokKind k = tokens_[i].tok.kind;
        if (k == TokKind::End) return false;
        if (k == TokKind::LParen) {
            ++depth;
        } else if (k == TokKind::RParen) {
            if (--depth == 0) return i + 1 < tokens_.size() && tokens_[i + 1].tok.kind == TokKind::Arrow;
        }
    }
    return false;
}

ExprId Parser::parenthesised() {
    const Token& open = current();
    // The choice is made before anything is consumed, because `(a)` may be a group or a parameter
    // list until the token after its `)` is known. Once it counts as a parameter list, `(a + 1) =>
    // a` fails at the `+`.
    if (arrow_follows()) {
        advance();
        std::vector<Symbol> params;
        comma_list(TokKind::RParen, "to close a parameter list",
                   [&] { params.push_back(identifier("a parameter name")); });
        expect(TokKind::Arrow, "after a parameter list");
        return arrow_body(std::move(params), open.line, open.column);
    }
    advance();
    const ExprId inner = expression();
    expect(TokKind::RParen, "to close a group");
    // A group makes no node: parentheses affect only how the tree is shaped.
    return inner;
}

// Shared by the `x => ...` and `(x) => ...` forms, with the arrow already consumed and the
// position being that of the first token of the parameters.
ExprId Parser::arrow_body(std::vector<Symbol> params, std::uint32_t line, std::uint32_t column) {
    enter();
    Nested guard{nesting_};
    ast::FnDef f;
    f.params = std::move(params);
    // A `{` after the arrow is taken as a block, so returning an object needs parentheses: `() =>
    // ({ a: 1 })`.
    if (eat(TokKind::LBrace)) {
        const Range body = append_stmts(block_statements());
        f.block = true;
        // `start` has two meanings: with `block` set it is the beginning of a range in the
        // statement lists, and otherwise the id of the body expression. Readers must test `block`
        // first.
        f.start = body.start;
        f.length = body.length;
    } else {
        f.start = nested_conditional();
    }
    ast_.functions.push_back(std::move(f));
    Expr e;
    e.kind = ExprKind::Function;
    // Taken after the push, so it is the index of this function. Functions inside the body were
    // stored earlier and have lower indexes.
    e.index = static_cast<std::uint32_t>(ast_.functions.size() - 1);
    return ast_.push_expr(std::move(e), line, column);
}

// Parses the operand at the bottom of the grammar and gives it the position of its first token.
// Cases that match nothing reach the error at the end with the cursor unmoved, so the message
// names the offending token.
ExprId Parser::primary() {
    const Token& t = current();
    Expr e;
    switch (t.tok.kind) {
        case TokKind::Number:
            advance();
            e.kind = ExprKind::Number;
            e.number = t.tok.number;
            return push(std::move(e), t);
        case TokKind::Str:
            advance();
            e.kind = ExprKind::Str;
            e.text = t.tok.text;
            return push(std::move(e), t);
        case TokKind::Keyword:
            switch (t.tok.keyword) {
                case Keyword::True:
                case Keyword::False:
                    advance();
                    e.kind = ExprKind::Bool;
                    e.flag = t.tok.keyword == Keyword::True;
                    return push(std::move(e), t);
                case Keyword::Null:
                    advance();
                    // `e` is pushed with its defaults, which is how `null` is represented.
                    return push(std::move(e), t);
                case Keyword::Reserved:
                    throw diagnostic::DiagnosticError(unsupported_keyword(t.line, t.column, t.tok.reserved));
                default:
                    break;
            }
            break;
        case TokKind::Name:
            advance();
            // One parameter needs no parentheses. Checking for the arrow after the name is enough,
            // so no longer lookahead is needed here.
            if (eat(TokKind::Arrow)) return arrow_body({t.tok.symbol}, t.line, t.column);
            e.kind = ExprKind::Name;
            e.symbol = t.tok.symbol;
            return push(std::move(e), t);
        case TokKind::LParen:
            return parenthesised();
        case TokKind::LBracket:
            return array_literal();
        case TokKind::LBrace:
            return object_literal();
        case TokKind::TemplateStart:
            return template_literal();
        default:
            break;
    }
    error(fmt::format("expected a value, found {}", t.tok.describe()));
}

ExprId Parser::array_literal() {
    const Token& open = current();
    advance();
    std::vector<ExprId> elements;
    // Elements cannot be left out: in `[1, , 2]` the second comma is parsed as an element and
    // refused.
    comma_list(TokKind::RBracket, "to close an array", [&] { elements.push_back(nested_conditional()); });
    Expr e;
    e.kind = ExprKind::Array;
    e.range = append_exprs(elements);
    return push(std::move(e), open);
}

// Keys may be names, strings or keywords, and all become symbols. Repeated keys are not merged or
// refused here; each adds a field in source order.
ExprId Parser::object_literal() {
    const Token& open = current();
    advance();
    std::vector<ast::Field> fields;
    comma_list(TokKind::RBrace, "to close an object", [&] {
        const Token& key = current();
        Symbol name = 0;
        if (key.tok.kind == TokKind::Name) {
            name = key.tok.symbol;
        } else if (key.tok.kind == TokKind::Str) {
            // Interning gives a quoted key the symbol of the same plain name, so `{ "a": 1 }` and
            // `{ a: 1 }` produce equal fields.
            name = interner_.intern(*key.tok.text);
        } else if (key.tok.kind == TokKind::Keyword) {
            name = interner_.intern(key.tok.keyword == Keyword::Reserved ? key.tok.reserved
                                                                         : lexer::keyword_text(key.tok.keyword));
        } else if (key.tok.kind == TokKind::LBracket) {
            error("computed object keys are not supported",
                  "write the key directly, for example `{ label: value }`");
        } else {
            error(fmt::format("expected a field name, found {}", key.tok.describe()));
        }
        advance();
        ExprId value;
        if (eat(TokKind::Colon)) {
            value = nested_conditional();
        } else if (key.tok.kind != TokKind::Name) {
            // Only a name can stand for itself as a shorthand field: a
            // keyword, reserved word or string there is no field name
            // (`{ const x = 1 }` read as a block lands here).
            index_ -= 1;
            error(fmt::format("expected a field name, found {}", key.tok.describe()));
        } else {
            // The shorthand `{ a }` stands for `{ a: a }`: the value is a name expression placed
            // at the key.
            Expr shorthand;
            shorthand.kind = ExprKind::Name;
            shorthand.symbol = name;
            value = push(std::move(shorthand), key);
        }
        fields.push_back(ast::Field{name, value});
    });
    Expr e;
    e.kind = ExprKind::Object;
    // The start is read only now, after inner objects have stored their fields. For `{ a: { b: 1 }
    // }` on an empty table the inner object gets {0, 1} and the outer one {1, 1}.
    e.range = Range{static_cast<std::uint32_t>(ast_.fields.size()), static_cast<std::uint32_t>(fields.size())};
    ast_.fields.insert(ast_.fields.end(), fields.begin(), fields.end());
    return push(std::move(e), open);
}

// Collects text pieces and interpolated expressions in source order: a template reading `hi
// ${name}!` becomes the text "hi ", the expression and the text "!".
ExprId Parser::template_literal() {
    const Token& open = current();
    advance();
    std::vector<ast::TemplatePart> parts;
    for (;;) {
        const Token& t = current();
        if (t.tok.kind == TokKind::TemplateText) {
            advance();
            // Empty pieces are dropped, so a template made of one interpolation has a single part
            // and an empty template has none.
            if (!t.tok.text->empty()) parts.push_back(ast::TemplatePart{true, t.tok.text, 0});
        } else if (t.tok.kind == TokKind::InterpStart) {
            advance();
            const ExprId inner = nested_conditional();
            expect(TokKind::InterpEnd, "to close `${`");
            // The flag is false for an expression part, which has an id and a null text; readers
            // must check it before using the text.
            parts.push_back(ast::TemplatePart{false, nullptr, inner});
        } else if (t.tok.kind == TokKind::TemplateEnd) {
            advance();
            break;
        } else {
            // The lexer always closes a template; anything else is a bug
            // upstream, reported rather than trusted.
            error(fmt::format("expected a value, found {}", t.tok.describe()));
        }
    }
    Expr e;
    e.kind = ExprKind::Template;
    // As with object fields, the range is fixed after the loop, since templates nested in an
    // interpolation append their parts first.
    e.range = Range{static_cast<std::uint32_t>(ast_.template_parts.size()), static_cast<std::uint32_t>(parts.size())};
    ast_.template_parts.insert(ast_.template_parts.end(), parts.begin(), parts.end());
    return push(std::move(e), open);
}

}  // namespace ralo_workflow::parser
