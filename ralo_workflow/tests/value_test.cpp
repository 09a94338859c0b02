/*
 * These tests fix the behaviour of script values: how they print, compare, convert to and from
 * JSON, share storage and account for memory. Arrays and objects are shared by reference, so
 * values can form cycles, be nested very deeply or be reached by several paths, and much of the
 * code checks that walks over them finish with the right text. Tests that build a cycle break it
 * before they end. The last tests tie values to a `Budget`, which must cover the heap they use and
 * return to zero once they are gone.
 */
#include "ralo_workflow/value.hpp"

#include "ralo_runtime/json/parse.hpp"
#include "ralo_runtime/json/write.hpp"

#include "ralo_workflow/interp/scope.hpp"

#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <random>
#include <thread>

namespace value_test {
namespace {

using namespace ralo_workflow::value;

TEST(WorkflowValue, FormatNumber) {
    struct Case {
        double x;
        const char* text;
    };
    const double inf = std::numeric_limits<double>::infinity();
    // Numbers are written without an exponent at any size. 2^60 prints every digit exactly, while
    // 2^70, which is 1180591620717411303424, prints only the digits needed to identify the double
    // and fills up with zeros. Negative zero loses its sign.
    const Case cases[] = {
        {5, "5"},
        {-0.0, "0"},
        {2.50, "2.5"},
        {-1.5, "-1.5"},
        {0.1 + 0.2, "0.30000000000000004"},
        {1e-7, "0.0000001"},
        {0.000123, "0.000123"},
        {123.456, "123.456"},
        {std::ldexp(1.0, 60), "1152921504606846976"},
        {-std::ldexp(1.0, 60), "-1152921504606846976"},
        {1e20, "100000000000000000000"},
        {1e21, "1000000000000000000000"},
        {std::ldexp(1.0, 70), "1180591620717411300000"},
        {inf, "Infinity"},
        {-inf, "-Infinity"},
        {std::nan(""), "NaN"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_number(c.x), c.text) << c.x;
    }
    // 1.5e300 has 301 digits: 15 followed by 299 zeros.
    EXPECT_EQ(format_number(1.5e300), "15" + std::string(299, '0'));
}

TEST(WorkflowValue, StrictEqualityAndTruthiness) {
    const Value nan = Value::number(std::nan(""));
    const Value arr = Value::array({Value::number(1)});
    const Value obj = Value::object({});
    const Value fn = Value::function(0, nullptr);
    const Value math = Value::ns(Namespace::Math);
    struct Eq {
        Value a, b;
        bool equal;
    };
    // Arrays and objects are equal only when they are the same container, so two arrays holding
    // the same 1 differ. Built-in functions compare by which function they name. Script functions
    // and namespaces are not equal even to themselves, and there is no conversion between kinds: 1
    // is not equal to "1", nor null to false.
    const Eq eqs[] = {
        {nan, nan, false},
        {Value::number(0), Value::number(-0.0), true},
        {Value::text("a"), Value::text("a"), true},
        {Value::text("a"), Value::text("b"), false},
        {Value::array({Value::number(1)}), Value::array({Value::number(1)}), false},
        {arr, arr, true},
        {obj, obj, true},
        {fn, fn, false},
        {Value::builtin(Builtin::MathMax), Value::builtin(Builtin::MathMax), true},
        {Value::builtin(Builtin::MathMax), Value::builtin(Builtin::MathMin), false},
        {math, math, false},
        {Value(), Value(), true},
        {Value(), Value::boolean(false), false},
        {Value::number(1), Value::text("1"), false},
        {Value::boolean(true), Value::boolean(true), true},
    };
    for (const auto& e : eqs) {
        EXPECT_EQ(Value::strict_equals(e.a, e.b), e.equal) << Value::display(e.a) << " === " << Value::display(e.b);
    }

    const Value falsy[] = {Value::number(0), Value::number(-0.0), nan, Value::text(""), Value(), Value::boolean(false)};
    for (const auto& v : falsy) EXPECT_FALSE(Value::truthy(v)) << Value::display(v);
    // Only the empty string is falsy among strings, so "0" is truthy, and so are empty arrays and
    // objects.
    const Value truthy[] = {Value::text("0"), Value::array({}), Value::object({}), fn, math,
                            Value::builtin(Builtin::Boolean), Value::number(-1)};
    for (const auto& v : truthy) EXPECT_TRUE(Value::truthy(v)) << Value::display(v);
}

TEST(WorkflowValue, DisplayAndKindNames) {
    struct Case {
        Value v;
        const char* display;
        const char* kind;
    };
    // Nested arrays print flat, with nothing to mark where the inner one starts: [1, [2, 3]] gives
    // 1,2,3. A null element prints as null and an empty array as empty text.
    const Case cases[] = {
        {Value(), "null", "null"},
        {Value::boolean(true), "true", "a boolean"},
        {Value::number(1.5), "1.5", "a number"},
        {Value::text("hi"), "hi", "a string"},
        {Value::array({Value::number(1), Value::array({Value::number(2), Value::number(3)})}), "1,2,3", "an array"},
        {Value::array({}), "", "an array"},
        {Value::array({Value()}), "null", "an array"},
        {Value::array({Value::object({}), Value::text("x")}), "[object Object],x", "an array"},
        {Value::object({{"a", Value::number(1)}}), "[object Object]", "an object"},
        {Value::function(0, nullptr), "[function]", "a function"},
        {Value::builtin(Builtin::MathFloor), "[function Math.floor]", "a function"},
        {Value::builtin(Builtin::DateNow), "[function Date.now]", "a function"},
        {Value::ns(Namespace::Math), "[namespace]", "a built-in namespace"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Value::display(c.v), c.display);
        EXPECT_EQ(Value::type_name(c.v), c.kind) << c.display;
    }
}

TEST(WorkflowValue, DisplayWithinALimit) {
    // The text is 3 + 1 + 2 + 1 + 4 = 11 characters long. A limit of 11 still fits; at 10 there is
    // no result at all, rather than a shortened text.
    const Value a = Value::array({Value::text("abc"), Value::array({Value::number(12), Value()})});
    EXPECT_EQ(Value::display_within(a, 100), "abc,12,null");
    EXPECT_EQ(Value::display_within(a, 11), "abc,12,null");
    EXPECT_EQ(Value::display_within(a, 10), std::nullopt);
    EXPECT_EQ(Value::display_within(Value::text("abcd"), 3), std::nullopt);
    EXPECT_EQ(Value::display_within(Value(), 4), "null");
}

TEST(WorkflowValue, JsonForms) {
    // JSON has no form for NaN or functions, so both become null. Whole numbers in the signed
    // 64-bit range are written as integers: -2^63 still fits, but 2^63 is one too many and is
    // written as a double. A repeated key comes out once, with its last value.
    const Value v = Value::array({
        Value::number(1), Value::number(1.5), Value::number(std::nan("")), Value::function(0, nullptr),
        Value::number(-0.0), Value::number(std::ldexp(1.0, 63)), Value::number(-std::ldexp(1.0, 63)),
        Value::number(1e-7), Value::object({{"f", Value::builtin(Builtin::Log)}, {"a", Value::number(1)},
                                             {"a", Value::number(2)}}),
    });
    EXPECT_EQ(ralo_runtime::json::to_compact(Value::to_json(v)),
              R"([1,1.5,null,null,0,9.223372036854776e18,-9223372036854775808,1e-7,{"f":null,"a":2}])");

    const auto parsed = ralo_runtime::json::parse(R"({"b":[1,2.5,"x",null,true],"a":{"c":18446744073709551615}})");
    const Value back = Value::from_json(parsed);
    ASSERT_EQ(back.kind(), Kind::Object);
    const auto entries = Value::fields(back);
    ASSERT_TRUE(entries);
    ASSERT_EQ(entries->size(), 2u);
    // Fields keep the order of the text, `b` before `a`, and are not sorted.
    EXPECT_EQ((*entries)[0].first, "b");
    EXPECT_EQ(Value::display((*entries)[0].second), "1,2.5,x,null,true");
    const auto c = Value::field(*Value::field(back, "a"), "c");
    ASSERT_TRUE(c);
    // 2^64 - 1 has no exact double and rounds to 2^64; the literal here rounds the same way.
    EXPECT_EQ(c->as_number(), 18446744073709551615.0);
}

TEST(WorkflowValue, SharingFieldsAndElements) {
    const Value a = Value::array({Value::number(1)});
    const Value b = a;  // a copy is the same array
    b.array_data()->items.push_back(Value::number(2));
    EXPECT_EQ(Value::elements(a)->size(), 2u);
    const auto snapshot = *Value::elements(a);
    a.array_data()->items.push_back(Value::number(3));
    // The snapshot keeps the two elements it was taken with, although the array now has three.
    EXPECT_EQ(snapshot.size(), 2u);

    // Repeated keys: reading and assigning find the first entry.
    const Value o = Value::object({{"a", Value::number(1)}, {"a", Value::number(2)}});
    EXPECT_EQ(Value::field(o, "a")->as_number(), 1);
    Value::set_field(o, "a", Value::number(5));
    Value::set_field(o, "z", Value::text("new"));
    // The list is now a: 5, a: 2, z: new. The assignment changed only the first `a`, and the
    // unknown key was added at the end. Conversion to JSON differs from `field` here, since it
    // keeps the last value of a repeated key.
    const auto entries = *Value::fields(o);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].second.as_number(), 5);
    EXPECT_EQ(entries[1].second.as_number(), 2);
    EXPECT_EQ(entries[2].first, "z");
    EXPECT_FALSE(Value::field(o, "A"));
    // Asking for a field or for elements of the wrong kind of value gives an empty result, not an
    // error.
    EXPECT_FALSE(Value::field(a, "a"));
    EXPECT_FALSE(Value::fields(a));
    EXPECT_FALSE(Value::elements(o));
    Value::set_field(a, "x", Value());  // no effect on a non-object
    EXPECT_EQ(Value::elements(a)->size(), 3u);
}

TEST(WorkflowValue, CyclesAndDeepNestingFinish) {
    const Value a = Value::array({Value::number(1)});
    // The array now holds itself as its second element.
    a.array_data()->items.push_back(a);
    const Value o = Value::object({{"k", Value::number(1)}});
    Value::set_field(o, "self", o);
    Value::set_field(o, "list", a);
    // An array met again inside itself prints as empty text, leaving the comma before it. In JSON
    // the same spot becomes null, so the element count is kept.
    EXPECT_EQ(Value::display(a), "1,");
    EXPECT_EQ(ralo_runtime::json::to_compact(Value::to_json(a)), "[1,null]");
    EXPECT_EQ(ralo_runtime::json::to_compact(Value::to_json(o)), R"({"k":1,"self":null,"list":[1,null]})");
    // Break the cycles so the test frees what it built.
    a.array_data()->items.pop_back();
    // `list` can stay, because the array it refers to no longer holds itself.
    Value::set_field(o, "self", Value());

    // A million levels of nesting: conversions stop at their depth limit and
    // dropping the value takes no stack per level.
    Value deep = Value::array({});
    for (int i = 0; i < 1'000'000; ++i) deep = Value::array({deep});
    // No level has more than one element, so there is no comma to print, and the part beyond the
    // depth limit adds nothing.
    EXPECT_EQ(Value::display(deep), "");
    const auto j = Value::to_json(deep);
    EXPECT_TRUE(j.is_array());
    // This drops the last reference to the outermost array, so the whole chain is released here.
    // The objects below are released the same way.
    deep = Value();
    Value deep_object = Value::object({});
    for (int i = 0; i < 1'000'000; ++i) deep_object = Value::object({{"k", deep_object}});
    deep_object = Value();
}

// Two threads walk one cycle (a holds b, b holds a) from opposite ends while
// a third changes it: each walk must finish, which it cannot if a walk keeps
// a container locked while it visits the containers inside.
TEST(WorkflowValue, WalksOfASharedCycleFromBothEndsFinish) {
    const Value a = Value::array({Value::number(1)});
    const Value b = Value::array({Value::number(2), a});
    a.array_data()->items.push_back(b);
    // `start` is taken by value, so each thread has its own reference to the shared containers.
    const auto walk = [](Value start) {
        for (int i = 0; i < 2000; ++i) {
            (void)Value::display(start);
            (void)Value::to_json(start);
        }
    };
    std::thread from_a(walk, a);
    std::thread from_b(walk, b);
    for (int i = 0; i < 2000; ++i) {
        // The walks read this array at the same time, so the store must be made under the array's
        // lock.
        std::lock_guard guard(b.array_data()->lock);
        // Only element 0 is replaced. Element 1 still holds `a`, so the cycle exists during the
        // whole run.
        b.array_data()->items[0] = Value::number(i);
    }
    from_a.join();
    from_b.join();
    // Both walks have ended and the last store was 1999. From `a` the text is 1, then 1999 from
    // `b`, then nothing for the `a` inside it.
    EXPECT_EQ(Value::display(a), "1,1999,");
    EXPECT_EQ(ralo_runtime::json::to_compact(Value::to_json(b)), "[1999,[1,null]]");
    a.array_data()->items.pop_back();  // breaks the cycle
}

// The display form walked plainly, every path anew: what the walk that
// reuses the text of an array met again must give.
std::string display_every_path(const Value& v, std::vector<const void*>& path) {
    // Only arrays need the plain walk; other kinds are handed to the function under test.
    if (v.kind() != Kind::Array) return Value::display(v);
    const void* a = v.array_data().get();
    // `path` holds just the arrays that enclose this one, not all those seen so far. An array met
    // again beside an earlier use is therefore written out in full, while one met inside itself,
    // or below `max_walk_depth` enclosing arrays, gives empty text.
    if (std::find(path.begin(), path.end(), a) != path.end() || path.size() >= max_walk_depth) return "";
    path.push_back(a);
    std::string out;
    const auto items = v.array_data()->items;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ',';
        out += display_every_path(items[i], path);
    }
    // Leaving the array takes it off the path, so that a sibling may expand it again.
    path.pop_back();
    return out;
}

// Arrays held on several paths, by cycles, and near the depth limit.
TEST(WorkflowValue, DisplayOfSharedArraysIsTheTextOfEveryPath) {
    struct Case {
        const char* name;
        std::vector<Value> arrays;  // arrays[0] is displayed
    };
    std::vector<Case> cases;
    {
        Value a = Value::array({Value::number(1)});
        std::vector<Value> all{a};
        // Each round puts the same array in twice and moves the new outer one to the front. After
        // 16 rounds 65,536 paths lead to the single 1.
        for (int i = 0; i < 16; ++i) all.insert(all.begin(), a = Value::array({a, a}));
        cases.push_back({"doubling", all});
    }
    {
        // `shared` is met at depth 2 and again below a chain that leaves it
        // less room than its three levels: the second text is cut.
        const Value inner = Value::array({Value::number(7)});
        const Value shared = Value::array({Value::array({inner, Value::text("s")}), Value::number(2)});
        Value chain = shared;
        for (std::size_t i = 0; i + 3 < max_walk_depth; ++i) chain = Value::array({chain});
        // The outer array and the chain take up `max_walk_depth` - 2 levels, so `shared` and the
        // array inside it still fit below them, but `inner` does not. That copy reads ,s,2 while
        // the ones on either side read 7,s,2. Text kept from one depth must not be reused where
        // the room left differs.
        cases.push_back({"depth limit", {Value::array({shared, chain, shared}), shared, chain, inner}});
        Value chain_first = shared;
        for (std::size_t i = 0; i + 3 < max_walk_depth; ++i) chain_first = Value::array({chain_first});
        // Here the cut text is produced first and must not be taken for the complete one that
        // follows.
        cases.push_back({"depth limit, deep path first", {Value::array({chain_first, shared}), shared, chain_first}});
    }
    // The seed is fixed, so each run builds the same graphs and a failure can be repeated.
    std::mt19937 random(7);
    for (int round = 0; round < 300; ++round) {
        std::vector<Value> arrays;
        for (int i = 0; i < 8; ++i) arrays.push_back(Value::array({}));
        for (auto& a : arrays) {
            for (unsigned n = random() % 5; n > 0; --n) {
                // Picks 0 to 7 link to one of the eight arrays, possibly the array itself, and 8
                // to 11 become plain numbers. Cycles and shared arrays are therefore common.
                const unsigned pick = random() % 12;
                a.array_data()->items.push_back(pick < 8 ? arrays[pick] : Value::number(pick));
            }
        }
        cases.push_back({"random graph", arrays});
    }
    for (auto& c : cases) {
        std::vector<const void*> path;
        EXPECT_EQ(Value::display(c.arrays[0]), display_every_path(c.arrays[0], path)) << c.name;
        // All arrays of a random graph are in the list, so emptying them leaves no link that could
        // keep a cycle alive.
        for (auto& a : c.arrays) a.array_data()->items.clear();  // breaks the cycles
    }
}

TEST(WorkflowValue, JsonTextReadsAsTheRuntimeReadsIt) {
    // The value reader builds values straight from the text; it must agree
    // with the runtime's document parser, errors included.
    static constexpr std::string_view texts[] = {
        R"([1, -2, 3.5, 1e400, 18446744073709551615, -9223372036854775808, "a\u00e9\n", true, false, null])",
        R"({"a": 1, "b": {"c": [[], {}]}, "a": 2})",
        R"({"k0":0,"k1":1,"k2":2,"k3":3,"k4":4,"k5":5,"k6":6,"k7":7,"k8":8,"k9":9,"k10":10,"k11":11,"k12":12,
            "k13":13,"k14":14,"k15":15,"k16":16,"k3":"three","k17":17,"k16":[16]})",
        R"("just a string")",
        "  7  ",
        "[1,]",
        R"({"a" 1})",
        "",
        "[1] x",
        R"(["\ud800"])",
        "{\"a\":\"\x01\"}",
        "[tru]",
    };
    for (const std::string_view text : texts) {
        std::string expected;
        try {
            expected = ralo_runtime::json::to_compact(Value::to_json(Value::from_json(ralo_runtime::json::parse(text))));
        } catch (const std::exception& e) {
            // Turning the exception into text lets the message be compared along with the results;
            // a text refused by one reader and accepted by the other also shows up as a
            // difference.
            expected = std::string("error: ") + e.what();
        }
        std::string got;
        try {
            got = ralo_runtime::json::to_compact(Value::to_json(Value::parse_json(text, nullptr, nullptr)));
        } catch (const std::exception& e) {
            got = std::string("error: ") + e.what();
        }
        EXPECT_EQ(got, expected) << text;
    }
    // The brackets are balanced, so the depth of 200 is the only reason to refuse this text.
    const std::string deep = std::string(200, '[') + std::string(200, ']');
    EXPECT_THROW(Value::parse_json(deep, nullptr, nullptr), ralo_runtime::json::ReadError);
}

TEST(WorkflowValue, ChargesCoverWhatValuesTakeFromTheHeap) {
    // Each builder makes one value against a budget; many of them together
    // must be charged at least what they took from the heap (the values are
    // made on this thread, so the main arena's count sees them all).
    struct Builder {
        const char* name;
        Value (*make)(const BudgetRef&);
    };
    static const Builder builders[] = {
        {"empty array", [](const BudgetRef& b) { return Value::array({}, b); }},
        {"empty object", [](const BudgetRef& b) { return Value::object({}, b); }},
        {"short text", [](const BudgetRef& b) { return Value::text(std::string("abc"), b); }},
        {"long text", [](const BudgetRef& b) { return Value::text(std::string(100, 'x'), b); }},
        {"pushed array",
         [](const BudgetRef& b) {
             Value v = Value::array({}, b);
             auto& data = *v.array_data();
             // The test pushes into the array directly, so it follows the steps itself: take the
             // lock, call `grow` for one more element, then push.
             for (int i = 0; i < 5; ++i) {
                 std::lock_guard guard(data.lock);
                 data.grow(1);
                 data.items.push_back(Value::number(i));
             }
             return v;
         }},
        {"object with long keys",
         [](const BudgetRef& b) {
             Value v = Value::object({}, b);
             // The keys are too long for the buffer inside a string object, so each takes heap
             // memory of its own that the budget has to cover.
             for (int i = 0; i < 3; ++i) Value::set_field(v, "a key longer than sixteen bytes " + std::to_string(i), Value());
             return v;
         }},
        {"parsed text", [](const BudgetRef& b) { return Value::parse_json(R"([[], {}, "text", {"k": [1, 2]}])", b, nullptr); }},
        {"function's scope",
         [](const BudgetRef& b) {
             auto scope = ralo_workflow::interp::Scope::child(nullptr, b);
             scope->declare(1, Value::number(1));
             scope->declare(2, Value::number(2));
             // The scope is moved into the function, leaving the value as its holder, so dropping
             // the value also gives back what the scope was charged.
             return Value::function(0, std::move(scope));
         }},
    };
    constexpr int count = 2000;
    for (const Builder& builder : builders) {
        // 1 GiB is far more than 2,000 of these small values need, so no builder runs into the
        // limit.
        auto budget = std::make_shared<Budget>(std::size_t{1} << 30);
        std::vector<Value> kept;
        // The vector gets its storage before the first reading of the heap; otherwise its own
        // growth would be counted as memory taken by the values.
        kept.reserve(count);
        const std::size_t before = mallinfo2().uordblks;
        for (int i = 0; i < count; ++i) kept.push_back(builder.make(budget));
        const std::size_t heap = mallinfo2().uordblks - before;
        // Charging more than was used is allowed, charging less is not.
        EXPECT_GE(budget->held(), heap) << builder.name;
        kept.clear();
        EXPECT_EQ(budget->held(), 0u) << builder.name;  // all given back
    }
}

TEST(WorkflowValue, ParsingStopsAtTheBudgetAndAtTheStop) {
    // Makes an array of 10,001 empty arrays in 30,004 characters. A budget of 100,000 bytes leaves
    // under 10 bytes for each of them, so the parse cannot finish within it.
    const std::string text = "[" + [] {
        std::string items;
        for (int i = 0; i < 10000; ++i) items += "[],";
        return items;
    }() + "[]]";
    // The budget ends the reading as soon as it is spent, and whatever was
    // made is given back.
    auto budget = std::make_shared<Budget>(100000);
    try {
        Value::parse_json(text, budget, nullptr);
        ADD_FAILURE() << "the parse fitted in the budget";
    } catch (const Overrun& e) {
        // Running out of memory and being stopped throw the same type, so `kind` is what tells
        // them apart.
        EXPECT_EQ(e.kind, Overrun::Memory);
    }
    // The half-built values are gone by the time the exception is caught, and their charges with
    // them.
    EXPECT_EQ(budget->held(), 0u);
    // A stop cancelled before the reading is seen within its first few
    // hundred values.
    ralo_runtime::CancellationToken stop;
    stop.cancel();
    try {
        // The same text and budget would end in a memory overrun if the stop went unnoticed, so
        // getting `Stopped` shows that it was seen before the budget ran out.
        Value::parse_json(text, budget, &stop);
        ADD_FAILURE() << "the parse did not see the stop";
    } catch (const Overrun& e) {
        EXPECT_EQ(e.kind, Overrun::Stopped);
    }
    EXPECT_EQ(budget->held(), 0u);
}

}  // namespace
}  // namespace value_test
