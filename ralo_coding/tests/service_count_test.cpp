// How a conversation learns its service's count: from a reply's reported
// input against the estimate of the request it answered, and from the
// count a refusal states; per model, and never from a request the engine
// did not send.

#include "ralo_coding/turn/service_count.hpp"

#include <gtest/gtest.h>

namespace ralo_coding::service_count_testing {

using ralo_coding::session_runner::RequestShape;
using ralo_coding::session_runner::ServiceCount;

ralo_ai::model::Model model_named(std::string id) {
    ralo_ai::model::Model m;
    m.provider = "p";
    m.id = std::move(id);
    return m;
}

TEST(ServiceCount, LearnsPerModelFromUsageAndStatedCounts) {
    const auto m = model_named("m");
    const auto other = model_named("other");
    ServiceCount count;
    EXPECT_EQ(count.ratio(m), 1.0);

    // Usage of three times the estimate: new content counts three times.
    count.sent(m, RequestShape{1000, 3, 7, 4096}, 100);
    count.answered(m, 3000, 101);
    EXPECT_DOUBLE_EQ(count.ratio(m), 3.0);
    EXPECT_EQ(count.scaled(m, 10), 30u);
    // A reply older than the request, or a second one, teaches nothing.
    count.sent(m, RequestShape{2000, 5, 8, 4096}, 200);
    count.answered(m, 100, 150);
    EXPECT_DOUBLE_EQ(count.ratio(m), 3.0);
    // A count below the estimate is kept but never applied below 1.
    count.answered(m, 1000, 201);
    EXPECT_EQ(count.ratio(m), 1.0);
    // A usage far from any tokenizer's count is no measure.
    count.sent(m, RequestShape{1000, 5, 9, 4096}, 300);
    count.answered(m, 50000, 301);
    EXPECT_EQ(count.ratio(m), 1.0);

    // A refusal's count raises the ratio and marks the request refused.
    const RequestShape refused{2000, 7, 11, 4096};
    count.sent(m, refused, 400);
    EXPECT_TRUE(count.refused(m, 5000, "5000 + 4096 > 8192", 8192));
    EXPECT_DOUBLE_EQ(count.ratio(m), 2.5);
    EXPECT_EQ(count.stated_input(m), 5000u);
    EXPECT_EQ(count.stated_window(m), 8192u);
    EXPECT_EQ(count.refusal(m), "5000 + 4096 > 8192");
    EXPECT_TRUE(count.refused_before(m, refused));
    EXPECT_TRUE(count.refused_before(m, RequestShape{2000, 7, 11, 8192}));  // more reply: refused too
    EXPECT_FALSE(count.refused_before(m, RequestShape{2000, 7, 11, 2000}));  // a smaller limit
    EXPECT_FALSE(count.refused_before(m, RequestShape{2000, 7, 12, 4096}));  // other content
    EXPECT_FALSE(count.refused_before(m, RequestShape{1500, 6, 11, 4096}));  // compacted

    // The engine's own refusal of a request it did not send is no count.
    count.sent(m, RequestShape{3000, 9, 13, 4096}, 500);
    count.not_sent();
    EXPECT_FALSE(count.refused(m, 90000, "The request is larger than the model's context window", std::nullopt));
    EXPECT_DOUBLE_EQ(count.ratio(m), 2.5);
    EXPECT_EQ(count.refusal(m), "5000 + 4096 > 8192");

    // Another model starts again.
    EXPECT_EQ(count.ratio(other), 1.0);
    EXPECT_FALSE(count.refused_before(other, refused));
    count.sent(other, RequestShape{100, 1, 1, 100}, 600);
    EXPECT_EQ(count.ratio(m), 1.0);
    EXPECT_FALSE(count.stated_window(m).has_value());
}

// A count is credited to the part that makes most of its request: a
// request that was mostly images teaches the images' ratio and leaves the
// text's, and the other way round; each scales its own part.
TEST(ServiceCount, ImagesAndTextAreLearnedApart) {
    const auto m = model_named("m");
    struct Step {
        std::uint64_t estimate, images, input;
        double text_ratio;  // as applied, at least 1
        std::uint64_t scaled_text_1000_images_1000;
    };
    constexpr Step kSteps[] = {
        // Images guessed at 3,200 tokens and counted at 16,000, with 800
        // tokens of text: the images' ratio is learned, the text's stays.
        {4000, 3200, 16800, 1.0, 1000 + 5000},
        // Then text alone, counted as guessed: the images' ratio stays.
        {2000, 0, 2000, 1.0, 1000 + 5000},
        // Text that counts twice its guess beside images as learned.
        {6000, 1000, 5000 * 2 + 5000, 2.0, 2000 + 5000},
        // A usage below what the images alone take teaches nothing.
        {4000, 3000, 100, 2.0, 2000 + 5000},
    };
    ServiceCount count;
    std::int64_t t = 100;
    for (const auto& step : kSteps) {
        SCOPED_TRACE(step.input);
        count.sent(m, RequestShape{step.estimate, 3, 7, 4096, step.images}, t);
        count.answered(m, step.input, t + 1);
        t += 10;
        EXPECT_DOUBLE_EQ(count.ratio(m), step.text_ratio);
        EXPECT_EQ(count.scaled(m, 2000, 1000), step.scaled_text_1000_images_1000);
    }
}

}  // namespace ralo_coding::service_count_testing
