/*
 * Stores each scope's variables in a list searched from the front, and resolves a symbol by
 * walking from the innermost scope outwards. The walk holds one scope's lock at a time.
 */
#include "ralo_workflow/interp/scope.hpp"

namespace ralo_workflow::interp {

void Scope::declare(ast::Symbol symbol, Value value) {
    Value old;  // dropped after the lock is released
    std::lock_guard guard(lock_);
    for (auto& [s, v] : vars_) {
        if (s == symbol) {
            old = std::exchange(v, std::move(value));
            return;
        }
    }
    vars_.emplace_back(symbol, std::move(value));
}

bool Scope::assign(ast::Symbol symbol, Value value) {
    for (Scope* scope = this; scope != nullptr; scope = scope->parent_.get()) {
        // Declared before the guard and so destroyed after it: freeing the old value can free
        // whole containers or scopes, which must not happen under the lock.
        Value old;
        std::lock_guard guard(scope->lock_);
        for (auto& [s, v] : scope->vars_) {
            if (s == symbol) {
                old = std::exchange(v, std::move(value));
                return true;
            }
        }
    }
    return false;
}

std::optional<Value> Scope::lookup(ast::Symbol symbol) const {
    for (const Scope* scope = this; scope != nullptr; scope = scope->parent_.get()) {
        std::lock_guard guard(scope->lock_);
        for (const auto& [s, v] : scope->vars_) {
            if (s == symbol) return v;
        }
    }
    return std::nullopt;
}

void Scope::clear() {
    std::vector<std::pair<ast::Symbol, Value>> vars;
    {
        std::lock_guard guard(lock_);
        // A function value stored here may hold this very scope; emptying the list breaks that
        // cycle of references.
        vars.swap(vars_);
    }
}

}  // namespace ralo_workflow::interp
