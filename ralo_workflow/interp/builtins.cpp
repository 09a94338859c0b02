/*
 * Dispatches calls of builtin functions and computes those that need nothing but their arguments.
 * Interp::call_builtin is the way in: it sends `parallel` and `pipeline` to their own coroutines,
 * hands `agent`, `phase` and `log` on if the run has a host, and leaves the rest to call_plain.
 * That one is an ordinary function that returns without suspending and takes the size limits and
 * the budget from the interpreter. Errors meant for the script are RunErrors at the position of
 * the call.
 */
#include "ralo_workflow/interp/builtins.hpp"

#include "ralo_ai/unicode.hpp"
#include "ralo_runtime/json/write.hpp"
#include "ralo_workflow/number_text.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>

namespace ralo_workflow::interp::builtins {

using value::Kind;

namespace {

// A missing argument reads as null, so a call without arguments behaves like one that passes null.
Value first(const std::vector<Value>& arguments) { return arguments.empty() ? Value() : arguments.front(); }

double js_round(double x) {
    // Half away from zero without the double rounding of x + 0.5.
    constexpr double almost_half = 0.49999999999999994;
    // Gives 3 for 2.5 and -3 for -2.5. The constant is the largest double below one half:
    // 0.49999999999999994 comes out as 0, whereas adding 0.5 to it would round up to 1.
    if (std::isnan(x) || std::isinf(x)) return x;
    return x < 0 ? std::trunc(x - almost_half) : std::trunc(x + almost_half);
}

// NaN on either side gives way to the other value, so fold_numbers can pass over it: 4, NaN, 2
// folds to 2. Starting from infinity, a list without a usable number stays infinity.
double min_of(double a, double b) {
    if (std::isnan(a)) return b;
    if (std::isnan(b)) return a;
    return b < a ? b : a;
}

// `JSON.parse`: the values are made and charged as the text is read, and
// a long text looks at the run's stop as it goes.
Value parse_json(const Interp& in, const Value& arg, std::uint32_t line, std::uint32_t column) {
    const std::string source = in.display_within(arg, in.max_text_bytes, line, column);
    try {
        // Passing the budget and the stop token lets the parser give up midway, which arrives here
        // as an Overrun.
        return Value::parse_json(source, in.budget, &in.run_token);
    } catch (const value::Overrun& e) {
        // Handled ahead of the general case, so that a limit or a stop is reported as such and not
        // as invalid JSON. Interp::overrun does not return.
        in.overrun(e.kind, line, column);
    } catch (const std::exception& e) {
        throw RunError(fmt::format("this text is not valid JSON: {}", e.what()), line, column);
    }
}

double max_of(double a, double b) {
    if (std::isnan(a)) return b;
    if (std::isnan(b)) return a;
    return b > a ? b : a;
}

}  // namespace

// call_builtin takes `parallel` and `pipeline` out before it asks, so there a true answer means a
// builtin that needs the host.
bool drives_run(Builtin b) {
    return b == Builtin::Agent || b == Builtin::Parallel || b == Builtin::Pipeline || b == Builtin::Phase ||
           b == Builtin::Log;
}

Value fold_numbers(const std::vector<Value>& arguments, double (*combine)(double, double), double start) {
    double result = start;
    for (const Value& argument : arguments) {
        // For `Math.max(1, [4, 2])` the result goes from minus infinity to 1, then 4, and stays 4.
        // An array inside an array is not opened; it goes through to_number as one item.
        if (const auto items = Value::elements(argument)) {
            for (const Value& item : *items) result = combine(result, to_number(item));
        } else {
            result = combine(result, to_number(argument));
        }
    }
    return Value::number(result);
}

double parse_leading_number(std::string_view text, bool integer_only) {
    // Skip leading Unicode white space: trim both ends of the text, then
    // keep everything from the first remaining character on.
    const std::string_view trimmed = ralo_ai::unicode::trim(text);
    // `trimmed` is a view into `text`, so the distance between the two starts is the length of the
    // leading white space.
    text = text.substr(static_cast<std::size_t>(trimmed.data() - text.data()));
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    std::string digits;
    bool point = false, any_digit = false;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c >= '0' && c <= '9') {
            digits += c;
            any_digit = true;
        } else if (c == '.' && !integer_only && !point) {
            digits += c;
            point = true;
        } else {
            break;
        }
    }
    // A sign or a point alone is no number. Past this check `digits` is not empty, which front()
    // and back() below rely on.
    if (!any_digit) return std::numeric_limits<double>::quiet_NaN();
    // Gives the converter digits on both sides of a point, or no point: `.5` becomes `0.5` and
    // `5.` becomes `5`.
    if (digits.front() == '.') digits.insert(digits.begin(), '0');
    if (digits.back() == '.') digits.pop_back();
    const double v = number_text::decimal_value(digits);
    return negative ? -v : v;
}

std::vector<value::Entry> object_fields(const Value& v, std::string_view name, std::uint32_t line,
                                        std::uint32_t column) {
    auto fields = Value::fields(v);
    if (!fields) {
        throw RunError(fmt::format("`{}` needs an object, but found {}", name, Value::type_name(v)), line, column);
    }
    return std::move(*fields);
}

Value call_plain(const Interp& in, Builtin b, const std::vector<Value>& arguments, std::uint32_t line,
                 std::uint32_t column) {
    // Most cases look at the first argument alone and ignore further ones; `Math.min`, `Math.max`
    // and `JSON.stringify` read more.
    const Value arg = first(arguments);
    switch (b) {
        case Builtin::MathMin: return fold_numbers(arguments, min_of, std::numeric_limits<double>::infinity());
        case Builtin::MathMax: return fold_numbers(arguments, max_of, -std::numeric_limits<double>::infinity());
        case Builtin::MathFloor: return Value::number(std::floor(to_number(arg)));
        case Builtin::MathCeil: return Value::number(std::ceil(to_number(arg)));
        case Builtin::MathAbs: return Value::number(std::fabs(to_number(arg)));
        case Builtin::MathRound: return Value::number(js_round(to_number(arg)));
        case Builtin::MathRandom:
        case Builtin::DateNow:
            throw RunError::into_help(RunError(
                fmt::format("`{}` is not available: a workflow script must be repeatable, so that a stopped run can "
                            "resume without re-running work that already finished",
                            value::name(b)),
                line, column));
        case Builtin::JsonStringify: {
            // A second argument that is a number above 0 turns on the indented form. Its size is
            // not used, so 2 and 8 give the same text.
            const bool pretty = arguments.size() > 1 && arguments[1].kind() == Kind::Number &&
                                arguments[1].as_number() > 0;
            const auto json = in.json_within(arg, pretty, line, column);
            std::string written;
            // The JSON writer can throw on content it cannot encode; the script then gets an error
            // at its call.
            try {
                written = pretty ? ralo_runtime::json::to_pretty(json) : ralo_runtime::json::to_compact(json);
            } catch (const std::exception& e) {
                throw RunError(fmt::format("this value could not be written as JSON: {}", e.what()), line, column);
            }
            // Escapes and number digits may make the text longer than the
            // count the conversion kept.
            in.check_text_size(written.size(), line, column);
            return in.text(std::move(written));
        }
        case Builtin::JsonParse: return parse_json(in, arg, line, column);
        case Builtin::ObjectKeys:
        case Builtin::ObjectValues:
        case Builtin::ObjectEntries: {
            auto fields = object_fields(arg, value::name(b), line, column);
            std::vector<Value> out;
            out.reserve(fields.size());
            // The fields are this call's own copy, so keys and values can be moved out without
            // changing the script's object.
            for (auto& [key, v] : fields) {
                if (b == Builtin::ObjectKeys) out.push_back(in.text(std::move(key)));
                else if (b == Builtin::ObjectValues) out.push_back(std::move(v));
                else out.push_back(in.array({in.text(std::move(key)), std::move(v)}));
            }
            return in.array(std::move(out));
        }
        case Builtin::ArrayIsArray: return Value::boolean(arg.kind() == Kind::Array);
        case Builtin::Number: return Value::number(to_number(arg));
        case Builtin::String: return in.text(in.display_within(arg, in.max_text_bytes, line, column));
        case Builtin::Boolean: return Value::boolean(Value::truthy(arg));
        case Builtin::ParseInt:
            return Value::number(parse_leading_number(in.display_within(arg, in.max_text_bytes, line, column), true));
        case Builtin::ParseFloat:
            return Value::number(parse_leading_number(in.display_within(arg, in.max_text_bytes, line, column), false));
        case Builtin::IsNaN: return Value::boolean(std::isnan(to_number(arg)));
        default: break;
    }
    // Reached by builtins without a case above, such as those that drive a run.
    throw RunError(fmt::format("`{}` cannot be called here", value::name(b)), line, column);
}

}  // namespace ralo_workflow::interp::builtins

namespace ralo_workflow::interp {

Task<Value> Interp::call_builtin(Builtin builtin, std::vector<Value> arguments, std::uint32_t line,
                                 std::uint32_t column, Frame frame) {
    // These two are handled before the host check because they only start branches of script code,
    // which also works in a run without a host.
    if (builtin == Builtin::Parallel) co_return co_await builtin_parallel(std::move(arguments), line, column, frame);
    if (builtin == Builtin::Pipeline) co_return co_await builtin_pipeline(std::move(arguments), line, column, frame);
    if (builtins::drives_run(builtin)) {
        // `agent`, `phase` and `log` need the run's agent runner, journal
        // and progress state.
        if (!host) throw RunError(fmt::format("`{}` is not available in this run", value::name(builtin)), line, column);
        // An agent call runs no script function, so it needs the branch for its journal place but
        // not the call depth.
        if (builtin == Builtin::Agent) co_return co_await builtin_agent(std::move(arguments), line, column, *frame.branch);
        co_return builtins::call_progress(*this, builtin, arguments, line, column);
    }
    co_return builtins::call_plain(*this, builtin, arguments, line, column);
}

}  // namespace ralo_workflow::interp
