/*
 * Appends nodes to the tree's arenas and stores each source position at its node's index, so both
 * vectors must grow together for ids to match.
 */
#include "ralo_workflow/ast.hpp"

namespace ralo_workflow::ast {

ExprId Ast::push_expr(Expr e, std::uint32_t line, std::uint32_t column) {
    exprs.push_back(std::move(e));
    expr_positions.push_back(Position{line, column});
    return static_cast<ExprId>(exprs.size() - 1);
}

StmtId Ast::push_stmt(Stmt s, std::uint32_t line, std::uint32_t column) {
    stmts.push_back(std::move(s));
    stmt_positions.push_back(Position{line, column});
    return static_cast<StmtId>(stmts.size() - 1);
}

}  // namespace ralo_workflow::ast
