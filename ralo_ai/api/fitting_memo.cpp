#include "ralo_ai/api/fitting_memo.hpp"

#include "ralo_ai/api/google_signatures.hpp"
#include "ralo_ai/api/image_input.hpp"
#include "ralo_ai/api/reasoning_replay.hpp"
#include "ralo_ai/api/reply_room.hpp"
#include "ralo_ai/api/tool_ids.hpp"
#include "ralo_ai/api/tool_pairing.hpp"
#include "ralo_ai/lineage.hpp"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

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
        if (ids) {
            if (auto fitted = ids->add(message, target)) {
                // The request bytes the ledger of the sent messages counts
                // apart from those of the stored ones.
                byte_change += static_cast<std::int64_t>(message_request_bytes(*fitted)) -
                               static_cast<std::int64_t>(message_request_bytes(message));
                sent.push_back(std::move(*fitted));
            } else {
                sent.push_back(message);
            }
        }
        ++count;
    }

    // Whether the transforms before the ids' find nothing to change, so
    // that the ids' transform reads the messages as they stand.
    bool ids_alone(const types::Context& context) const {
        return images.keeps_all(context.replacement_history) && pairs.pairs_all() && !replays &&
               unsigned_in_turn == 0;
    }

    // The context as sent: `context` with the messages as the ids' fitting
    // made them, under a ledger of their own lineage.
    types::Context sent_context(const types::Context& context, const types::MessageLedger& ledger) {
        if (sent_lineage == 0) sent_lineage = types::new_lineage();
        types::Context out;
        out.system_prompt = context.system_prompt;
        out.replacement_history = context.replacement_history;
        out.messages = sent;
        out.tools = context.tools;
        const std::int64_t bytes = static_cast<std::int64_t>(ledger.message_bytes) + byte_change;
        // The ids change no image and no tool.
        out.ledger.set({sent_lineage, sent.size(), bytes < 0 ? 0 : static_cast<std::uint64_t>(bytes), ledger.images,
                        ledger.tool_bytes});
        return out;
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
    // With `ids`: each message as the ids' fitting sends it (sharing the
    // stored message where that is the same), the lineage of requests made
    // of them (0 until the first), and what fitting changed of their request
    // bytes.
    std::vector<types::Message> sent;
    std::uint64_t sent_lineage = 0;
    std::int64_t byte_change = 0;
};

FittingMemo::FittingMemo() = default;
FittingMemo::~FittingMemo() = default;

FittingMemo::Scan* FittingMemo::scanned(const types::Context& context, const model::Model& target) {
    const types::MessageLedger* ledger = context.vouched();
    if (ledger == nullptr || ledger->lineage == 0) {
        scan_.reset();
        return nullptr;
    }
    std::string key = target_key(target);
    if (!scan_ || scan_->lineage != ledger->lineage || scan_->key != key || scan_->count > context.messages.size()) {
        scan_ = std::make_unique<Scan>(ledger->lineage, std::move(key), target);
    }
    for (std::size_t i = scan_->count; i < context.messages.size(); ++i) scan_->add(context.messages[i], target);
    return scan_.get();
}

FittingMemo::Fitting FittingMemo::fitted(const types::Context& context, const model::Model& target) {
    std::lock_guard lock(mu_);
    Scan* scan = scanned(context, target);
    if (scan == nullptr || !scan->ids_alone(context)) return {};
    if (!scan->ids || scan->ids->unchanged()) return {true, std::nullopt};
    return {true, scan->sent_context(context, *context.vouched())};
}

}  // namespace ralo_ai::api
