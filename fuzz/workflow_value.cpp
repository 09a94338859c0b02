// Workflow values from outside JSON (agent results, arguments, JSON.parse):
// any JSON text that reads converts to a value whose JSON form converts
// again to the same JSON, and whose display text fits a bound exactly when
// it is no longer than the bound.

#include "ralo_workflow/value.hpp"

#include "ralo_runtime/json/json.hpp"

#include "json_input.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace rj = ralo_runtime::json;
using ralo_workflow::value::Value;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto input = json_input(data, size);
    if (!input) return 0;
    const rj::Value& json = *input;
    const Value value = Value::from_json(json);
    const rj::Value first = Value::to_json(value);
    const Value again = Value::from_json(rj::parse(rj::to_compact(first)));
    if (!rj::equal(Value::to_json(again), first)) std::abort();

    const std::string shown = Value::display(value);
    if (Value::display(again) != shown) std::abort();
    for (const std::size_t bound : {std::size_t{0}, shown.size() / 2, shown.size()}) {
        const auto within = Value::display_within(value, bound);
        if (within.has_value() != (shown.size() <= bound)) std::abort();
        if (within && *within != shown) std::abort();
    }
    (void)Value::truthy(value);
    (void)Value::strict_equals(value, again);
    return 0;
}
