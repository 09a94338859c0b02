/*
 * Stores script variables in a chain of scopes and keeps the memory budget in step with them.
 * Lookups and assignments walk from the inner scope outwards, locking one scope at a time, and the
 * first match wins, so an inner variable hides an outer one.
 */
#include "ralo_workflow/interp/scope.hpp"

namespace ralo_workflow::interp {

Scope::Scope(std::shared_ptr<Scope> parent, value::BudgetRef budget)
    : parent_(std::move(parent)), budget_(std::move(budget)) {
    // If this throws, the destructor doesn't run, so nothing is refunded that was never charged.
    if (budget_) budget_->charge(value::scope_charge);
}

Scope::~Scope() {
    if (budget_) budget_->refund(value::scope_charge + vars_charged_);
}

void Scope::declare(ast::Symbol symbol, Value value) {
    Value old;  // dropped after the lock is released
    std::lock_guard guard(lock_);
    for (auto& [s, v] : vars_) {
        if (s == symbol) {
            old = std::exchange(v, std::move(value));
            return;
        }
    }
    // Charged before the variable is added, so a throw leaves `vars_` and the count unchanged.
    vars_charged_ += value::reserve_charged(vars_, 1, budget_.get());
    vars_.emplace_back(symbol, std::move(value));
}

bool Scope::assign(ast::Symbol symbol, Value value) {
    for (Scope* scope = this; scope != nullptr; scope = scope->parent_.get()) {
        // Declared before the guard so that it is destroyed after the unlock.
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

// Also breaks the cycle between a scope and a function stored in it that keeps it alive.
void Scope::clear() {
    std::vector<Var> vars;
    {
        std::lock_guard guard(lock_);
        vars.swap(vars_);
        if (budget_) budget_->refund(vars_charged_);
        vars_charged_ = 0;
    }
}

}  // namespace ralo_workflow::interp
