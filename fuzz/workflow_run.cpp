// The workflow interpreter: any script that parses runs to a value, a run
// error or the step limit, never a crash, a hang or runaway memory.

#include "ralo_runtime/runtime.hpp"
#include "ralo_workflow/interp/interp.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

using namespace ralo_workflow;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view source(reinterpret_cast<const char*>(data), size);
    auto parsed = script::Script::parse(source);
    auto* script = std::get_if<std::shared_ptr<const script::Script>>(&parsed);
    if (script == nullptr) return 0;
    interp::Interp in;
    in.script = *script;
    in.max_steps = 20000;
    in.max_items = 64;
    in.max_text_bytes = 1 << 16;
    in.max_array_items = 1 << 12;
    in.args = value::Value::object({{"files", value::Value::array({value::Value::text("a.txt")})}});
    try {
        const interp::Flow flow = ralo_runtime::block_on(in.run());
        // A result that shares its parts can stand for far more text than
        // it holds: convert it within the run's own limits.
        const value::Bounds bounds{.max_bytes = in.max_text_bytes, .max_items = in.max_array_items};
        (void)value::Value::display(flow.value, bounds);
        (void)value::Value::to_json(flow.value, bounds);
    } catch (const interp::RunError&) {
    } catch (const value::Overrun&) {
    }
    return 0;
}
