#pragma once

// The calls an adapter's memo-written body is checked through against its
// whole build. `Call` is the adapter test's call (built of a setting and a
// memo, with `context`, `fast()` and `whole()`); shapes and settings carry a
// `name`, shapes their `messages`.

#include "ledgers.hpp"
#include "message_builders.hpp"
#include "ralo_ai/request_memo.hpp"
#include "ralo_ai/types.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <vector>

namespace ralo_ai::test_messages {

// Each shape at every length, each setting with a memo of its own, with and
// without a ledger of one lineage: the same bytes as the whole body.
template <class Call, class Shape, class Setting>
void expect_whole_at_every_length(const std::vector<Shape>& shapes, const std::vector<Setting>& settings) {
    for (const auto& shape : shapes) {
        for (const auto& setting : settings) {
            for (const bool vouched : {false, true}) {
                Call call(setting, std::make_shared<stream::RequestMemo>());
                for (std::size_t n = 0; n <= shape.messages.size(); ++n) {
                    call.context.messages.assign(shape.messages.begin(),
                                                 shape.messages.begin() + static_cast<std::ptrdiff_t>(n));
                    if (vouched) call.context.ledger.set(ledger_of(call.context.messages, 7));
                    ASSERT_EQ(call.fast(), call.whole())
                        << shape.name << ", " << setting.name << (vouched ? ", vouched" : "") << ", " << n
                        << " messages";
                }
            }
        }
    }
}

// The conversations one memo is taken through for a shape's messages `m`:
// every length, a retry (the same messages again), the first message
// changed, the middle one replaced by `middle`, a branch back to half, and
// that branch grown by `regrow`.
inline std::vector<std::vector<types::Message>> memo_steps(const std::vector<types::Message>& m,
                                                           const types::Message& middle,
                                                           const std::vector<types::Message>& regrow) {
    std::vector<std::vector<types::Message>> steps;
    for (std::size_t n = 1; n <= m.size(); ++n) steps.emplace_back(m.begin(), m.begin() + static_cast<std::ptrdiff_t>(n));
    steps.push_back(m);
    auto changed = m;
    changed[0] = user("another start");
    steps.push_back(changed);
    auto in_between = m;
    in_between[m.size() / 2] = middle;
    steps.push_back(in_between);
    steps.emplace_back(m.begin(), m.begin() + static_cast<std::ptrdiff_t>(m.size() / 2));
    auto regrown = steps.back();
    regrown.insert(regrown.end(), regrow.begin(), regrow.end());
    steps.push_back(regrown);
    return steps;
}

// One memo through every shape's steps, the setting switched after every
// `per_setting` calls: every body is the whole one.
template <class Call, class Shape, class Setting>
void expect_whole_through_one_memo(const std::vector<Shape>& shapes, const std::vector<Setting>& settings,
                                   const types::Message& middle, const std::vector<types::Message>& regrow,
                                   std::size_t per_setting) {
    const auto memo = std::make_shared<stream::RequestMemo>();
    std::size_t turn = 0;
    for (const auto& shape : shapes) {
        for (const auto& step : memo_steps(shape.messages, middle, regrow)) {
            Call call(settings[(turn++ / per_setting) % settings.size()], memo);
            call.context.messages = step;
            ASSERT_EQ(call.fast(), call.whole()) << shape.name << ", turn " << turn;
        }
    }
}

}  // namespace ralo_ai::test_messages
