#include "ralo_ai/optional_box.hpp"
#include "ralo_ai/types.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace optional_box_test {
namespace {

namespace json = ralo_runtime::json;
using ralo_ai::types::OptionalBox;
using ralo_ai::types::Usage;

using Box = OptionalBox<std::string>;
using Opt = std::optional<std::string>;

// The box against the std::optional it stands for: every comparison, the
// same way round and reversed, gives what the two optionals give.
TEST(OptionalBox, ComparesAsTheOptional) {
    const std::vector<Opt> values = {std::nullopt, "", "a", "b"};
    for (const Opt& a : values) {
        for (const Opt& b : values) {
            const Box box_a(a), box_b(b);
            const std::string what = (a ? "'" + *a + "'" : "none") + " vs " + (b ? "'" + *b + "'" : "none");
            EXPECT_EQ(box_a == box_b, a == b) << what;
            EXPECT_EQ(box_a != box_b, a != b) << what;
            EXPECT_EQ(box_a == b, a == b) << what;
            EXPECT_EQ(b == box_a, a == b) << what;
            if (b) {
                EXPECT_EQ(box_a == *b, a == *b) << what;
                EXPECT_EQ(*b == box_a, a == *b) << what;
                EXPECT_EQ(box_a == b->c_str(), a == b->c_str()) << what;
            }
        }
        const Box box(a);
        EXPECT_EQ(box == std::nullopt, a == std::nullopt);
        EXPECT_EQ(box.has_value(), a.has_value());
        EXPECT_EQ(bool(box), bool(a));
        EXPECT_EQ(box.value_or("fallback"), a.value_or("fallback"));
        EXPECT_EQ(Opt(box), a);
    }
}

// Copies own their values; assignment from every source gives the value
// (or its absence) and leaves the source as it was.
TEST(OptionalBox, CopiesAndAssignments) {
    Box a = std::string("one");
    Box b = a;
    *b += "+";
    EXPECT_EQ(*a, "one");
    EXPECT_EQ(*b, "one+");
    b = a;
    EXPECT_EQ(b, a);
    EXPECT_NE(&*b, &*a);

    Box c;
    c = "text";
    EXPECT_EQ(c, "text");
    c = Opt("other");
    EXPECT_EQ(c, "other");
    c = Opt();
    EXPECT_FALSE(c.has_value());
    const Opt kept = "kept";
    c = kept;
    EXPECT_EQ(c, "kept");
    EXPECT_EQ(kept, "kept");
    c = std::nullopt;
    EXPECT_FALSE(c);
    c.emplace(3, 'x');
    EXPECT_EQ(c, "xxx");
    c.reset();
    EXPECT_THROW((void)c.value(), std::bad_optional_access);

    Box moved = std::move(a);
    EXPECT_EQ(moved, "one");
    EXPECT_FALSE(a.has_value());  // NOLINT: a moved-from box is absent
    a = moved;
    EXPECT_EQ(a, "one");

    // A record value boxed compares by its fields.
    Usage u;
    u.input = 7;
    OptionalBox<Usage> box_u = u;
    OptionalBox<Usage> other = box_u;
    EXPECT_EQ(box_u, other);
    other->output = 1;
    EXPECT_NE(box_u, other);
    EXPECT_EQ(box_u->input, 7U);
}

// A record reader reads null as absent and a value as present, as it reads
// a std::optional.
TEST(OptionalBox, ReadsAsTheOptional) {
    const auto read = [](const char* text) {
        return json::read_text(text, json::read<Box>);
    };
    EXPECT_FALSE(read("null").has_value());
    EXPECT_EQ(read(R"("x")"), "x");
    EXPECT_EQ(read(R"("")"), "");
    EXPECT_THROW(read("5"), json::ReadError);
    static_assert(sizeof(Box) == sizeof(void*));
}

}  // namespace
}  // namespace optional_box_test
