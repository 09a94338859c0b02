#pragma once

// The syntax tree of a workflow script: flat arenas of expressions and
// statements addressed by 32-bit ids, each node with its source position;
// sequences (elements, arguments, fields, template parts, statement blocks)
// are ranges into shared lists.

#include "ralo_workflow/lexer.hpp"

#include <cstdint>
#include <span>
#include <vector>

namespace ralo_workflow::ast {

using lexer::SharedText;
using ExprId = std::uint32_t;
using StmtId = std::uint32_t;
using Symbol = std::uint32_t;

struct Range {
    std::uint32_t start = 0;
    std::uint32_t length = 0;
    bool empty() const noexcept { return length == 0; }
    bool operator==(const Range&) const = default;
};

struct Position {
    std::uint32_t line = 1;
    std::uint32_t column = 1;
    bool operator==(const Position&) const = default;
};

enum class UnaryOp : std::uint8_t { Not, Neg };
enum class BinaryOp : std::uint8_t { Add, Sub, Mul, Div, Rem, StrictEq, StrictNe, Lt, Le, Gt, Ge };
enum class LogicalOp : std::uint8_t { And, Or, Nullish };

enum class ExprKind : std::uint8_t {
    Null, Bool, Number, Str, Template, Name, Array, Object, Member, Index, Call, Function,
    Await, Unary, Binary, Logical, Conditional, New,
};

// One expression node. Which fields mean something depends on the kind:
//   Bool: flag; Number: number; Str: text; Name: symbol;
//   Template: range of template_parts; Array: range of expr_lists;
//   Object: range of fields; Member: a (object), symbol (name);
//   Index: a (object), b (index); Call: a (callee), range (arguments);
//   Function: index (into functions); Await, New: a; Unary: unary_op, a;
//   Binary: binary_op, a, b; Logical: logical_op, a, b;
//   Conditional: a (test), b (then), c (else).
struct Expr {
    ExprKind kind = ExprKind::Null;
    bool flag = false;
    UnaryOp unary_op = UnaryOp::Not;
    BinaryOp binary_op = BinaryOp::Add;
    LogicalOp logical_op = LogicalOp::And;
    Symbol symbol = 0;
    std::uint32_t index = 0;
    ExprId a = 0, b = 0, c = 0;
    Range range;
    double number = 0;
    SharedText text;
};

enum class StmtKind : std::uint8_t { Declare, Assign, Expr, If, ForOf, While, Return, Break, Continue };

// One statement node:
//   Declare: symbol, a (value); Assign: a (target), b (value); Expr: a;
//   If: a (condition), body (then), other (else); ForOf: symbol, a (iterable),
//   body; While: a (condition), body; Return: has_value, a.
struct Stmt {
    StmtKind kind = StmtKind::Expr;
    bool has_value = false;
    Symbol symbol = 0;
    ExprId a = 0, b = 0;
    Range body, other;
};

struct Field {
    Symbol name = 0;
    ExprId value = 0;
};

// A literal piece of a template (never empty), or one interpolation.
struct TemplatePart {
    bool is_text = true;
    SharedText text;
    ExprId expr = 0;
};

// An arrow function: with `block` the body is the statement range
// (start, length) of stmt_lists, otherwise the expression `start`.
struct FnDef {
    std::vector<Symbol> params;
    bool block = false;
    std::uint32_t start = 0;
    std::uint32_t length = 0;
};

struct Ast {
    std::vector<Expr> exprs;
    std::vector<Position> expr_positions;
    std::vector<Stmt> stmts;
    std::vector<Position> stmt_positions;
    std::vector<ExprId> expr_lists;
    std::vector<StmtId> stmt_lists;
    std::vector<Field> fields;
    std::vector<TemplatePart> template_parts;
    std::vector<FnDef> functions;

    ExprId push_expr(Expr e, std::uint32_t line, std::uint32_t column);
    StmtId push_stmt(Stmt s, std::uint32_t line, std::uint32_t column);

    // Views of a range of one of the lists.
    template <class T>
    static std::span<const T> slice(const std::vector<T>& list, Range r) {
        return std::span<const T>(list).subspan(r.start, r.length);
    }
    std::span<const ExprId> exprs_of(Range r) const { return slice(expr_lists, r); }
    std::span<const StmtId> stmts_of(Range r) const { return slice(stmt_lists, r); }
    std::span<const Field> fields_of(Range r) const { return slice(fields, r); }
    std::span<const TemplatePart> parts_of(Range r) const { return slice(template_parts, r); }
    // The statements of a block-bodied function.
    std::span<const StmtId> body_of(const FnDef& f) const { return stmts_of(Range{f.start, f.length}); }
};

}  // namespace ralo_workflow::ast
