#pragma once

// Variables of a running workflow script: one scope per block that owns
// one (an `if` body, a loop round, a function call), chained to the scope
// it sits in. Scopes are shared by the blocks running in them and by the
// function values created there.

#include "ralo_workflow/ast.hpp"
#include "ralo_workflow/value.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace ralo_workflow::interp {

using value::Value;

// A scope made against a budget is charged for itself and for the room of
// its variables (a function made in it keeps it alive as long as the
// function lives), and gives that back when it is freed.
class Scope {
public:
    // Throws `value::Overrun::Memory` when the budget has no room.
    explicit Scope(std::shared_ptr<Scope> parent = nullptr, value::BudgetRef budget = nullptr);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

    static std::shared_ptr<Scope> child(std::shared_ptr<Scope> parent, value::BudgetRef budget = nullptr) {
        return std::make_shared<Scope>(std::move(parent), std::move(budget));
    }

    // Replaces the symbol's value in this scope, or adds the symbol; throws
    // `value::Overrun::Memory` (and adds nothing) when a new variable finds
    // no room in the budget.
    void declare(ast::Symbol symbol, Value value);
    // Replaces the value in the nearest scope that holds the symbol; false
    // (and the value dropped) when none does.
    bool assign(ast::Symbol symbol, Value value);
    // The value in the nearest scope that holds the symbol.
    std::optional<Value> lookup(ast::Symbol symbol) const;

    // Drops every variable (after the lock is released).
    void clear();

    const std::shared_ptr<Scope>& parent() const noexcept { return parent_; }

private:
    using Var = std::pair<ast::Symbol, Value>;
    mutable std::mutex lock_;
    std::vector<Var> vars_;
    std::shared_ptr<Scope> parent_;
    value::BudgetRef budget_;
    std::size_t vars_charged_ = 0;  // guarded by `lock_`
};

}  // namespace ralo_workflow::interp
