#pragma once

// The evaluator of one workflow-script run: statements, expressions, calls,
// member and index reads and operators over the script's syntax tree.
// Every evaluator is a coroutine (an expression may wait for an agent), so
// the recursion through nested evaluations lives on the heap.

#include "ralo_runtime/cancel.hpp"
#include "ralo_runtime/task.hpp"
#include "ralo_workflow/interp/scope.hpp"
#include "ralo_workflow/runner.hpp"
#include "ralo_workflow/script.hpp"
#include "ralo_workflow/value.hpp"

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ralo_workflow::workflow {
class Workflow;
}

namespace ralo_workflow::interp {

using ralo_runtime::Task;
using value::Builtin;
using value::Namespace;

// The one error of a script run: it ends the run.
struct RunError : std::exception {
    std::string message;
    std::uint32_t line = 0;
    std::uint32_t column = 0;

    RunError(std::string message_, std::uint32_t line_, std::uint32_t column_)
        : message(std::move(message_)), line(line_), column(column_) {}
    const char* what() const noexcept override { return message.c_str(); }

    // The same error with the advice to pass changing inputs through `args`.
    static RunError into_help(RunError error);
};

// How a statement or a block ended.
struct Flow {
    enum Kind : std::uint8_t { Normal, Break, Continue, Return };
    Kind kind = Normal;
    Value value;  // for Return
    ast::Position at;  // for Return: the statement's position
};

// Deepest nesting of script-function calls.
inline constexpr std::uint32_t max_call_depth = 64;

// One line of evaluation whose steps run one after another: the run's main
// line, or one element of a `parallel` or `pipeline` call. Its agent calls
// and forks take its steps in the order it makes them, so a call's place
// (runner::CallPlace) is the same in every run of an unchanged script,
// however the branches interleave.
struct Branch {
    // (step, element) for each fork on the way from the main line.
    runner::CallPlace path;
    std::uint32_t steps = 0;

    // The place of the branch's next step, which it takes.
    runner::CallPlace take_place();
    // The branches of a fork made at `place` (a place taken from this
    // branch), one per element.
    std::vector<Branch> fork(const runner::CallPlace& place, std::size_t count) const;
};

// Where an evaluation stands: how deep in script-function calls, and the
// branch it belongs to. The branch is owned by the evaluation that started
// it (the run or the fork), which outlives every step made in it.
struct Frame {
    std::uint32_t depth = 0;
    Branch* branch = nullptr;

    Frame deeper() const { return Frame{depth + 1, branch}; }
};

class Interp {
public:
    Value args;
    std::shared_ptr<const script::Script> script;
    ralo_runtime::CancellationToken run_token;
    lexer::SharedText cwd;
    // The run whose agent calls, phases and log lines this evaluation
    // drives; without one, `agent`, `phase` and `log` are unavailable.
    std::shared_ptr<workflow::Workflow> host;
    std::uint64_t max_steps = 50'000'000;
    // Most elements one `parallel` or `pipeline` call may take.
    std::size_t max_items = 4096;
    // The largest string (in bytes) and array (in elements) a script may
    // build: doubling a string or an array takes one step, so the step limit
    // alone does not keep a run from exhausting memory.
    std::size_t max_text_bytes = std::size_t{1} << 28;
    std::size_t max_array_items = std::size_t{1} << 24;
    // The bytes the run's values and log lines may hold together; `budget`
    // is made from it when the run starts unless one is given.
    std::size_t max_run_bytes = std::size_t{1} << 30;
    value::BudgetRef budget;
    // Most branches of `parallel` and `pipeline` alive at once in the run:
    // each holds its evaluation state, and a function that starts branches
    // of itself doubles them every round.
    std::size_t max_live_branches = std::size_t{1} << 14;
    std::atomic<std::size_t> live_branches{0};
    void check_text_size(std::size_t bytes, std::uint32_t line, std::uint32_t column) const;
    void check_array_size(std::size_t items, std::uint32_t line, std::uint32_t column) const;
    // The errors of the two checks above.
    [[noreturn]] void text_too_long(std::uint32_t line, std::uint32_t column) const;
    [[noreturn]] void array_too_long(std::uint32_t line, std::uint32_t column) const;
    // Fails with "the run was stopped" once the run token is cancelled.
    void check_stop(std::uint32_t line, std::uint32_t column) const;
    // The error of a bounded conversion or a budget charge that gave up.
    [[noreturn]] void overrun(value::Overrun::Kind kind, std::uint32_t line, std::uint32_t column) const;
    // The bounds of a conversion whose text may take `room` bytes.
    value::Bounds bounds(std::size_t room) const;
    // The display text of `v` when it fits in `room` bytes; otherwise the
    // text-size error (or the stop).
    std::string display_within(const Value& v, std::size_t room, std::uint32_t line, std::uint32_t column) const;
    // The JSON form of `v` within the text and array limits.
    ralo_runtime::json::Value json_within(const Value& v, bool pretty, std::uint32_t line, std::uint32_t column) const;
    // New values charged to the run's budget.
    Value text(std::string text) const { return Value::text(std::move(text), budget); }
    Value array(std::vector<Value> items) const { return Value::array(std::move(items), budget); }
    Value object(std::vector<value::Entry> entries) const { return Value::object(std::move(entries), budget); }
    std::atomic<std::uint64_t> steps{0};

    // Runs the whole script in a fresh root scope. Throws `RunError`. When
    // the run ends, every scope it created is emptied: a function stored in
    // the scope it closes over (`const f = () => f()`) would otherwise keep
    // that scope, and all it holds, alive for good.
    Task<Flow> run();

    Task<Flow> eval_block(std::shared_ptr<Scope> scope, ast::Range range, Frame frame);
    Task<Flow> eval_stmt(std::shared_ptr<Scope> scope, ast::StmtId id, Frame frame);
    Task<Value> eval_expr(std::shared_ptr<Scope> scope, ast::ExprId id, Frame frame);
    Value resolve_name(const Scope& scope, ast::Symbol symbol, std::uint32_t line, std::uint32_t column) const;

    Task<std::vector<Value>> eval_args(std::shared_ptr<Scope> scope, ast::Range range, Frame frame);
    Task<Value> call_value(Value callee, std::vector<Value> arguments, std::uint32_t line, std::uint32_t column,
                           Frame frame);
    Task<Value> call_function(std::uint32_t fn, std::shared_ptr<Scope> captured, std::vector<Value> arguments,
                              std::uint32_t line, std::uint32_t column, Frame frame);
    Task<Value> call_builtin(Builtin builtin, std::vector<Value> arguments, std::uint32_t line, std::uint32_t column,
                             Frame frame);
    Task<Value> call_method(Value receiver, std::string method, std::vector<Value> arguments, std::uint32_t line,
                            std::uint32_t column, Frame frame);
    Task<Value> builtin_agent(std::vector<Value> arguments, std::uint32_t line, std::uint32_t column, Branch& branch);
    // Lets the run's other ready branches go first: an agent call answered
    // from the journal waits no more than this, so that the first calls of
    // a fork's branches still take their ordinals in input order.
    Task<void> let_others_go_first();
    Task<Value> builtin_parallel(std::vector<Value> arguments, std::uint32_t line, std::uint32_t column,
                                 Frame frame);
    Task<Value> builtin_pipeline(std::vector<Value> arguments, std::uint32_t line, std::uint32_t column,
                                 Frame frame);
    Task<Value> run_stages(Value item, std::vector<Value> stages, std::uint32_t line, std::uint32_t column,
                           Frame frame);
    Task<Value> array_method(Value receiver, std::string method, std::vector<Value> arguments, std::uint32_t line,
                             std::uint32_t column, Frame frame);
    Value member(const Value& v, std::string_view name, std::uint32_t line, std::uint32_t column) const;
    Value index(const Value& v, const Value& index, std::uint32_t line, std::uint32_t column) const;

private:
    // A child scope of `parent`, remembered so the run can empty it at its end.
    std::shared_ptr<Scope> new_scope(std::shared_ptr<Scope> parent);
    void release_scopes();
    void count_step(std::uint32_t line, std::uint32_t column);
    Task<Value> call(std::shared_ptr<Scope> scope, ast::ExprId id, Frame frame);
    Task<void> assign(std::shared_ptr<Scope> scope, ast::ExprId target, Value value, Frame frame);
    // `Value::set_field`, a new entry charged to the run's budget.
    void set_field(const Value& object, std::string_view key, Value value, ast::Position at) const;
    Task<Flow> for_of(std::shared_ptr<Scope> scope, ast::StmtId id, Frame frame);
    Task<Flow> while_loop(std::shared_ptr<Scope> scope, ast::StmtId id, Frame frame);
    const std::string& symbol_text(ast::Symbol s) const { return script->interner.name(s); }

    std::mutex scopes_lock_;
    std::vector<std::weak_ptr<Scope>> scopes_;
    std::size_t prune_scopes_at_ = 64;
};

// The builtin a namespace offers under `name`.
std::optional<Builtin> namespace_member(Namespace ns, std::string_view name);

// Whether `name` is one of the array and string method names.
bool is_method_name(std::string_view name);

// The binary operators; never fail.
Value binary(ast::BinaryOp op, const Value& left, const Value& right);

// The number conversion of the operators and `Number`; never fails.
double to_number(const Value& v);

// Characters (Unicode scalar values) of a UTF-8 text.
std::uint64_t char_count(std::string_view text);

}  // namespace ralo_workflow::interp
