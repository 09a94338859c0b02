#include "ralo_coding/turn/service_count.hpp"

#include <algorithm>
#include <cmath>

namespace ralo_coding::session_runner {

namespace {

bool same_model(const ralo_ai::model::Model& model, const std::string& provider, const std::string& id) {
    return model.provider == provider && model.id == id;
}

// A ratio outside this is no measure of a tokenizer: a reported usage of
// another request, a cached prefix counted apart, a proxy's own count.
constexpr double kMostRatio = 8.0;
constexpr double kLeastRatio = 0.25;

}  // namespace

void ServiceCount::follow(const ralo_ai::model::Model& model) {
    if (same_model(model, provider_, model_id_)) return;
    provider_ = model.provider;
    model_id_ = model.id;
    ratio_ = 1.0;
    image_ratio_ = 1.0;
    learned_ = false;
    last_sent_.reset();
    refused_.reset();
    stated_input_.reset();
    refusal_.clear();
    window_.reset();
}

double ServiceCount::ratio(const ralo_ai::model::Model& model) const {
    std::lock_guard lock(mu_);
    if (!same_model(model, provider_, model_id_)) return 1.0;
    return std::max(ratio_, 1.0);
}

std::uint64_t ServiceCount::scaled(const ralo_ai::model::Model& model, std::uint64_t estimate) const {
    const double r = ratio(model);
    if (r <= 1.0) return estimate;
    const double out = std::ceil(static_cast<double>(estimate) * r);
    return out >= 1.8e19 ? UINT64_MAX : static_cast<std::uint64_t>(out);
}

std::uint64_t ServiceCount::scaled(const ralo_ai::model::Model& model, std::uint64_t estimate,
                                   std::uint64_t images) const {
    std::lock_guard lock(mu_);
    if (!same_model(model, provider_, model_id_)) return estimate;
    return scaled_locked(estimate, images);
}

std::uint64_t ServiceCount::scaled_locked(std::uint64_t estimate, std::uint64_t images) const {
    images = std::min(images, estimate);
    const double out = std::ceil(static_cast<double>(estimate - images) * std::max(ratio_, 1.0)) +
                       std::ceil(static_cast<double>(images) * std::max(image_ratio_, 1.0));
    return out >= 1.8e19 ? UINT64_MAX : static_cast<std::uint64_t>(out);
}

bool ServiceCount::confirmed(const ralo_ai::model::Model& model) const {
    std::lock_guard lock(mu_);
    return same_model(model, provider_, model_id_) && learned_;
}

ralo_ai::model::Model ServiceCount::held(ralo_ai::model::Model model) const {
    // A window too small to hold a system prompt, the tools and a reply is
    // no window a conversation could go on in: words that say so (a proxy's,
    // a server's example) are taken for the refusal only.
    constexpr std::uint64_t kLeastHeldWindow = 2048;
    if (const auto window = stated_window(model)) {
        if (model.context_window > 0 && *window >= kLeastHeldWindow) {
            model.context_window = std::min(model.context_window, *window);
        }
    }
    return model;
}

void ServiceCount::learn(const RequestShape& shape, std::uint64_t input, bool upward) {
    const std::uint64_t images = std::min(shape.images, shape.estimate);
    const std::uint64_t text = shape.estimate - images;
    // The part that makes most of the request is the one measured; the
    // other is taken at what was learned of it.
    learned_ = true;
    const bool of_images = images > text;
    const double other = of_images ? static_cast<double>(text) * ratio_ : static_cast<double>(images) * image_ratio_;
    const double part = static_cast<double>(of_images ? images : text);
    if (part <= 0 || static_cast<double>(input) <= other) return;
    const double r = (static_cast<double>(input) - other) / part;
    double& learned = of_images ? image_ratio_ : ratio_;
    if (upward) {
        if (r <= kMostRatio) learned = std::max(learned, r);
    } else if (r >= kLeastRatio && r <= kMostRatio) {
        learned = r;
    }
}

void ServiceCount::sent(const ralo_ai::model::Model& model, RequestShape shape, std::int64_t sent_ms) {
    std::lock_guard lock(mu_);
    follow(model);
    last_sent_ = shape;
    last_sent_ms_ = sent_ms;
}

void ServiceCount::answered(const ralo_ai::model::Model& model, std::uint64_t input, std::int64_t reply_ms) {
    std::lock_guard lock(mu_);
    if (!same_model(model, provider_, model_id_) || !last_sent_ || last_sent_->estimate == 0 || input == 0) return;
    if (reply_ms < last_sent_ms_) return;
    learn(*last_sent_, input, false);
    last_sent_.reset();
}

bool ServiceCount::refused(const ralo_ai::model::Model& model, std::optional<std::uint64_t> input, std::string words,
                           std::optional<std::uint64_t> window) {
    std::lock_guard lock(mu_);
    follow(model);
    if (!last_sent_) return false;
    // Without a stated window, an input the catalog's window holds shows a
    // smaller one: at most that input, by the service's count when stated,
    // else by the engine's.
    if (!window && model.context_window > 0) {
        const std::uint64_t counted =
            input.value_or(scaled_locked(last_sent_->estimate, last_sent_->images));
        if (counted > 0 && counted < model.context_window) window = counted;
    }
    if (window && *window > 0) window_ = std::min(window_.value_or(*window), *window);
    // Told so by the service: estimates over the window are no guess now.
    learned_ = true;
    refused_ = last_sent_;
    stated_input_ = input;
    refusal_ = std::move(words);
    if (input && last_sent_->estimate > 0) learn(*last_sent_, *input, true);
    last_sent_.reset();
    return true;
}

void ServiceCount::not_sent() {
    std::lock_guard lock(mu_);
    last_sent_.reset();
}

bool ServiceCount::refused_before(const ralo_ai::model::Model& model, const RequestShape& shape) const {
    std::lock_guard lock(mu_);
    if (!same_model(model, provider_, model_id_) || !refused_) return false;
    return refused_->estimate == shape.estimate && refused_->messages == shape.messages &&
           refused_->digest == shape.digest && shape.reply_limit >= refused_->reply_limit;
}

std::optional<std::uint64_t> ServiceCount::stated_input(const ralo_ai::model::Model& model) const {
    std::lock_guard lock(mu_);
    if (!same_model(model, provider_, model_id_)) return std::nullopt;
    return stated_input_;
}

std::optional<std::uint64_t> ServiceCount::stated_input_of(const ralo_ai::model::Model& model,
                                                           const RequestShape& shape) const {
    std::lock_guard lock(mu_);
    if (!same_model(model, provider_, model_id_) || !refused_) return std::nullopt;
    if (refused_->estimate != shape.estimate || refused_->messages != shape.messages ||
        refused_->digest != shape.digest) {
        return std::nullopt;
    }
    return stated_input_;
}

std::optional<std::uint64_t> ServiceCount::stated_window(const ralo_ai::model::Model& model) const {
    std::lock_guard lock(mu_);
    if (!same_model(model, provider_, model_id_)) return std::nullopt;
    return window_;
}

std::string ServiceCount::refusal(const ralo_ai::model::Model& model) const {
    std::lock_guard lock(mu_);
    if (!same_model(model, provider_, model_id_)) return {};
    return refusal_;
}

}  // namespace ralo_coding::session_runner
