// Values nested far deeper than any parsed text can be (built in code) are
// written, compared and copied without recursion.

#include "ralo_runtime/json/json.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <functional>
#include <string>

namespace json = ralo_runtime::json;

namespace json_deep_test {

constexpr int kDeep = 100'000;

// [{"k":[{"k":...[{"k":1}]...}]}]: `levels` containers, alternating array
// and object.
json::Value deep_value(int levels) {
    json::Value root;
    json::Value* at = &root;
    for (int i = 0; i < levels; ++i) {
        if (i % 2 == 0) {
            *at = json::Value::array();
            at->push_back(nullptr);
            at = &(*at)[0];
        } else {
            *at = json::Value::object();
            at = &(*at)["k"];
        }
    }
    *at = 1;
    return root;
}

std::string deep_text(int levels) {
    std::string open, close;
    for (int i = 0; i < levels; ++i) {
        open += i % 2 == 0 ? "[" : "{\"k\":";
        close.insert(0, i % 2 == 0 ? "]" : "}");
    }
    return open + "1" + close;
}

json::Value& innermost_of(json::Value& v) {
    json::Value* at = &v;
    while (at->is_structured()) at = at->is_array() ? &(*at)[0] : &(*at)["k"];
    return *at;
}

// Runs `body` on a thread with a small stack, where recursion a few thousand
// levels deep overflows.
void on_small_stack(const std::function<void()>& body) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 256 * 1024);
    pthread_t thread;
    auto start = [](void* arg) -> void* {
        (*static_cast<const std::function<void()>*>(arg))();
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&thread, &attr, start, const_cast<std::function<void()>*>(&body)), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
}

TEST(JsonDeep, WriteCompareAndCopyAtAnyDepth) {
    const json::Value v = deep_value(kDeep);
    EXPECT_EQ(json::to_compact(v), deep_text(kDeep));

    json::Value copy = json::deep_copy(v);
    EXPECT_TRUE(json::equal(v, copy));
    innermost_of(copy) = 1.0;  // an integer never equals a float
    EXPECT_FALSE(json::equal(v, copy));
    innermost_of(copy) = 1;
    EXPECT_TRUE(json::equal(copy, v));
}

TEST(JsonDeep, PrettyWriterAndCopyDoNotRecurse) {
    // Pretty text grows with the square of the depth, so this one goes only
    // as deep as a small stack needs to show recursion.
    constexpr int kLevels = 3'000;
    const json::Value v = deep_value(kLevels);
    std::string pretty;
    bool same = false;
    on_small_stack([&] {
        pretty = json::to_pretty(v);
        same = json::equal(json::deep_copy(v), v);
    });
    EXPECT_TRUE(same);
    EXPECT_EQ(pretty.substr(0, 16), "[\n  {\n    \"k\": [");
    std::string squeezed;
    for (const char c : pretty) {
        if (c != ' ' && c != '\n') squeezed += c;
    }
    EXPECT_EQ(squeezed, deep_text(kLevels));
}


TEST(JsonDeep, CutDeeperThanLeavesWhatTheReaderTakes) {
    const json::Value stand_in = "cut";
    // A sibling at the limit stays, the deeper branch is replaced where it
    // passes the limit, scalars at any level stay.
    json::Value v = json::parse(R"({"a":{"b":[1,{"c":{}}],"d":[]},"e":2})");
    EXPECT_EQ(json::cut_deeper_than(v, 3, stand_in), 1u);
    EXPECT_EQ(json::to_compact(v), R"({"a":{"b":[1,"cut"],"d":[]},"e":2})");
    EXPECT_FALSE(json::nests_deeper_than(v, 3));
    EXPECT_EQ(json::cut_deeper_than(v, 3, stand_in), 0u);

    json::Value flat = json::Value::array({1, 2});
    EXPECT_EQ(json::cut_deeper_than(flat, 0, stand_in), 1u);
    EXPECT_EQ(flat, stand_in);
    json::Value scalar = 5;
    EXPECT_EQ(json::cut_deeper_than(scalar, 0, stand_in), 0u);

    // Far deeper than recursion could go, on a small stack.
    json::Value deep = deep_value(kDeep);
    std::size_t cut = 0;
    on_small_stack([&] { cut = json::cut_deeper_than(deep, json::kMaxDepth, stand_in); });
    EXPECT_EQ(cut, 1u);
    EXPECT_FALSE(json::nests_deeper_than(deep, json::kMaxDepth));
    EXPECT_TRUE(json::nests_deeper_than(deep, json::kMaxDepth - 1));
    EXPECT_NO_THROW(json::parse(json::to_compact(deep)));
}

}  // namespace json_deep_test
