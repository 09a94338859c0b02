// `parallel` and `pipeline`: branches of one run that interleave on the
// run's own task, joined in input order.

#include "ralo_workflow/interp/interp.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

namespace ralo_workflow::interp {

namespace asio = boost::asio;
using value::Kind;

namespace {

// Runs every branch concurrently on the calling task's executor and waits
// for all of them, failed ones included; the first failure in input order
// is rethrown, otherwise the results come back in input order.
Task<std::vector<Value>> join_in_order(std::vector<Task<Value>> branches) {
    // No branches means an empty result at once, without setting up a group.
    if (branches.empty()) co_return std::vector<Value>{};
    auto ex = co_await asio::this_coro::executor;
    using Op = decltype(asio::co_spawn(ex, std::declval<Task<Value>>(), asio::deferred));
    std::vector<Op> ops;
    ops.reserve(branches.size());
    // A deferred operation does not start here; the branches are launched together when the group
    // is awaited below.
    for (auto& branch : branches) ops.push_back(asio::co_spawn(ex, std::move(branch), asio::deferred));
    auto group = asio::experimental::make_parallel_group(std::move(ops))
                     .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    auto [order, errors, values] = co_await std::move(group);
    (void)order;
    // Errors are stored by input position, not by time of failure: if branch 2 fails early and
    // branch 0 later, the script sees the error of branch 0. The other branches have ended by now,
    // so none still uses the caller's data.
    for (const auto& error : errors) {
        if (error) std::rethrow_exception(error);
    }
    co_return std::move(values);
}

// Holds `count` of the run's live-branch slots while the branches run.
class BranchSlots {
public:
    BranchSlots(Interp& in, std::size_t count, std::uint32_t line, std::uint32_t column)
        : live_(in.live_branches), count_(count) {
        // Adding first and checking afterwards makes the claim one atomic step. With a limit of
        // 100 and 90 live, a claim of 20 reaches 110 and is taken back to 90. Nested calls add up,
        // because the outer call keeps its slots while its branches run.
        const std::size_t before = live_.fetch_add(count_);
        if (before + count_ > in.max_live_branches) {
            // The destructor does not run for an object whose constructor throws, so the claim
            // must be undone by hand.
            live_.fetch_sub(count_);
            throw RunError(fmt::format("this run would have more than {} branches of `parallel` and `pipeline` alive "
                                       "at once; a function that starts branches of itself needs an end",
                                       in.max_live_branches),
                           line, column);
        }
    }
    // A copy would give the same slots back twice.
    BranchSlots(const BranchSlots&) = delete;
    BranchSlots& operator=(const BranchSlots&) = delete;
    ~BranchSlots() { live_.fetch_sub(count_); }

private:
    std::atomic<std::size_t>& live_;
    std::size_t count_;
};

void check_item_limit(std::string_view builtin, std::size_t count, std::size_t limit, std::uint32_t line,
                      std::uint32_t column) {
    if (count > limit) {
        throw RunError(fmt::format("`{}` was given {} items, more than the limit of {}; split the work into smaller "
                                   "batches",
                                   builtin, count, limit),
                       line, column);
    }
}

}  // namespace

runner::CallPlace Branch::take_place() {
    // The place is the branch's path followed by its step number: path {2, 0} at step 3 gives {2,
    // 0, 3}, and the next call gets {2, 0, 4}. It depends on the order of calls within one branch,
    // not on timing between branches.
    runner::CallPlace place = path;
    place.push_back(steps++);
    return place;
}

std::vector<Branch> Branch::fork(const runner::CallPlace& place, std::size_t count) const {
    std::vector<Branch> out(count);
    // Child i gets the place with i appended, so place {1} forked in two gives the paths {1, 0}
    // and {1, 1}. Callers pass a place fresh from take_place, which keeps the children of two
    // forks in the same branch apart.
    for (std::size_t i = 0; i < count; ++i) {
        out[i].path = place;
        out[i].path.push_back(static_cast<std::uint32_t>(i));
    }
    return out;
}

Task<void> Interp::let_others_go_first() {
    // Branches share the run's strand: a post queues this one behind every
    // branch that is ready to start or resume.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

Task<Value> Interp::builtin_parallel(std::vector<Value> arguments, std::uint32_t line, std::uint32_t column,
                                     Frame frame) {
    const Value tasks = arguments.empty() ? Value() : arguments[0];
    // A copy of the array's elements, so they can be moved into the branches below and later
    // changes to the script's array have no effect here.
    auto elements = Value::elements(tasks);
    if (!elements) {
        throw RunError(fmt::format("`parallel` needs an array of functions, but found {}", Value::type_name(tasks)),
                       line, column);
    }
    // Checked before slots are claimed or branches forked, so an oversized list leaves no trace.
    check_item_limit("parallel", elements->size(), max_items, line, column);
    // Destroyed when this call ends, by result or by error, which gives the slots back.
    const BranchSlots slots(*this, elements->size(), line, column);
    // Owned here: this call waits for every branch.
    std::vector<Branch> lines = frame.branch->fork(frame.branch->take_place(), elements->size());
    std::vector<Task<Value>> branches;
    branches.reserve(elements->size());
    for (std::size_t i = 0; i < elements->size(); ++i) {
        // Creating the task runs nothing yet. An element that is not a function therefore fails
        // inside its own branch, and the error appears after the others have finished. The frames
        // point into `lines`, which must not be resized from here on, and keep the caller's depth,
        // so recursion through `parallel` still meets the depth limit.
        branches.push_back(call_value(std::move((*elements)[i]), std::vector<Value>{}, line, column,
                                      Frame{frame.depth, &lines[i]}));
    }
    co_return array(co_await join_in_order(std::move(branches)));
}

Task<Value> Interp::run_stages(Value item, std::vector<Value> stages, std::uint32_t line, std::uint32_t column,
                               Frame frame) {
    Value current = std::move(item);
    for (const Value& stage : stages) {
        // A null result ends the item, and the stages after it are not called. As a failed or
        // stopped agent gives null, the item then ends as null in the result list while other
        // items go on.
        if (current.is_null()) co_return Value();
        // Each stage gets one argument: the list item for the first stage, the previous stage's
        // result after that.
        std::vector<Value> argument;
        argument.push_back(std::move(current));
        current = co_await call_value(stage, std::move(argument), line, column, frame);
    }
    co_return current;
}

Task<Value> Interp::builtin_pipeline(std::vector<Value> arguments, std::uint32_t line, std::uint32_t column,
                                     Frame frame) {
    if (arguments.empty()) throw RunError("`pipeline` needs a list and at least one stage", line, column);
    auto items = Value::elements(arguments[0]);
    if (!items) {
        throw RunError(
            fmt::format("`pipeline` needs an array as its first argument, but found {}", Value::type_name(arguments[0])),
            line, column);
    }
    check_item_limit("pipeline", items->size(), max_items, line, column);
    if (arguments.size() < 2) throw RunError("`pipeline` needs at least one stage function after the list", line, column);
    // Not checked to be functions here: a bad stage fails when an item reaches it, and is never
    // noticed if the items end as null before.
    const std::vector<Value> stages(arguments.begin() + 1, arguments.end());
    const BranchSlots slots(*this, items->size(), line, column);
    // One branch per item, through all its stages; owned here: this call
    // waits for every item.
    std::vector<Branch> lines = frame.branch->fork(frame.branch->take_place(), items->size());
    std::vector<Task<Value>> runs;
    runs.reserve(items->size());
    // Items do not wait for each other between stages: item 0 may be in its third stage while item
    // 1 is still in its first. Results are joined in list order all the same.
    for (std::size_t i = 0; i < items->size(); ++i) {
        runs.push_back(run_stages(std::move((*items)[i]), stages, line, column, Frame{frame.depth, &lines[i]}));
    }
    co_return array(co_await join_in_order(std::move(runs)));
}

}  // namespace ralo_workflow::interp
