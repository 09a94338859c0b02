#include "ralo_ai/api/tool_ids.hpp"

#include "ralo_ai/api/reasoning_replay.hpp"
#include "ralo_ai/api/request.hpp"
#include "ralo_ai/aws/sigv4.hpp"

#include "ralo_runtime/json/utf8.hpp"

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace ralo_ai::api {
namespace {

using types::ContentBlock;

// Hexadecimal digits of a replacement's hash: enough that two ids of one
// request never meet by chance, few enough to leave room for the prefix.
constexpr std::size_t kHashDigits = 16;

std::size_t char_count(std::string_view s) noexcept {
    std::size_t n = 0;
    for (std::size_t i = 0; i < s.size(); ++n) {
        const std::size_t len = ralo_runtime::json::utf8_sequence_length(s, i);
        i += len == 0 ? 1 : len;
    }
    return n;
}

struct IdParts {
    std::string_view call;
    std::optional<std::string_view> item;
};

// Hands out the ids of one request, call by call in request order, so that
// an id depends only on the calls before it: a conversation that grows
// keeps the ids it was sent with.
class IdAssigner {
public:
    explicit IdAssigner(const ToolIdRule& rule) : rule_(rule) {}

    // The id of the next call; without `item_kept` its call part alone.
    std::string assign(const std::string& id, bool item_kept) {
        const std::size_t occurrence = seen_[id]++;
        std::string sent = item_kept ? id : std::string(parts(id).call);
        if (fits(sent) && is_free(sent)) return take(std::move(sent));
        if (auto own = own_form(id); own && fits(*own) && is_free(*own)) return take(std::move(*own));
        for (std::size_t salt = 0;; ++salt) {
            std::string replacement = hashed(id, occurrence, salt);
            if (is_free(replacement)) return take(std::move(replacement));
        }
    }

private:
    IdParts parts(std::string_view id) const {
        if (!rule_.call_and_item) return {id, std::nullopt};
        const auto bar = id.find('|');
        if (bar == std::string_view::npos) return {id, std::nullopt};
        return {id.substr(0, bar), id.substr(bar + 1)};
    }

    bool part_fits(std::string_view part) const {
        if (part.empty()) return false;
        // The Messages form of an id is the id itself only when it fits.
        if (rule_.word_chars) return part.size() <= rule_.max_chars && anthropic_tool_id(part) == part;
        return char_count(part) <= rule_.max_chars;
    }

    bool fits(std::string_view id) const {
        const IdParts p = parts(id);
        return part_fits(p.call) && (!p.item || (p.item->starts_with("fc") && part_fits(*p.item)));
    }

    bool is_free(std::string_view id) const {
        const IdParts p = parts(id);
        return !calls_.contains(p.call) && !(p.item && items_.contains(*p.item));
    }

    std::string take(std::string id) {
        const IdParts p = parts(id);
        calls_.emplace(p.call);
        if (p.item) items_.emplace(*p.item);
        return id;
    }

    // What the id becomes when only its characters or its item part are
    // out of the rule: the Messages form, or the call part alone.
    std::optional<std::string> own_form(std::string_view id) const {
        if (rule_.word_chars) return anthropic_tool_id(id);
        if (const IdParts p = parts(id); p.item) return std::string(p.call);
        return std::nullopt;
    }

    // The id's leading characters in the Messages form, then a hash of the
    // id, its occurrence in the request and a salt against the rare clash.
    std::string hashed(std::string_view id, std::size_t occurrence, std::size_t salt) const {
        std::string key(id);
        key += '\0';
        key += std::to_string(occurrence);
        key += '\0';
        key += std::to_string(salt);
        std::string prefix = anthropic_tool_id(parts(id).call);
        prefix.resize(std::min(prefix.size(), rule_.max_chars - kHashDigits - 1));
        if (prefix.empty()) prefix = "call";
        return prefix + "_" + aws::sha256_hex(key).substr(0, kHashDigits);
    }

    // Looked up once per call of the whole history at every request: by
    // hash, not by comparing ids along a tree.
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
    };
    ToolIdRule rule_;
    std::unordered_set<std::string, Hash, std::equal_to<>> calls_;
    std::unordered_set<std::string, Hash, std::equal_to<>> items_;
    std::unordered_map<std::string, std::size_t, Hash, std::equal_to<>> seen_;
};

}  // namespace

std::optional<ToolIdRule> tool_id_rule(std::string_view api) {
    if (api == "openai-completions") return ToolIdRule{40, false, false};
    if (api == "openai-responses" || api == "openai-codex-responses" || api == "azure-openai-responses") {
        return ToolIdRule{64, false, true};
    }
    if (api == "anthropic-messages" || api == "vesk-messages" || api == "bedrock-converse-stream") {
        return ToolIdRule{64, true, false};
    }
    return std::nullopt;
}

class ToolIdScan::Assigner : public IdAssigner {
public:
    using IdAssigner::IdAssigner;
};

ToolIdScan::ToolIdScan(const ToolIdRule& rule) : assigner_(std::make_unique<Assigner>(rule)) {}
ToolIdScan::~ToolIdScan() = default;
ToolIdScan::ToolIdScan(ToolIdScan&&) noexcept = default;
ToolIdScan& ToolIdScan::operator=(ToolIdScan&&) noexcept = default;

std::optional<types::Message> ToolIdScan::add(const types::Message& message, const model::Model& target) {
    if (const auto* reply = message.get_if<types::AssistantMessage>()) {
        open_.clear();
        const bool own = produced_by(*reply, target);
        std::vector<std::string> ids;
        bool changed = false;
        for (const auto& call : reply->tool_calls()) {
            ids.push_back(assigner_->assign(call.id, own));
            changed = changed || ids.back() != call.id;
            open_[call.id].push_back(ids.back());
        }
        if (!changed) return std::nullopt;
        changed_ = true;
        types::Message sent = message;
        std::size_t next = 0;
        for (auto& block : sent.edit_if<types::AssistantMessage>()->content) {
            if (auto* call = block.get_if<ContentBlock::ToolCall>()) call->id = std::move(ids[next++]);
        }
        return sent;
    }
    if (const auto* result = message.get_if<types::ToolResultMessage>()) {
        const auto it = open_.find(result->tool_call_id);
        if (it == open_.end() || it->second.empty()) return std::nullopt;
        std::string id = std::move(it->second.front());
        it->second.pop_front();
        if (id == result->tool_call_id) return std::nullopt;
        types::Message sent = message;
        sent.edit_if<types::ToolResultMessage>()->tool_call_id = std::move(id);
        return sent;
    }
    return std::nullopt;
}

std::optional<types::Context> fitted_tool_ids(const types::Context& context, const ToolIdRule& rule,
                                              const model::Model& target) {
    // The new id of every call in request order; nothing is copied when
    // none changes.
    IdAssigner assigner(rule);
    std::vector<std::string> ids;
    bool changed = false;
    for (const auto& m : context.messages) {
        const auto* reply = m.get_if<types::AssistantMessage>();
        if (reply == nullptr) continue;
        const bool own = produced_by(*reply, target);
        for (const auto& call : reply->tool_calls()) {
            ids.push_back(assigner.assign(call.id, own));
            changed = changed || ids.back() != call.id;
        }
    }
    if (!changed) return std::nullopt;
    types::Context out = context;
    std::size_t next = 0;
    // The calls of the last reply not answered yet, by their stored id, in
    // block order: a result takes the first.
    std::map<std::string, std::deque<std::string>, std::less<>> open;
    for (auto& m : out.messages) {
        if (auto* reply = m.edit_if<types::AssistantMessage>()) {
            open.clear();
            for (auto& block : reply->content) {
                auto* call = block.get_if<ContentBlock::ToolCall>();
                if (call == nullptr) continue;
                open[call->id].push_back(ids[next]);
                call->id = std::move(ids[next++]);
            }
        } else if (auto* result = m.edit_if<types::ToolResultMessage>()) {
            const auto it = open.find(result->tool_call_id);
            if (it == open.end() || it->second.empty()) continue;
            result->tool_call_id = std::move(it->second.front());
            it->second.pop_front();
        }
    }
    return out;
}

}  // namespace ralo_ai::api
