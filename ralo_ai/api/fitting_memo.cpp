#include "ralo_ai/api/fitting_memo.hpp"

#include "ralo_ai/api/google_signatures.hpp"
#include "ralo_ai/api/image_input.hpp"
#include "ralo_ai/api/reasoning_replay.hpp"
#include "ralo_ai/api/tool_ids.hpp"
#include "ralo_ai/api/tool_pairing.hpp"

#include <cstdint>
#include <string>
#include <utility>

namespace ralo_ai::api {
namespace {

// Everything of a target the transforms read.
std::string target_key(const model::Model& target) {
    std::string key = target.api;
    key += '\0';
    key += target.provider;
    key += '\0';
    key += target.id;
    key += '\0';
    key += takes_images(target) ? '1' : '0';
    return key;
}

}  // namespace

// The transforms' reading of the first `count` messages of a lineage.
struct FittingMemo::Scan {
    Scan(std::uint64_t lineage, std::string key, const model::Model& target)
        : lineage(lineage), key(std::move(key)), images(target), pairs(false), signs(checks_signatures(target)) {
        if (const auto rule = tool_id_rule(target.api)) ids.emplace(*rule);
    }

    void add(const types::Message& message, const model::Model& target) {
        images.add(message);
        pairs.add({message.get_if<types::AssistantMessage>(), message.get_if<types::ToolResultMessage>()});
        replays = replays || replay_changes(message, target);
        if (signs) {
            // The current turn starts after the last user message.
            if (message.get_if<types::UserMessage>() != nullptr) unsigned_in_turn = 0;
            if (lacks_signature(message)) ++unsigned_in_turn;
        }
        if (ids) ids->add(message, target);
        ++count;
    }

    // Each transform in request_context's order finds nothing to change;
    // so each one reads the messages as they stand.
    bool unchanged(const types::Context& context) const {
        return images.keeps_all(context.replacement_history) && pairs.pairs_all() && !replays &&
               unsigned_in_turn == 0 && (!ids || ids->unchanged());
    }

    std::uint64_t lineage;
    std::string key;
    std::size_t count = 0;
    ImageFitScan images;
    PairingPlanner pairs;
    bool replays = false;
    bool signs;
    std::size_t unsigned_in_turn = 0;
    std::optional<ToolIdScan> ids;
};

FittingMemo::FittingMemo() = default;
FittingMemo::~FittingMemo() = default;

std::optional<bool> FittingMemo::unchanged(const types::Context& context, const model::Model& target) {
    const types::MessageLedger* ledger = context.vouched();
    std::lock_guard lock(mu_);
    if (ledger == nullptr || ledger->lineage == 0) {
        scan_.reset();
        return std::nullopt;
    }
    std::string key = target_key(target);
    if (!scan_ || scan_->lineage != ledger->lineage || scan_->key != key || scan_->count > context.messages.size()) {
        scan_ = std::make_unique<Scan>(ledger->lineage, std::move(key), target);
    }
    for (std::size_t i = scan_->count; i < context.messages.size(); ++i) scan_->add(context.messages[i], target);
    return scan_->unchanged(context);
}

}  // namespace ralo_ai::api
