/*
 * Walks the syntax tree of a workflow script and executes it as a set of coroutines. Interp::run
 * makes the root scope and evaluates the body. Statements hand back a Flow that tells the
 * enclosing block, loop or function whether to go on, and expressions hand back a Value. Calls go
 * from call through call_value to script functions or builtins, carrying a Frame with the call
 * depth and the current branch. Branches share the step counter, the memory budget and the stop
 * token. Limits met inside value code surface as Overrun and are turned into a RunError with a
 * script position.
 */
#include "ralo_workflow/interp/interp.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace ralo_workflow::interp {

using ast::Expr;
using ast::ExprKind;
using ast::Stmt;
using ast::StmtKind;
using script::GlobalName;
using value::Kind;

void Interp::check_text_size(std::size_t bytes, std::uint32_t line, std::uint32_t column) const {
    // The limit itself is allowed: a text of exactly max_text_bytes passes.
    if (bytes > max_text_bytes) text_too_long(line, column);
}

void Interp::check_array_size(std::size_t items, std::uint32_t line, std::uint32_t column) const {
    if (items > max_array_items) array_too_long(line, column);
}

void Interp::text_too_long(std::uint32_t line, std::uint32_t column) const {
    throw RunError(fmt::format("this string would be longer than the limit of {} bytes", max_text_bytes), line, column);
}

void Interp::array_too_long(std::uint32_t line, std::uint32_t column) const {
    throw RunError(fmt::format("this array would hold more than the limit of {} items", max_array_items), line, column);
}

void Interp::check_stop(std::uint32_t line, std::uint32_t column) const {
    // Stopping is cooperative: cancelling the token changes nothing until the evaluator next comes
    // through here or a bounded conversion looks at the token.
    if (run_token.is_cancelled()) throw RunError("the run was stopped", line, column);
}

// Always ends in a throw. Callers with a result to return rely on that and have no return after
// calling it.
void Interp::overrun(value::Overrun::Kind kind, std::uint32_t line, std::uint32_t column) const {
    switch (kind) {
        // The helper throws, so control does not fall into the next case; the same holds for the
        // line below.
        case value::Overrun::Text: text_too_long(line, column);
        case value::Overrun::Items: array_too_long(line, column);
        case value::Overrun::Stopped: break;
        case value::Overrun::Memory:
            throw RunError(fmt::format("this run would hold more than its limit of {} bytes in values and log lines",
                                       budget ? budget->limit() : max_run_bytes),
                           line, column);
    }
    throw RunError("the run was stopped", line, column);
}

value::Bounds Interp::bounds(std::size_t room) const {
    // `room` is the space left in a text under construction and can only tighten the general
    // limit. The token goes along so that a long conversion can give up when the run is stopped.
    return value::Bounds{std::min(room, max_text_bytes), max_array_items, &run_token};
}

std::string Interp::display_within(const Value& v, std::size_t room, std::uint32_t line, std::uint32_t column) const {
    try {
        return Value::display(v, bounds(room));
    } catch (const value::Overrun& e) {
        overrun(e.kind, line, column);
    }
}

ralo_runtime::json::Value Interp::json_within(const Value& v, bool pretty, std::uint32_t line,
                                              std::uint32_t column) const {
    value::Bounds b = bounds(max_text_bytes);
    b.pretty = pretty;
    try {
        return Value::to_json(v, b);
    } catch (const value::Overrun& e) {
        overrun(e.kind, line, column);
    }
}

RunError RunError::into_help(RunError error) {
    // The callers' messages end without a full stop, because the appended text starts with one.
    error.message += ". Pass a timestamp or a random seed in through `args` instead of reading one here";
    return error;
}

void Interp::count_step(std::uint32_t line, std::uint32_t column) {
    // fetch_add returns the old count, so a limit of 3 lets three steps pass and fails the fourth.
    // Relaxed order is enough, since no other data is published through the counter.
    const std::uint64_t previous = steps.fetch_add(1, std::memory_order_relaxed);
    if (previous >= max_steps) {
        throw RunError(fmt::format("this script ran for more than {} steps and was stopped", max_steps), line, column);
    }
    // Expressions and loop rounds look at the stop too: code without
    // statements (an arrow with an expression body, an empty loop body)
    // would otherwise never see it.
    check_stop(line, column);
}

std::shared_ptr<Scope> Interp::new_scope(std::shared_ptr<Scope> parent) {
    // Made before the lock is taken. If the budget has no room, this throws and nothing is added
    // to the list.
    auto scope = Scope::child(std::move(parent), budget);
    std::lock_guard guard(scopes_lock_);
    // The list holds weak references, so ended scopes leave dead entries behind. Sweeping at a
    // threshold that then moves to twice the survivors, with 64 as the least, keeps the cost per
    // scope small: 500 live scopes put the next sweep at 1000 entries.
    if (scopes_.size() >= prune_scopes_at_) {
        std::erase_if(scopes_, [](const std::weak_ptr<Scope>& w) { return w.expired(); });
        prune_scopes_at_ = std::max<std::size_t>(64, scopes_.size() * 2);
    }
    scopes_.push_back(scope);
    return scope;
}

void Interp::release_scopes() {
    std::vector<std::weak_ptr<Scope>> scopes;
    {
        std::lock_guard guard(scopes_lock_);
        // Taking the list out under the lock and clearing it outside means that no value is
        // destroyed while the lock is held.
        scopes.swap(scopes_);
    }
    for (const auto& weak : scopes) {
        // A function kept in a variable of the scope it captured refers to that scope, which in
        // turn refers to the function. Reference counting never frees such a ring; emptying the
        // scope breaks it. Scopes that are already gone fail to lock and are skipped.
        if (auto scope = weak.lock()) scope->clear();
    }
}

Task<Flow> Interp::run() {
    if (!budget) budget = std::make_shared<value::Budget>(max_run_bytes);
    try {
        std::shared_ptr<Scope> root;
        try {
            root = new_scope(nullptr);
        } catch (const value::Overrun& e) {
            // No statement is running yet, so the error is placed at the start of the script.
            overrun(e.kind, 1, 1);
        }
        // Root of the journal places. The frame points to it, so it must outlive the evaluation of
        // the whole body, which it does by living in this coroutine.
        Branch main_line;
        Flow flow = co_await eval_block(root, script->body, Frame{0, &main_line});
        release_scopes();
        co_return flow;
    } catch (...) {
        // An error must release the scopes too, or scopes that refer to each other would stay in
        // memory after the run.
        release_scopes();
        throw;
    }
}

Task<Flow> Interp::eval_block(std::shared_ptr<Scope> scope, ast::Range range, Frame frame) {
    // Runs in the scope it is given and makes none itself; callers that want a fresh block scope
    // pass one. The first flow that is not Normal skips the remaining statements and goes to the
    // caller, which is how `return`, `break` and `continue` climb out of nested blocks.
    for (const ast::StmtId id : script->ast.stmts_of(range)) {
        Flow flow = co_await eval_stmt(scope, id, frame);
        if (flow.kind != Flow::Normal) co_return flow;
    }
    co_return Flow{};
}

Task<Flow> Interp::eval_stmt(std::shared_ptr<Scope> scope, ast::StmtId id, Frame frame) {
    const ast::Ast& tree = script->ast;
    const ast::Position at = tree.stmt_positions[id];
    count_step(at.line, at.column);
    const Stmt& st = tree.stmts[id];
    // A scope or a variable that finds no room in the run's budget is an
    // error of the statement that makes it.
    try {
        switch (st.kind) {
            case StmtKind::Declare: {
                // The initial value is worked out before the name is declared, so it cannot see
                // the new variable.
                Value v = co_await eval_expr(scope, st.a, frame);
                scope->declare(st.symbol, std::move(v));
                co_return Flow{};
            }
            case StmtKind::Assign: {
                // The right side runs before the object and key expressions of the target: `a[f()]
                // = g()` calls g first.
                Value v = co_await eval_expr(scope, st.b, frame);
                co_await assign(scope, st.a, std::move(v), frame);
                co_return Flow{};
            }
            case StmtKind::Expr:
                co_await eval_expr(scope, st.a, frame);
                co_return Flow{};
            case StmtKind::If: {
                const Value condition = co_await eval_expr(scope, st.a, frame);
                // The branch taken gets its own scope, so its declarations end with it. Without
                // statements in the chosen range eval_block simply reports Normal.
                const ast::Range branch = Value::truthy(condition) ? st.body : st.other;
                co_return co_await eval_block(new_scope(scope), branch, frame);
            }
            case StmtKind::ForOf: co_return co_await for_of(std::move(scope), id, frame);
            case StmtKind::While: co_return co_await while_loop(std::move(scope), id, frame);
            case StmtKind::Return: {
                // Carries the position of the `return` statement along with the value, which stays
                // null for a bare `return`.
                Flow flow{Flow::Return, Value(), at};
                if (st.has_value) flow.value = co_await eval_expr(scope, st.a, frame);
                co_return flow;
            }
            case StmtKind::Break: co_return Flow{Flow::Break, Value()};
            case StmtKind::Continue: co_return Flow{Flow::Continue, Value()};
        }
    } catch (const value::Overrun& overrun_error) {
        overrun(overrun_error.kind, at.line, at.column);
    }
    co_return Flow{};
}

Task<Flow> Interp::for_of(std::shared_ptr<Scope> scope, ast::StmtId id, Frame frame) {
    const Stmt& st = script->ast.stmts[id];
    const ast::Position at = script->ast.stmt_positions[id];
    const Value list = co_await eval_expr(scope, st.a, frame);
    const auto items = Value::elements(list);
    if (!items) {
        throw RunError(fmt::format("`for ... of` needs an array, but found {}", Value::type_name(list)), at.line,
                       at.column);
    }
    // The copy of the items lives as long as the loop, which may call
    // functions that run loops of their own.
    const value::Hold held(budget, items->capacity() * value::item_charge);
    for (const Value& item : *items) {
        // Rounds count no steps, but an empty body must not keep a
        // stopped run going.
        check_stop(at.line, at.column);
        // A new scope for each round gives functions created in the body their own item; with one
        // shared scope they would all see the last one. The body's declarations live in this scope
        // too.
        auto round = new_scope(scope);
        round->declare(st.symbol, item);
        Flow flow = co_await eval_block(std::move(round), st.body, frame);
        // `continue` needs no test: eval_block has already left the body, so the loop moves on to
        // the next item.
        if (flow.kind == Flow::Break) break;
        if (flow.kind == Flow::Return) co_return flow;
    }
    co_return Flow{};
}

Task<Flow> Interp::while_loop(std::shared_ptr<Scope> scope, ast::StmtId id, Frame frame) {
    const Stmt& st = script->ast.stmts[id];
    const ast::Position at = script->ast.stmt_positions[id];
    for (;;) {
        const Value condition = co_await eval_expr(scope, st.a, frame);
        if (!Value::truthy(condition)) co_return Flow{};
        // Counted after the condition holds, so that a loop with an empty body still runs into the
        // step limit. The condition is evaluated in the outer scope and cannot see what the body
        // declares.
        count_step(at.line, at.column);
        Flow flow = co_await eval_block(new_scope(scope), st.body, frame);
        if (flow.kind == Flow::Break) co_return Flow{};
        if (flow.kind == Flow::Return) co_return flow;
    }
}

Task<void> Interp::assign(std::shared_ptr<Scope> scope, ast::ExprId target, Value value, Frame frame) {
    const Expr& e = script->ast.exprs[target];
    const ast::Position at = script->ast.expr_positions[target];
    switch (e.kind) {
        case ExprKind::Name:
            if (!scope->assign(e.symbol, std::move(value))) {
                throw RunError(fmt::format("`{}` was assigned before it was declared", symbol_text(e.symbol)), at.line,
                               at.column);
            }
            co_return;
        case ExprKind::Member: {
            const Value object = co_await eval_expr(scope, e.a, frame);
            if (object.kind() != Kind::Object) {
                throw RunError(fmt::format("cannot set `{}` on {}", symbol_text(e.symbol), Value::type_name(object)),
                               at.line, at.column);
            }
            set_field(object, symbol_text(e.symbol), std::move(value), at);
            co_return;
        }
        case ExprKind::Index: {
            const Value object = co_await eval_expr(scope, e.a, frame);
            const Value key = co_await eval_expr(scope, e.b, frame);
            if (object.kind() == Kind::Array) {
                if (key.kind() != Kind::Number) throw RunError("cannot assign into an array", at.line, at.column);
                const double d = key.as_number();
                // Written as a negated comparison so that NaN is refused together with negative
                // numbers; 1.5 fails the trunc test.
                if (!(d >= 0) || std::isinf(d) || std::trunc(d) != d) {
                    throw RunError("an array index must be a whole number that is not negative", at.line, at.column);
                }
                // The constant is not representable as a double and becomes 2^64, so a value that
                // reaches the cast always fits. Larger ones become the greatest index and fail the
                // length check below.
                const std::uint64_t i = d >= 18446744073709551615.0 ? std::numeric_limits<std::uint64_t>::max()
                                                                     : static_cast<std::uint64_t>(d);
                // Declared outside the locked block so that the replaced value is destroyed after
                // the lock is released. Destroying it may free a whole tree of values.
                Value old;
                std::size_t length = 0;
                {
                    const auto& data = object.array_data();
                    std::lock_guard guard(data->lock);
                    length = data->items.size();
                    // Length check and replacement happen under one lock, so the array cannot
                    // shrink in between. The lock is also gone again before the error below is
                    // thrown.
                    if (i < length) old = std::exchange(data->items[i], std::move(value));
                }
                if (i >= length) {
                    throw RunError(
                        fmt::format("index {} is past the end of an array of {} items; use `push` to add to it", i, length),
                        at.line, at.column);
                }
                co_return;
            }
            if (object.kind() == Kind::Object) {
                // Object keys are texts, so a key of another kind is used by its display text.
                set_field(object, display_within(key, max_text_bytes, at.line, at.column), std::move(value), at);
                co_return;
            }
            throw RunError(fmt::format("cannot assign into {}", Value::type_name(object)), at.line, at.column);
        }
        default: throw RunError("this expression cannot be assigned to", at.line, at.column);
    }
}

void Interp::set_field(const Value& object, std::string_view key, Value value, ast::Position at) const {
    try {
        // A new field may exceed the budget; catching it here places the error at the assignment
        // target instead of the whole statement.
        Value::set_field(object, key, std::move(value));
    } catch (const value::Overrun& e) {
        overrun(e.kind, at.line, at.column);
    }
}

Value Interp::resolve_name(const Scope& scope, ast::Symbol symbol, std::uint32_t line, std::uint32_t column) const {
    // Variables win over global names, so a script that declares its own `log` hides the builtin
    // within that scope.
    if (auto v = scope.lookup(symbol)) return std::move(*v);
    const auto global = script->global_of(symbol);
    if (!global) throw RunError(fmt::format("`{}` is not defined", symbol_text(symbol)), line, column);
    switch (*global) {
        case GlobalName::Agent: return Value::builtin(Builtin::Agent);
        case GlobalName::Parallel: return Value::builtin(Builtin::Parallel);
        case GlobalName::Pipeline: return Value::builtin(Builtin::Pipeline);
        case GlobalName::Phase: return Value::builtin(Builtin::Phase);
        case GlobalName::Log: return Value::builtin(Builtin::Log);
        case GlobalName::Number: return Value::builtin(Builtin::Number);
        case GlobalName::String: return Value::builtin(Builtin::String);
        case GlobalName::Boolean: return Value::builtin(Builtin::Boolean);
        case GlobalName::ParseInt: return Value::builtin(Builtin::ParseInt);
        case GlobalName::ParseFloat: return Value::builtin(Builtin::ParseFloat);
        case GlobalName::IsNaN: return Value::builtin(Builtin::IsNaN);
        case GlobalName::Args: return args;
        case GlobalName::Cwd: return cwd ? Value::text(cwd) : Value::text(std::string());
        case GlobalName::Math: return Value::ns(Namespace::Math);
        case GlobalName::Json: return Value::ns(Namespace::Json);
        case GlobalName::Object: return Value::ns(Namespace::Object);
        case GlobalName::Array: return Value::ns(Namespace::Array);
        case GlobalName::Date: return Value::ns(Namespace::Date);
    }
    throw RunError(fmt::format("`{}` is not defined", symbol_text(symbol)), line, column);
}

Task<Value> Interp::eval_expr(std::shared_ptr<Scope> scope, ast::ExprId id, Frame frame) {
    const ast::Ast& tree = script->ast;
    const ast::Position at = tree.expr_positions[id];
    // Each expression node costs a step, on top of the step its statement costs: for `x = 1 + 2`
    // that is one for the statement and three for the right side.
    count_step(at.line, at.column);
    const Expr& e = tree.exprs[id];
    // A budget charge or a bounded conversion that gives up deep inside a
    // builtin or method is an error of the expression that called it.
    try {
        switch (e.kind) {
            case ExprKind::Null: co_return Value();
            case ExprKind::Bool: co_return Value::boolean(e.flag);
            case ExprKind::Number: co_return Value::number(e.number);
            case ExprKind::Str: co_return Value::text(e.text);
            case ExprKind::Template: {
                // The text built so far is held across the evaluation of the
                // parts that follow, which may build texts of their own.
                std::string out;
                value::Hold held(budget, 0);
                for (const ast::TemplatePart& part : tree.parts_of(e.range)) {
                    const std::size_t before = out.size();
                    if (part.is_text) {
                        out += *part.text;
                    } else {
                        const Value v = co_await eval_expr(scope, part.expr, frame);
                        // Each part may use just the room that is left: with a limit of 100 bytes
                        // and 60 written, the next part gets 40. The min keeps the unsigned
                        // subtraction from wrapping below zero.
                        out += display_within(v, max_text_bytes - std::min(max_text_bytes, out.size()), at.line, at.column);
                    }
                    check_text_size(out.size(), at.line, at.column);
                    // The hold grows by what this part added, so the budget sees the unfinished
                    // text while later parts are evaluated.
                    held.add(out.size() - before);
                }
                co_return text(std::move(out));
            }
            case ExprKind::Name: co_return resolve_name(*scope, e.symbol, at.line, at.column);
            case ExprKind::Array: {
                std::vector<Value> items;
                items.reserve(e.range.length);
                for (const ast::ExprId x : tree.exprs_of(e.range)) items.push_back(co_await eval_expr(scope, x, frame));
                co_return array(std::move(items));
            }
            case ExprKind::Object: {
                std::vector<value::Entry> entries;
                entries.reserve(e.range.length);
                for (const ast::Field& f : tree.fields_of(e.range)) {
                    Value v = co_await eval_expr(scope, f.value, frame);
                    entries.emplace_back(symbol_text(f.name), std::move(v));
                }
                co_return object(std::move(entries));
            }
            case ExprKind::Member: {
                const Value object = co_await eval_expr(scope, e.a, frame);
                co_return member(object, symbol_text(e.symbol), at.line, at.column);
            }
            case ExprKind::Index: {
                const Value object = co_await eval_expr(scope, e.a, frame);
                const Value key = co_await eval_expr(scope, e.b, frame);
                co_return index(object, key, at.line, at.column);
            }
            case ExprKind::Call: co_return co_await call(std::move(scope), id, frame);
            // Creates a function value from its index and the current scope without running the
            // body. That scope is what call_function later uses as the parent, so the function
            // sees its variables as they are when it is called.
            case ExprKind::Function: co_return Value::function(e.index, std::move(scope));
            // Calls are completed before they yield a value, so `await` has nothing left to wait
            // for and passes its operand through.
            case ExprKind::Await: co_return co_await eval_expr(std::move(scope), e.a, frame);
            case ExprKind::Unary: {
                const Value operand = co_await eval_expr(std::move(scope), e.a, frame);
                if (e.unary_op == ast::UnaryOp::Not) co_return Value::boolean(!Value::truthy(operand));
                co_return Value::number(-to_number(operand));
            }
            case ExprKind::Binary: {
                const Value left = co_await eval_expr(scope, e.a, frame);
                const Value right = co_await eval_expr(scope, e.b, frame);
                // One text operand is enough to make `+` join texts. Both sides are shown as text,
                // and the second gets the room the first left over, so an oversized sum is refused
                // before it is built.
                if (e.binary_op == ast::BinaryOp::Add && (left.kind() == Kind::Str || right.kind() == Kind::Str)) {
                    std::string sum = display_within(left, max_text_bytes, at.line, at.column);
                    sum += display_within(right, max_text_bytes - std::min(max_text_bytes, sum.size()), at.line, at.column);
                    co_return text(std::move(sum));
                }
                co_return binary(e.binary_op, left, right);
            }
            case ExprKind::Logical: {
                Value left = co_await eval_expr(scope, e.a, frame);
                switch (e.logical_op) {
                    case ast::LogicalOp::And:
                        if (!Value::truthy(left)) co_return left;
                        break;
                    case ast::LogicalOp::Or:
                        if (Value::truthy(left)) co_return left;
                        break;
                    case ast::LogicalOp::Nullish:
                        if (!left.is_null()) co_return left;
                        break;
                }
                co_return co_await eval_expr(std::move(scope), e.b, frame);
            }
            case ExprKind::Conditional: {
                const Value test = co_await eval_expr(scope, e.a, frame);
                co_return co_await eval_expr(std::move(scope), Value::truthy(test) ? e.b : e.c, frame);
            }
            case ExprKind::New: {
                const Expr* operand = &tree.exprs[e.a];
                // `new Date()` may arrive as a call inside the `new`, so the name is looked for
                // one level down as well. Nothing in the operand is evaluated.
                if (operand->kind == ExprKind::Call) operand = &tree.exprs[operand->a];
                if (operand->kind == ExprKind::Name && symbol_text(operand->symbol) == "Date") {
                    throw RunError::into_help(RunError(
                        "a workflow script must be repeatable, so that a stopped run can resume without re-running work "
                        "that already finished",
                        at.line, at.column));
                }
                throw RunError("`new` is not supported. A workflow script builds plain objects and arrays", at.line,
                               at.column);
            }
        }
    } catch (const value::Overrun& overrun_error) {
        overrun(overrun_error.kind, at.line, at.column);
    }
    co_return Value();
}

Task<std::vector<Value>> Interp::eval_args(std::shared_ptr<Scope> scope, ast::Range range, Frame frame) {
    std::vector<Value> values;
    values.reserve(range.length);
    // Arguments are evaluated one after another from the left, so an `agent` call in the second
    // starts after one in the first has finished.
    for (const ast::ExprId x : script->ast.exprs_of(range)) values.push_back(co_await eval_expr(scope, x, frame));
    co_return values;
}

Task<Value> Interp::call(std::shared_ptr<Scope> scope, ast::ExprId id, Frame frame) {
    const ast::Ast& tree = script->ast;
    const Expr& e = tree.exprs[id];
    const ast::Position at = tree.expr_positions[id];
    const Expr& callee = tree.exprs[e.a];
    if (callee.kind == ExprKind::Member) {
        // A method call: the member is not read first.
        const std::string& name = symbol_text(callee.symbol);
        Value receiver = co_await eval_expr(scope, callee.a, frame);
        if (receiver.kind() == Kind::Namespace) {
            // Looked up before the arguments are evaluated, so an unknown name such as a misspelt
            // `Math` function fails without running them.
            const auto builtin = namespace_member(receiver.as_namespace(), name);
            if (!builtin) {
                throw RunError(fmt::format("`{}` is not available on this namespace", name), at.line, at.column);
            }
            auto arguments = co_await eval_args(scope, e.range, frame);
            co_return co_await call_builtin(*builtin, std::move(arguments), at.line, at.column, frame);
        }
        auto arguments = co_await eval_args(scope, e.range, frame);
        co_return co_await call_method(std::move(receiver), name, std::move(arguments), at.line, at.column, frame);
    }
    // Whether this can be called is found out in call_value, so the arguments have already run
    // when a value that is not a function is refused.
    Value function = co_await eval_expr(scope, e.a, frame);
    auto arguments = co_await eval_args(scope, e.range, frame);
    co_return co_await call_value(std::move(function), std::move(arguments), at.line, at.column, frame);
}

Task<Value> Interp::call_value(Value callee, std::vector<Value> arguments, std::uint32_t line, std::uint32_t column,
                               Frame frame) {
    switch (callee.kind()) {
        case Kind::Function: {
            // Refers into `callee`, which this coroutine owns by value and keeps until the call
            // has finished.
            const value::FunctionRef& f = callee.as_function();
            co_return co_await call_function(f.fn, f.scope, std::move(arguments), line, column, frame);
        }
        case Kind::Builtin: co_return co_await call_builtin(callee.as_builtin(), std::move(arguments), line, column, frame);
        default:
            throw RunError(fmt::format("{} is not a function and cannot be called", Value::type_name(callee)), line,
                           column);
    }
}

Task<Value> Interp::call_function(std::uint32_t fn, std::shared_ptr<Scope> captured, std::vector<Value> arguments,
                                  std::uint32_t line, std::uint32_t column, Frame frame) {
    // Each script function passes on a deeper frame, and branches inherit the depth of the call
    // that started them. The limit bounds the chain of nested coroutines, which runaway recursion
    // would otherwise grow until memory ran out.
    if (frame.depth >= max_call_depth) throw RunError("functions called each other more than 64 deep", line, column);
    const ast::Ast& tree = script->ast;
    if (fn >= tree.functions.size()) throw RunError("this function is missing", line, column);
    const ast::FnDef& def = tree.functions[fn];
    // The parent is the scope the function was created in, not the caller's, so a function cannot
    // see its caller's variables. A new scope per call keeps recursive calls apart.
    auto scope = new_scope(std::move(captured));
    for (std::size_t i = 0; i < def.params.size(); ++i) {
        // Missing arguments become null and surplus ones are ignored: two parameters called with
        // one value get that value and null.
        scope->declare(def.params[i], i < arguments.size() ? arguments[i] : Value());
    }
    // For an arrow with an expression body `start` is an expression whose value is the result;
    // otherwise `start` and `length` name a range of statements.
    if (!def.block) co_return co_await eval_expr(std::move(scope), def.start, frame.deeper());
    Flow flow = co_await eval_block(std::move(scope), ast::Range{def.start, def.length}, frame.deeper());
    // A body that ends without `return` gives null.
    co_return flow.kind == Flow::Return ? std::move(flow.value) : Value();
}

}  // namespace ralo_workflow::interp
