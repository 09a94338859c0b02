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

class Scope {
public:
    explicit Scope(std::shared_ptr<Scope> parent = nullptr) : parent_(std::move(parent)) {}

    static std::shared_ptr<Scope> child(std::shared_ptr<Scope> parent) {
        return std::make_shared<Scope>(std::move(parent));
    }

    // Replaces the symbol's value in this scope, or adds the symbol.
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
    mutable std::mutex lock_;
    std::vector<std::pair<ast::Symbol, Value>> vars_;
    std::shared_ptr<Scope> parent_;
};

}  // namespace ralo_workflow::interp
