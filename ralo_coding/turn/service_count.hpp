#pragma once

// How a conversation's service counts its requests, learned as the
// conversation goes: the ratio of the tokens the service reported (in a
// reply's usage, or in the words of a refusal for length) to the engine's
// own estimate of the same request. The engine's estimates stay pure
// functions of the content; the ratio is applied to their sums, so that
// new content is counted as this service counts it. The ratio is never
// taken below 1 where it is applied: the estimate is already a
// conservative guess for text that counts low.
//
// Images are counted by the service's own rule from their pixels, and
// what is learned of them is kept apart from what is learned of text: a
// count is credited to the part that makes most of its request, the other
// part taken at what was learned of it, so a request that was mostly
// images teaches nothing about the text that follows, nor the other way.
//
// It also remembers the requests a service refused, so that none is made
// again as it was.

#include "ralo_ai/model.hpp"

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace ralo_coding::session_runner {

// What identifies a request for "was it refused": its estimate, how many
// messages it holds, a digest of its first and last messages (where a
// compaction and new content change it) and the reply limit it asked for.
struct RequestShape {
    std::uint64_t estimate = 0;
    std::size_t messages = 0;
    std::size_t digest = 0;
    std::uint64_t reply_limit = 0;
    std::uint64_t images = 0;  // the part of `estimate` that is images
    friend bool operator==(const RequestShape&, const RequestShape&) = default;
};

class ServiceCount {
public:
    // The ratio for `model`, at least 1; 1 for a model it learned nothing of.
    double ratio(const ralo_ai::model::Model& model) const;
    // `estimate` scaled by the ratio for `model`, rounded up.
    std::uint64_t scaled(const ralo_ai::model::Model& model, std::uint64_t estimate) const;
    // An estimate of which `images` are images: its text scaled by the
    // text's ratio and its images by theirs, each at least 1.
    std::uint64_t scaled(const ralo_ai::model::Model& model, std::uint64_t estimate, std::uint64_t images) const;

    // A request of `shape` is being sent to `model` at `sent_ms`.
    void sent(const ralo_ai::model::Model& model, RequestShape shape, std::int64_t sent_ms);
    // A reply made at `reply_ms` reported `input` tokens (its input with
    // the cache read and written): the ratio follows the last request sent
    // before it, when that went to the same model.
    void answered(const ralo_ai::model::Model& model, std::uint64_t input, std::int64_t reply_ms);
    // The last request sent was refused for length, the service stating
    // `input` tokens for it when it said: the ratio follows that count
    // (upwards only: a count that fell short was refused), and the request
    // is remembered as refused. False when no request was sent since the
    // last answer or refusal (the engine refused it itself): the words are
    // then no count of the service's.
    bool refused(const ralo_ai::model::Model& model, std::optional<std::uint64_t> input, std::string words,
                 std::optional<std::uint64_t> window = std::nullopt);
    // Whether a count of the model's service was learned yet (a reply's
    // usage, or the count a refusal stated): until then an estimate that
    // says a request is over the window is a guess nothing confirms.
    bool confirmed(const ralo_ai::model::Model& model) const;
    // The smallest window a refusal of the model's service stated, or
    // showed (a refusal of an input the catalog's window holds: the
    // service's window is no larger than that input), if any.
    std::optional<std::uint64_t> stated_window(const ralo_ai::model::Model& model) const;
    // `model` with that window in place of the catalog's when smaller (and
    // large enough for a conversation: 2,048 tokens at least): the window
    // every count, compaction and cut holds to from then on.
    ralo_ai::model::Model held(ralo_ai::model::Model model) const;
    // The request about to be sent is not sent after all (the engine
    // refused it itself): a refusal that follows is not the service's count
    // of it.
    void not_sent();
    // Whether a request of `shape` to `model` would be one refused before:
    // the same estimate and messages, asking for at least the limit that
    // was refused.
    bool refused_before(const ralo_ai::model::Model& model, const RequestShape& shape) const;
    // The input the last refusal stated for the model's last refused
    // request, if any.
    std::optional<std::uint64_t> stated_input(const ralo_ai::model::Model& model) const;
    // That input when `shape` is the refused request's content (whatever
    // reply limit it asks for): the service's own count of it.
    std::optional<std::uint64_t> stated_input_of(const ralo_ai::model::Model& model, const RequestShape& shape) const;
    // The words of that refusal.
    std::string refusal(const ralo_ai::model::Model& model) const;

private:
    // Learning starts again for another model.
    void follow(const ralo_ai::model::Model& model);
    // `input` counted for the request of `shape`, credited to the part
    // that makes most of it; `upward` keeps a ratio from falling.
    void learn(const RequestShape& shape, std::uint64_t input, bool upward);
    // scaled(), the lock held and the model followed.
    std::uint64_t scaled_locked(std::uint64_t estimate, std::uint64_t images) const;

    mutable std::mutex mu_;
    std::string provider_;
    std::string model_id_;
    double ratio_ = 1.0;        // of text
    double image_ratio_ = 1.0;  // of images
    bool learned_ = false;
    std::optional<RequestShape> last_sent_;
    std::int64_t last_sent_ms_ = 0;
    std::optional<RequestShape> refused_;
    std::optional<std::uint64_t> stated_input_;
    std::string refusal_;
    std::optional<std::uint64_t> window_;
};

}  // namespace ralo_coding::session_runner
