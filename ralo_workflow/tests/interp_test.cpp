/*
 * Runs small workflow scripts through the real parser and interpreter and compares what comes out
 * as text. `run_script` sets the limits on an `Interp`, `run_in` parses the body and waits for the
 * run, and `show` writes the returned value; errors become text as well, so a table row needs only
 * a script and one expected string. Later tests set up their own `Interp` where they need a limit
 * that `run_script` does not offer, a stop from another thread, or a look at the budget and scopes
 * after the run.
 */
#include "ralo_workflow/interp/interp.hpp"

#include "ralo_runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace interp_test {
namespace {

using namespace ralo_workflow;
using interp::Flow;
using interp::Interp;
using interp::RunError;
using value::Kind;
using value::Value;

// Scripts start with this line, so their own first line is line 2.
constexpr std::string_view meta_line = "export const meta = { name: 'n', description: 'd' }\n";

// A value in a form that tells kinds apart: strings quoted, numbers in
// their display text (NaN included), containers spelled out.
std::string show(const Value& v) {
    // Recurses into arrays and objects, so it must not be used on a value that contains itself.
    switch (v.kind()) {
        case Kind::Str: return "'" + v.as_text() + "'";
        case Kind::Array: {
            std::string out = "[";
            const auto items = *Value::elements(v);
            for (std::size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + show(items[i]);
            return out + "]";
        }
        case Kind::Object: {
            std::string out = "{";
            const auto entries = *Value::fields(v);
            for (std::size_t i = 0; i < entries.size(); ++i) {
                // Keys are written without quotes, in the order the object holds them, and a key
                // held twice is shown twice.
                out += (i ? "," : "") + entries[i].first + ":" + show(entries[i].second);
            }
            return out + "}";
        }
        case Kind::Number:
            // Negative zero compares equal to zero, so the sign bit is what tells them apart:
            // `-null` is shown as -0 and `0 && f()` as 0.
            return std::signbit(v.as_number()) && v.as_number() == 0 ? "-0" : Value::display(v);
        // Null and booleans come out without quotes, which keeps null apart from the string
        // 'null'.
        default: return Value::display(v);
    }
}

struct Run {
    std::string result;  // the returned value shown, "(none)", or "error L:C: message"
};

// Runs the script in `in`, whose knobs the caller has set.
Run run_in(Interp& in, std::string_view body) {
    // The joined text is a temporary that ends with this statement; `Script::parse` stores its own
    // copy of the source.
    auto parsed = script::Script::parse(std::string(meta_line) + std::string(body));
    // A parse failure becomes a result too, so a row with a syntax error fails its comparison and
    // shows the message instead of throwing on the `std::get` below.
    if (auto* d = std::get_if<diagnostic::Diagnostic>(&parsed)) return {"parse error: " + d->message};
    in.script = std::get<std::shared_ptr<const script::Script>>(parsed);
    // A fixed directory, which the row returning `[cwd, args]` expects word for word.
    in.cwd = lexer::make_text("/work/here");
    try {
        const Flow flow = ralo_runtime::block_on(in.run());
        // A script that runs off its end gives "(none)", which differs from the "null" of a script
        // that returns null.
        return {flow.kind == Flow::Return ? show(flow.value) : "(none)"};
    } catch (const RunError& e) {
        // Only `RunError` is turned into text; another exception would leave the function and fail
        // the test.
        return {"error " + std::to_string(e.line) + ":" + std::to_string(e.column) + ": " + e.message};
    }
}

// `max_items` bounds the list given to `parallel` or `pipeline`, while `max_array` bounds the
// length of arrays in general and `max_text` the bytes of one string. The default `args` is null.
Run run_script(std::string_view body, std::uint64_t max_steps = 1'000'000, Value args = Value(),
               bool cancelled = false, std::size_t max_items = 4096, std::size_t max_text = std::size_t{1} << 28,
               std::size_t max_array = std::size_t{1} << 24) {
    Interp in;
    in.max_steps = max_steps;
    in.max_items = max_items;
    in.max_text_bytes = max_text;
    in.max_array_items = max_array;
    in.args = std::move(args);
    // Cancelling before the run starts lets a test check that not even the first statement is
    // carried out.
    if (cancelled) in.run_token.cancel();
    return run_in(in, body);
}

// One script body, without the `meta` line, and the exact `Run::result` it must give.
struct Case {
    std::string_view body;
    const char* result;
};

// Statements, scopes and the expressions of the evaluator itself.
constexpr Case statement_cases[] = {
    {"const x = 1; const x = 2; return x", "2"},
    {"const y = 1; y = 5; return y", "5"},
    {"x = 1", "error 2:1: `x` was assigned before it was declared"},
    {"args = 1", "error 2:1: `args` was assigned before it was declared"},
    {"\n  undefinedName", "error 3:3: `undefinedName` is not defined"},
    {"if (true) { const a = 1 }\nreturn a", "error 3:8: `a` is not defined"},
    {"let a = 1; if (true) { const a = 2; a = 3 } return a", "1"},
    {"let a = 1; if (true) { a = 3 } return a", "3"},
    {"for (const c of 'abc') {}", "error 2:1: `for ... of` needs an array, but found a string"},
    {"for (const k of {a: 1}) {}", "error 2:1: `for ... of` needs an array, but found an object"},
    {"for (const x of null) {}", "error 2:1: `for ... of` needs an array, but found null"},
    {"const a = [1, 2]; for (const x of a) { a.push(x) } return a", "[1,2,1,2]"},
    {"const fs = []; for (const i of [1, 2, 3]) { fs.push(() => i) } return fs.map(f => f())", "[1,2,3]"},
    {"let s = 0; for (const i of [1, 2, 3, 4]) { if (i === 2) continue; if (i === 4) break; s = s + i } return s",
     "4"},
    {"let n = 0; while (n < 5) { n = n + 1; if (n === 3) break } return n", "3"},
    {"const f = () => { for (const x of [1, 2]) { while (true) { return x } } return 0 }; return [f(), 'after']",
     "[1,'after']"},
    {"return 5\nlog('never')", "5"},
    {"const v = 1", "(none)"},
    {"return null ?? 'd'", "'d'"},
    {"return [0 ?? 'd', '' || 'd', 0 && f(), 1 && 2, false || null]", "[0,'d',0,2,null]"},
    {"return true ? 'a' : missing", "'a'"},
    {"return `a${1 + 1}b${[1, [2]]}c${null}${{}}`", "'a2b1,2cnull[object Object]'"},
    {"return { a: 1, a: 2, b: [] }", "{a:1,a:2,b:[]}"},
    {"const o = { a: 1, a: 2 }; o.a = 5; return [o.a, JSON.stringify(o)]", "[5,'{\"a\":2}']"},
    {"return await 3", "3"},
    {"new Map()", "error 2:1: `new` is not supported. A workflow script builds plain objects and arrays"},
    {"const d = new Date()",
     "error 2:11: a workflow script must be repeatable, so that a stopped run can resume without re-running work "
     "that already finished. Pass a timestamp or a random seed in through `args` instead of reading one here"},
    {"return [cwd, args]", "['/work/here',null]"},
    {"const log = []; log.push(1); return log", "[1]"},
    {"const f = () => later; const later = 7; return f()", "7"},
};

// Assignment targets.
constexpr Case assign_cases[] = {
    {"const a = [1, 2]; a[5] = 1", "error 2:20: index 5 is past the end of an array of 2 items; use `push` to add to it"},
    {"const a = [1, 2]; a[-1] = 1", "error 2:20: an array index must be a whole number that is not negative"},
    {"const a = [1, 2]; a[1.5] = 1", "error 2:20: an array index must be a whole number that is not negative"},
    {"const a = [1, 2]; a['0'] = 1", "error 2:20: cannot assign into an array"},
    {"const a = [1, 2]; a[1] = 'x'; return a", "[1,'x']"},
    {"const s = 'str'; s.x = 1", "error 2:19: cannot set `x` on a string"},
    {"const n = 4; n[0] = 1", "error 2:15: cannot assign into a number"},
    {"const n = null; n[0] = 1", "error 2:18: cannot assign into null"},
    {"const o = {}; o[1] = 'x'; o[[1, 2]] = 'y'; o.z = 0; return o", "{1:'x',1,2:'y',z:0}"},
    {"const order = []; const a = [0]; const i = () => { order.push('i'); return 0 };"
     " const v = () => { order.push('v'); return 1 }; a[i()] = v(); return order",
     "['v','i']"},
};

// Calls, members, indexing and operators.
constexpr Case operator_cases[] = {
    {"const f = (a, b) => [a, b]; return [f(1), f(1, 2, 3), ((a, a) => a)(1, 2)]", "[[1,null],[1,2],2]"},
    {"return [(() => { })(), (() => { return })(), (() => { break })()]", "[null,null,null]"},
    {"const r = (n) => n === 0 ? 0 : r(n - 1); return r(63)", "0"},
    {"const r = (n) => n === 0 ? 0 : r(n - 1); return r(64)",
     "error 2:33: functions called each other more than 64 deep"},
    {"null()", "error 2:5: null is not a function and cannot be called"},
    {"Math()", "error 2:5: a built-in namespace is not a function and cannot be called"},
    {"'s'()", "error 2:4: a string is not a function and cannot be called"},
    {"Math.sqrt(missing)", "error 2:10: `sqrt` is not available on this namespace"},
    {"const m = Math.max; return [Math.max(1, 2), m(3, 4), [1, -2].map(Math.abs)]", "[2,4,[1,2]]"},
    {"return ['héllo'.length, '😀'.length, [1, 2, 3].length, ({length: 3})['length']]", "[5,1,3,3]"},
    {"return ({length: 3}).length", "error 2:21: an object has no `length`"},
    {"return ({a: 1}).b", "null"},
    {"const n = null; return n.b",
     "error 2:25: cannot read `b` from null because an agent that failed returns null, so test the value first"},
    {"return (5).x", "error 2:11: cannot read `x` from a number"},
    {"return [1].map", "error 2:11: `map` is a method and must be called, as `value.map(...)`"},
    {"return (5).map", "error 2:11: `map` is a method and must be called, as `value.map(...)`"},
    {"return ['abc'[1], 'abc'[1.7], 'abc'[-1], 'abc'[5], 'abc'[0/0], 'héllo'[1]]", "['b','b',null,null,'a','é']"},
    {"return 'abc'['1']", "error 2:13: a string index must be a number"},
    {"return [[10, 20][1], [10, 20][1.5], [10, 20][-1], [10, 20][2]]", "[20,null,null,null]"},
    {"return [10, 20]['1']", "error 2:16: an array index must be a number"},
    {"return ({'1': 'x'})[1]", "'x'"},
    {"return true[0]", "error 2:12: cannot index a boolean"},
    {"const n = null; return n[0]",
     "error 2:25: cannot index null because an agent that failed returns null, so test the value first"},
    {"return [1 + '2', '3' - 1, '3' * '4', true + true, null + 1, [1] + 1, 'x' + null, 'n=' + 1.5]",
     "['12',2,12,2,1,NaN,'xnull','n=1.5']"},
    {"return ['a' < 'b', 'B' < 'a', 0/0 < 1, 0/0 >= 1, 'x' > 1, '10' < '9', '10' < 9, null < 1]",
     "[true,true,false,false,false,true,false,true]"},
    {"return [-'abc', !'0', !0, -null, -[1], -' 5 ']", "[NaN,false,true,-0,NaN,-5]"},
    {"return [-5 % 3, 5.5 % 2, 1 % 0, 5 % (1/0), 1/0, -1/0]", "[-2,1.5,NaN,5,Infinity,-Infinity]"},
    {"return [1 === 1, 'a' !== 'a', [] === [], Math.max === Math.max, Math === Math]",
     "[true,false,false,true,false]"},
    {"const o = { f: x => x }; o.f(1)", "error 2:29: an object has no method `f`"},
    {"const o = { f: x => x + 1 }; const g = o.f; return [g(1), o['f'](2)]", "[2,3]"},
};

// Builtins and methods.
constexpr Case builtin_cases[] = {
    {"return [Math.floor(), Math.abs('  -3 '), Math.ceil('x'), Math.round(-2.5), Math.round(2.5), Math.round(-0.4),"
     " Math.round(0.49999999999999994)]",
     "[0,3,NaN,-3,3,-0,0]"},
    {"return [Math.min(), Math.max([1, [5]], 2), Math.max(null, -1), Math.min('b', 'a'), Math.max([3, 9], '12', 'x')]",
     "[Infinity,2,0,Infinity,12]"},
    {"return [parseInt('  -42 apples'), parseInt('+7'), parseInt('3e5'), parseFloat('1.5.2'), parseFloat('.5'),"
     " parseFloat('5.'), parseInt(''), parseInt('-'), parseFloat('Infinity'), parseInt(12.7), parseFloat('  -.5kg'),"
     " parseInt('0x1F'), parseFloat('1e3')]",
     "[-42,7,3,1.5,0.5,5,NaN,NaN,NaN,12,-0.5,0,1]"},
    {"return [Number(''), Number(' 42 '), Number('1e3'), Number('.5'), Number('5.'), Number('-Infinity'),"
     " Number('12px'), Number('0x10'), Number('iNf'), Number(true), Number([5])]",
     "[NaN,42,1000,0.5,5,-Infinity,NaN,NaN,Infinity,1,NaN]"},
    {"return [isNaN('12'), isNaN(null), isNaN([1]), String(null), String([1, 2]), Boolean(''), Boolean([])]",
     "[false,false,true,'null','1,2',false,true]"},
    {"return [JSON.stringify({b: 1, a: [1, 2]}), JSON.stringify({a: [1]}, 4), JSON.stringify({a: 1}, null, 2),"
     " JSON.stringify(Number('x')), JSON.stringify(x => x), JSON.stringify({}, 1)]",
     "['{\"b\":1,\"a\":[1,2]}','{\n  \"a\": [\n    1\n  ]\n}','{\"a\":1}','null','null','{}']"},
    {"return [JSON.parse('{\"x\": 1}').x, JSON.parse(null), JSON.parse(12)]", "[1,null,12]"},
    {"return Object.keys([1, 2])", "error 2:19: `Object.keys` needs an object, but found an array"},
    {"return [Object.keys({b: 1, a: 2}), Object.values({b: [1]}), Object.entries({a: 1}), Object.entries({})]",
     "[['b','a'],[[1]],[['a',1]],[]]"},
    {"return [Array.isArray([]), Array.isArray({})]", "[true,false]"},
    {"const x = Math.random; return 1", "1"},
    {"const x = Math.random()",
     "error 2:22: `Math.random` is not available: a workflow script must be repeatable, so that a stopped run can "
     "resume without re-running work that already finished. Pass a timestamp or a random seed in through `args` "
     "instead of reading one here"},
    {"return [0, 1, '', 'a', null].filter(Boolean)", "[1,'a']"},
    {"return [[1, 2, 3].slice(-2), [1, 2, 3].slice(1, -1), [1, 2, 3].slice(5), [1, 2, 3].slice(2, 1),"
     " [1, 2, 3].slice(-0.5), [1, 2, 3].slice(1.9), [1, 2, 3].slice('1')]",
     "[[2,3],[2],[],[],[],[2,3],[1,2,3]]"},
    {"const a = [3, 1, 10, 2]; return [a.sort(), a.sort(null), a.reverse(), a]",
     "[[1,10,2,3],[1,10,2,3],[2,10,1,3],[3,1,10,2]]"},
    {"[1].sort((a, b) => a - b)",
     "error 2:9: `sort` does not take a comparison function here. Sort by a text key with plain `sort()`, or ask an "
     "agent to rank the items"},
    {"const a = [1]; const n = a.push(2, 3); return [n, a, a.concat(4, [5, [6]]), a, [[1], 2, [[3]]].flat()]",
     "[3,[1,2,3],[1,2,3,4,5,[6]],[1,2,3],[1,2,[3]]]"},
    {"return [[1, null, 'x'].join(), [1, 2].join(' - '), [1, 2].join(null), [[1, 2], {}].join(';')]",
     "['1,,x','1 - 2','1null2','1,2;[object Object]']"},
    {"const n = Number('x'); return [[n].indexOf(n), [n].includes(n), [[1]].includes([1]), [1, 2].indexOf(2)]",
     "[-1,false,false,1]"},
    {"return [['a', 'b'].map((x, i) => i), [1, 2].find(x => x > 5), [].every(0), [].some(0),"
     " [].map(5), [1, 2, 3].some(x => x > 1), [1, 2].every(x => x > 1)]",
     "[[0,1],null,true,false,[],true,false]"},
    {"[1].map(5)", "error 2:8: a number is not a function and cannot be called"},
    {"[1].forEach(x => x)", "error 2:12: an array has no method `forEach`"},
    {"'abc'.charAt(0)", "error 2:13: a string has no method `charAt`"},
    {"const n = null; n.map(x => x)",
     "error 2:22: cannot call `map` on null because an agent that failed returns null, so test the value first"},
    {"const n = 1; n.toFixed(2)", "error 2:23: a number has no method `toFixed`"},
    {"[1].length()", "error 2:11: an array has no method `length`"},
    {"return ['a,b,,c'.split(','), 'abc'.split(''), 'abc'.split(), ''.split(','), ''.split('')]",
     "[['a','b','','c'],['a','b','c'],['a','b','c'],[''],[]]"},
    {"return ['héllo'.slice(1, 3), 'héllo'.indexOf('l'), 'abc'.slice(-1), 'abc'.indexOf(''), 'abc'.indexOf('z')]",
     "['él',2,'c',0,-1]"},
    {"return ['5'.padStart(3, '0'), 'abc'.padEnd(6, '12'), 'abc'.padStart(2), 'x'.padStart(3, ''), 'é'.padEnd(3, 'ü')]",
     "['005','abc121','abc','  x','éüü']"},
    {"return ['a-b-c'.replace('-', '+'), 'a-b-c'.replaceAll('-', '+'), 'a$b'.replace('$', '$$'), 'ab'.replaceAll('', '-'),"
     " 'xax'.replace('x'), 'aaa'.replaceAll('aa', 'b')]",
     "['a+b-c','a+b+c','a$$b','-a-b-','ax','ba']"},
    {"return ['  hi  '.trim(), 'straße'.toUpperCase(), 'ÀB'.toLowerCase(), 'a1'.includes(1), 'abc'.includes(''),"
     " 'abc'.startsWith(''), 'abc'.endsWith('bc'), 'abc'.startsWith('b')]",
     "['hi','STRASSE','àb',true,true,true,true,false]"},
    {"agent('x')", "error 2:6: `agent` is not available in this run"},
};

void check(const Case& c) {
    // The body is printed on a mismatch, since the failing line is the same for each row of a
    // table.
    EXPECT_EQ(run_script(c.body).result, c.result) << c.body;
}

// Some rows fix choices that differ from JavaScript: `const` can be declared again and assigned. A
// `for` loop walks the items present at its start, so pushing to `[1, 2]` inside it ends with
// `[1,2,1,2]`. In `{ a: 1, a: 2 }` both fields are kept: assigning and reading `o.a` use the
// first, while the JSON text has the last, hence 5 beside `{"a":2}`.
TEST(WorkflowInterp, Statements) {
    for (const auto& c : statement_cases) check(c);
}
// Array elements can be replaced but not added by index, so `a[5]` on two items is an error.
// Object keys are turned into text, which makes `o[[1, 2]]` the key `1,2`. The last row fixes the
// order of evaluation: the right side runs before the index of the target.
TEST(WorkflowInterp, Assignments) {
    for (const auto& c : assign_cases) check(c);
}
// The call limit is exact: `r(63)` nests 64 calls and passes, and `r(64)` needs a 65th. Lengths
// count characters and not bytes, so an emoji has length 1. Fractional indexes differ by kind:
// `'abc'[1.7]` is cut to index 1 and gives 'b', while `[10, 20][1.5]` gives null.
TEST(WorkflowInterp, CallsMembersAndOperators) {
    for (const auto& c : operator_cases) check(c);
}
// Halves round away from zero, so -2.5 becomes -3; 0.49999999999999994 must give 0, though adding
// 0.5 and cutting would give 1 in doubles. `sort` compares as text and returns a new array: `[3,
// 1, 10, 2]` gives `[1,10,2,3]` and stays as it was. `push` changes its array, `concat` does not.
// On an empty array the callback is not even checked, so `[].map(5)` succeeds and `[1].map(5)`
// fails.
TEST(WorkflowInterp, BuiltinsAndMethods) {
    for (const auto& c : builtin_cases) check(c);
}

// `parallel` and `pipeline` without agents: order, nulls and errors.
constexpr Case concurrent_cases[] = {
    {"return [parallel([]), pipeline([], f => f), pipeline([], 5)]", "[[],[],[]]"},
    {"return parallel([() => 1, () => null, () => 'c'])", "[1,null,'c']"},
    {"const seen = []; const f = x => { seen.push(x); return x + '!' }; return [pipeline([null, 'a'], f), seen]",
     "[[null,'a!'],['a']]"},
    {"return pipeline(['a', 'bb'], x => x === 'a' ? null : x, y => y.length)", "[null,2]"},
    {"return pipeline([1, 2], x => x * 10, x => x + 1, String)", "['11','21']"},
    {"pipeline([])", "error 2:9: `pipeline` needs at least one stage function after the list"},
    {"pipeline()", "error 2:9: `pipeline` needs a list and at least one stage"},
    {"pipeline('ab', x => x)", "error 2:9: `pipeline` needs an array as its first argument, but found a string"},
    {"parallel(5)", "error 2:9: `parallel` needs an array of functions, but found a number"},
    {"parallel()", "error 2:9: `parallel` needs an array of functions, but found null"},
    {"parallel([() => 1, 2])", "error 2:9: a number is not a function and cannot be called"},
    // Every branch finishes before the first failure in input order is
    // reported.
    {"const done = []; const r = () => parallel([() => missing1, () => { done.push('b'); return missing2 },"
     " () => done.push('c')]);\nr()",
     "error 2:50: `missing1` is not defined"},
};

// Results keep the order of the input. An item that is null, or becomes null in a stage, skips the
// remaining stages: of `[null, 'a']` the stage function sees only 'a', and the first place of the
// result stays null.
TEST(WorkflowInterp, ParallelAndPipeline) {
    for (const auto& c : concurrent_cases) check(c);
    // The limit itself is allowed: three items pass with a limit of 3, and the next two checks
    // show that a fourth is refused.
    EXPECT_EQ(run_script("return parallel([() => 1, () => 2, () => 3])", 1000, Value(), false, 3).result, "[1,2,3]");
    EXPECT_EQ(run_script("const hits = []; parallel([() => hits.push(1), () => 2, () => 3, () => 4])", 1000, Value(),
                         false, 3)
                  .result,
              "error 2:26: `parallel` was given 4 items, more than the limit of 3; split the work into smaller batches");
    EXPECT_EQ(run_script("pipeline([1, 2, 3, 4], x => x)", 1000, Value(), false, 3).result,
              "error 2:9: `pipeline` was given 4 items, more than the limit of 3; split the work into smaller batches");
    // The branches after a failing one still run to their end.
    const Value done = Value::array({});
    // `args` is the same array as `done`, so what the branches pushed can be read here even though
    // the run ended in an error and returned nothing.
    EXPECT_EQ(run_script("parallel([() => args.push(1), () => nope, () => args.push(3)])", 1000, done).result,
              "error 2:37: `nope` is not defined");
    // 1 and 3 come from the branches before and after the failing one.
    EXPECT_EQ(Value::display(done), "1,3");
}

TEST(WorkflowInterp, StepLimitAndStop) {
    // The loop body is empty, so the condition alone must use up steps, or this run would never
    // end.
    EXPECT_EQ(run_script("while (true) {}", 1000).result,
              "error 2:1: this script ran for more than 1000 steps and was stopped");
    // Column 24 is the `+` in `n + 1`, so a run can reach the limit in the middle of a statement.
    EXPECT_EQ(run_script("let n = 0\nwhile (n < 10) { n = n + 1 }", 20).result,
              "error 3:24: this script ran for more than 20 steps and was stopped");
    // No statement has been reached when the stop is seen, so the position is the start of the
    // text.
    EXPECT_EQ(run_script("const x = 1", 1000, Value(), true).result, "error 1:1: the run was stopped");
    // Deep recursion of script functions stops at the call limit, and a
    // long flat chain evaluates without native recursion trouble.
    std::string chain = "return 0";
    // Each addition nests the previous ones as its left operand, giving a tree 50,000 levels deep.
    // The text is a little over 200,000 bytes, which is within `max_script_bytes` of 262,144; a
    // much longer chain would be refused before it is parsed.
    for (int i = 0; i < 50000; ++i) chain += " + 1";
    // The step limit is raised so that it is not what ends this run.
    EXPECT_EQ(run_script(chain, 10'000'000).result, "50000");
}

TEST(WorkflowInterp, GrowthLimits) {
    // Each of these would take memory without bound in a handful of steps;
    // the limits here are small, the defaults are 2^28 bytes and 2^24 items.
    struct Growth {
        std::string_view body;
        const char* result;
    };
    // The doubling string grows from 2 to 512 bytes in eight rounds, and the ninth would make
    // 1024, over the limit of 1000. The array doubled by `concat` reaches 64 items after six
    // rounds and would hold 128 after the seventh. Two strings of 600 joined by a comma would take
    // 1201 bytes. The row with `padEnd(1000, 'ab')` shows that the limit itself is allowed.
    static constexpr Growth cases[] = {
        {"'x'.padStart(1e15)", "error 2:13: this string would be longer than the limit of 1000 bytes"},
        {"return 'x'.padEnd(1000, 'ab').length", "1000"},
        {"let s = 'ab'; while (true) { s = s + s }", "error 2:36: this string would be longer than the limit of 1000 bytes"},
        {"let s = 'ab'; while (true) { s = `${s}${s}` }",
         "error 2:34: this string would be longer than the limit of 1000 bytes"},
        {"let s = 'ab'; while (true) { s = [s, s].join() }",
         "error 2:45: this string would be longer than the limit of 1000 bytes"},
        {"let s = 'abcd'; while (true) { s = s.replaceAll('', s) }",
         "error 2:48: this string would be longer than the limit of 1000 bytes"},
        {"let a = [1]; while (true) { a = a.concat(a) }",
         "error 2:41: this array would hold more than the limit of 100 items"},
        {"let a = [[1]]; while (true) { a = [a, a].flat() }",
         "error 2:46: this array would hold more than the limit of 100 items"},
        // Display texts of arrays that repeat a long string are refused
        // before they are built.
        {"const s = 'x'.padEnd(600); const a = [s, s]; return `${a}`",
         "error 2:53: this string would be longer than the limit of 1000 bytes"},
        {"const s = 'x'.padEnd(600); const a = [s, s]; return String(a)",
         "error 2:59: this string would be longer than the limit of 1000 bytes"},
        {"const s = 'x'.padEnd(600); const a = [s, s]; return '' + a",
         "error 2:56: this string would be longer than the limit of 1000 bytes"},
        {"const s = 'x'.padEnd(600); return [[s], [s]].join()",
         "error 2:50: this string would be longer than the limit of 1000 bytes"},
        {"const s = 'x'.padEnd(400); return (s + s).length", "800"},
        {"const a = []; while (true) { a.push(1, 2, 3) }",
         "error 2:36: this array would hold more than the limit of 100 items"},
    };
    for (const auto& c : cases) {
        // The last three arguments are 4096 branch items, 1000 bytes per string and 100 items per
        // array. The step limit is high enough for the growth limits to be met first.
        EXPECT_EQ(run_script(c.body, 100000, Value(), false, 4096, 1000, 100).result, c.result) << c.body;
    }
}

TEST(WorkflowInterp, ConversionsOfSharedValuesAreBounded) {
    // Twenty rounds of doubling give an array of 2^20 leaves that shares
    // its halves: tiny to hold, large to convert. Each conversion fails with
    // the limit's error once its output passes the limit.
    const std::string shared = "let a = [1]; let n = 0; while (n < 20) { a = [a, a]; n = n + 1 }\n";
    // The 46 characters of the stringify row are the text laid out over eight lines with two
    // spaces per level. In the last row the array is displayed as `12,3`, and `parseInt` reads the
    // leading 12.
    static constexpr Case cases[] = {
        {"JSON.stringify(a)", "error 3:15: this array would hold more than the limit of 100 items"},
        {"return a.join('')", "error 3:14: this string would be longer than the limit of 1000 bytes"},
        {"return [a].sort()", "error 3:16: this string would be longer than the limit of 1000 bytes"},
        {"return parseInt(a)", "error 3:16: this string would be longer than the limit of 1000 bytes"},
        {"const o = {}; o[a] = 1", "error 3:16: this string would be longer than the limit of 1000 bytes"},
        {"const o = {}; return o[a]", "error 3:23: this string would be longer than the limit of 1000 bytes"},
        {"return 'x'.includes(a)", "error 3:20: this string would be longer than the limit of 1000 bytes"},
        {"return 'x'.padEnd(5, a)", "error 3:18: this string would be longer than the limit of 1000 bytes"},
        {"return JSON.parse(a)", "error 3:18: this string would be longer than the limit of 1000 bytes"},
        // Within the limits the same conversions succeed.
        {"return JSON.stringify([[1, 2], {b: 'c'}], 1).length", "46"},
        {"return parseInt([[12], 3])", "12"},
    };
    for (const auto& c : cases) {
        // Same limits as in the growth test: 1000 bytes per string and 100 items per array.
        EXPECT_EQ(run_script(shared + std::string(c.body), 100000, Value(), false, 4096, 1000, 100).result, c.result)
            << c.body;
    }
}

TEST(WorkflowInterp, SplitKeepsToTheArrayLimit) {
    // Padding to 400 gives 200 commas and so 201 pieces, and splitting 200 characters one by one
    // gives 200; both are over 100. Padding to 198 gives 99 commas and exactly 100 pieces, the
    // last one empty, which is still allowed.
    static constexpr Case cases[] = {
        {"return 'a,'.padEnd(400, 'a,').split(',').length", "error 2:36: this array would hold more than the limit of 100 items"},
        {"return 'x'.padEnd(200).split('').length", "error 2:29: this array would hold more than the limit of 100 items"},
        {"return 'a,'.padEnd(198, 'a,').split(',').length", "100"},
        {"return 'héllo'.slice(1, 3)", "'él'"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(run_script(c.body, 100000, Value(), false, 4096, 1000, 100).result, c.result) << c.body;
    }
}

TEST(WorkflowInterp, RunMemoryBudget) {
    // Every string here is within the text limit; together they are not.
    static constexpr Case cases[] = {
        {"const a = []; let n = 0; while (true) { a.push('x'.padEnd(900) + n); n = n + 1 }",
         "error 2:58: this run would hold more than its limit of 20000 bytes in values and log lines"},
        {"const o = {}; let n = 0; while (true) { o['k' + n] = 'x'.padEnd(500); n = n + 1 }",
         "error 2:64: this run would hold more than its limit of 20000 bytes in values and log lines"},
        {"const a = []; let n = 0; while (true) { a.push(JSON.parse('[\"' + 'x'.padEnd(800) + '\"]')); n = n + 1 }",
         "error 2:64: this run would hold more than its limit of 20000 bytes in values and log lines"},
        // Values that are dropped give their bytes back.
        {"let n = 0; while (n < 200) { const s = 'x'.padEnd(900) + n; n = n + 1 }; return n", "200"},
    };
    for (const auto& c : cases) {
        // A fresh `Interp` for each row keeps the held bytes of one run out of the next. It is
        // built here because `run_script` has no parameter for the run's budget.
        Interp in;
        in.max_steps = 100000;
        in.max_text_bytes = 1000;
        // Room for about twenty of the strings of 900 bytes. The last row makes 200 of them,
        // 180,000 bytes in total, and can finish only because each `s` is released with the scope
        // of its round.
        in.max_run_bytes = 20000;
        EXPECT_EQ(run_in(in, c.body).result, c.result) << c.body;
        // `run_in` keeps nothing but the shown text, so the returned value is already gone when
        // the count is read, after failed runs as well as finished ones.
        EXPECT_EQ(in.budget->held(), 0u) << c.body;  // all given back once the values are gone
    }
}

TEST(WorkflowInterp, BranchesAliveAtOnceAreBounded) {
    // A function that starts two branches of itself doubles them every
    // round, all alive at once.
    Interp in;
    // Five full rounds of doubling already make 2 + 4 + 8 + 16 + 32 = 62 branches, so a limit of
    // 64 is soon passed.
    in.max_live_branches = 64;
    EXPECT_EQ(run_in(in, "const g = () => parallel([g, g]); return g()").result,
              "error 2:25: this run would have more than 64 branches of `parallel` and `pipeline` alive at once; a "
              "function that starts branches of itself needs an end");
    // Branches that end through the error must be taken off the count as well, otherwise it would
    // stay above zero here.
    EXPECT_EQ(in.live_branches.load(), 0u);
    // Nesting as such is allowed: three outer branches with two inner ones each are at most 9
    // alive together.
    Interp wide;
    wide.max_live_branches = 64;
    EXPECT_EQ(run_in(wide, "return pipeline([1, 2, 3], x => parallel([() => x, () => x * 2])).length").result, "3");
}

TEST(WorkflowInterp, StopIsSeenWithoutStatements) {
    // The stop lands once the run is under way; none of these evaluates a
    // statement after that.
    static constexpr std::string_view bodies[] = {
        "while (true) {}",
        "const spin = n => n > 0 ? spin(n - 1) : true; while (spin(20)) {}",
        "const spin = n => n > 0 ? spin(n - 1) : true; 'x'.padEnd(20000).split('').map(c => spin(60))",
    };
    for (const auto body : bodies) {
        Interp in;
        // Set high so that the stop from the other thread arrives long before the step limit can
        // end the run.
        in.max_steps = 50'000'000;
        std::thread stopper([&] {
            // Waits until 2000 steps show that the run is under way. The bound of 20000 sleeps of
            // 100 microseconds, about two seconds or more, makes the thread cancel in any case, so
            // a run that counts no steps cannot leave the test waiting for good.
            for (int i = 0; i < 20000 && in.steps.load() < 2000; ++i) std::this_thread::sleep_for(std::chrono::microseconds(100));
            in.run_token.cancel();
        });
        const std::string result = run_in(in, body).result;
        // The thread uses `in` by reference, so it has to end before `in` is destroyed at the end
        // of this round.
        stopper.join();
        // Only the end of the message is compared, because the position depends on where the stop
        // happens to land.
        EXPECT_TRUE(result.ends_with(": the run was stopped")) << body << " -> " << result;
    }
}

TEST(WorkflowInterp, ClosureCyclesAreReleasedWhenTheRunEnds) {
    // The root scope holds `f`, and `f` holds the root scope; an inner call
    // scope does the same with `g`.
    auto parsed = script::Script::parse(std::string(meta_line) +
                                        "const big = [1, 2, 3]\nconst f = () => f\n"
                                        "const h = () => { const g = () => g; return g }\nreturn [f, h()]");
    Interp in;
    // The run is started by hand because `run_in` would return text only, and this test needs the
    // function values themselves.
    in.script = std::get<std::shared_ptr<const script::Script>>(parsed);
    Flow flow = ralo_runtime::block_on(in.run());
    ASSERT_EQ(flow.kind, Flow::Return);
    // A copy of the returned items, which keeps both functions and their scopes alive after `flow`
    // is emptied.
    auto items = *Value::elements(flow.value);
    // Weak pointers watch the scopes without keeping them alive, so they tell when the last owner
    // has gone.
    std::weak_ptr<interp::Scope> root = items[0].as_function().scope;
    std::weak_ptr<interp::Scope> inner = items[1].as_function().scope;
    // Drops the returned array and leaves `items` as the holder the next check relies on.
    flow = Flow{};
    EXPECT_FALSE(root.expired());  // still held by `items`
    // With these functions gone nothing outside the cycles holds the scopes. They can expire now
    // only if the run broke the links from each scope to its own function when it ended. `in` is
    // still alive, so this does not wait for the interpreter to be destroyed.
    items.clear();
    EXPECT_TRUE(root.expired());
    EXPECT_TRUE(inner.expired());
}

TEST(WorkflowInterp, ArgsAreSharedNotCopied) {
    const Value input = Value::object({{"list", Value::array({Value::number(1)})}});
    // `===` compares arrays by identity, as `[] === []` is false elsewhere in these tests, so true
    // here means that both reads of `args.list` gave the same array.
    EXPECT_EQ(run_script("args.list.push(2); const same = args.list === args.list; return [args, same]", 1000, input)
                  .result,
              "[{list:[1,2]},true]");
    // The push made by the script is visible in the caller's own value, which started with one
    // item.
    EXPECT_EQ(Value::elements(*Value::field(input, "list"))->size(), 2u);
}

TEST(WorkflowInterp, EveryWayOfMakingValuesIsCharged) {
    // Each of these holds about 10,000 small values or copies, under 1 MiB
    // when only their slots in an array were charged; what they really take
    // is over it, and the run ends with the budget's error instead of
    // growing.
    static constexpr std::string_view bodies[] = {
        "const a = []; let n = 0; while (n < 10000) { a.push([]); n = n + 1 } return n",
        "const a = []; let n = 0; while (n < 10000) { a.push({}); n = n + 1 } return n",
        // Each function keeps the scope it was made in.
        "const a = []; let n = 0; while (n < 10000) { a.push(() => n); n = n + 1 } return n",
        "const o = {}; let n = 0; while (n < 10000) { o['k' + n] = null; n = n + 1 } return n",
        "return JSON.parse('[' + '[],'.padEnd(30000, '[],') + '[]]').length",
        "return JSON.parse('[' + '{},'.padEnd(30000, '{},') + '{}]').length",
        // Every level of the recursion holds its loop's copy of the list.
        "const big = 'x'.padEnd(5000).split('')\n"
        "const f = d => { for (const x of big) { return d > 0 ? f(d - 1) : 0 } }\nreturn f(60)",
        "const big = 'x'.padEnd(5000).split('')\nconst f = d => big.find(x => d > 0 ? f(d - 1) : x)\nreturn f(30)",
    };
    // In the loop over `big`, `f(60)` nests 61 calls, which is below the limit of 64, so the
    // budget and not the call depth must end it. With 5000 items copied per level, that comes to
    // 305,000 items held at once.
    for (const auto body : bodies) {
        Interp in;
        in.max_steps = 1'000'000;
        // 2^20 bytes, the 1048576 of the expected message. For 10,000 elements this leaves about
        // 104 bytes each, so a row passes only when the charge per element is higher than that.
        in.max_run_bytes = std::size_t{1} << 20;
        const std::string result = run_in(in, body).result;
        // The position differs from row to row, so only the end of the message is compared.
        EXPECT_TRUE(result.ends_with(": this run would hold more than its limit of 1048576 bytes in values and log lines"))
            << body << " -> " << result;
        EXPECT_EQ(in.budget->held(), 0u) << body;
    }
}

TEST(WorkflowInterp, StopEndsAJsonParseUnderWay) {
    // A first member whose array fills the budget's count, then members
    // that each make and drop a few nested arrays: reading the rest takes
    // long and holds little. The stop is given once the count shows that
    // the reading is under way, and the reading ends with it.
    std::string text = "{\"first\":[";
    // With the closing 0 below, the first member holds 4097 numbers, and the stopper thread waits
    // for the bytes they are charged.
    for (int i = 0; i < 4096; ++i) text += "0,";
    text += "0]";
    // The key is the same each time, so these members do not pile up in the result while the
    // reader still has a million of them to go through.
    for (int i = 0; i < 1000000; ++i) text += ",\"again\":[[[[[[[[]]]]]]]]";
    text += "}";
    Interp in;
    in.max_steps = 1000;
    in.args = Value::text(text);
    // Made before the thread starts, because the thread reads `in.budget` at once.
    in.budget = std::make_shared<value::Budget>(in.max_run_bytes);
    // Lets the stopper leave its loop if the run ends before 100,000 bytes are held; without it
    // the `join` below could wait forever.
    std::atomic<bool> finished{false};
    std::thread stopper([&] {
        while (!finished.load() && in.budget->held() < 100000) std::this_thread::yield();
        in.run_token.cancel();
    });
    const std::string result = run_in(in, "const v = JSON.parse(args)\nreturn Object.keys(v).length").result;
    finished = true;
    stopper.join();
    EXPECT_EQ(result, "error 2:21: the run was stopped");
    // The partly read value has to give back its bytes too when the reading is broken off.
    EXPECT_EQ(in.budget->held(), 0u);
}

}  // namespace
}  // namespace interp_test
