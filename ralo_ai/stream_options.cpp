/*
 * Turns the settings of a call into the forms its request needs. A tool choice becomes chat JSON,
 * and the credential, headers and base URL yield the secret to send and the mask that dispatch()
 * puts on the sink before an adapter runs. One name table serves a transport's naming and its
 * decoding, so the two agree.
 */
#include "ralo_ai/stream_options.hpp"

#include "ralo_runtime/sent_secrets.hpp"

namespace ralo_ai::stream {
namespace {

// Indexed by Transport::Value, so the order must follow the enum: Sse is 1 and entry 1 is "sse".
constexpr std::array<std::string_view, 4> kTransportNames{"auto", "sse", "web-socket", "web-socket-cached"};

// Merges the lambdas into one overload set for std::visit; a ToolChoice alternative that no lambda
// accepts fails to compile.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

types::Json ToolChoice::openai_chat_value() const {
    return std::visit(Overloaded{
                          [](const Auto&) { return types::Json("auto"); },
                          [](const None&) { return types::Json("none"); },
                          [](const Required&) { return types::Json("required"); },
                          [](const Function& f) {
                              types::Json out = types::Json::object();
                              out["type"] = "function";
                              types::Json fn = types::Json::object();
                              fn["name"] = f.name;
                              out["function"] = std::move(fn);
                              return out;
                          },
                      },
                      v_);
}

std::string_view Transport::name() const noexcept { return kTransportNames[v_]; }
const std::array<std::string_view, 4>& Transport::names() noexcept { return kTransportNames; }

// No credential gives nullopt, which stays distinct from a credential whose secret is empty.
std::optional<std::string> call_secret(const StreamOptions& options) {
    if (!options.credential) return std::nullopt;
    return options.credential->secret;
}

ralo_runtime::SecretMask call_secrets(const model::Model& model, const StreamOptions& options) {
    ralo_runtime::SecretMask mask;
    if (options.credential) mask.add(options.credential->secret);
    for (const auto& [name, value] : model.headers) mask.add_header(name, value);
    ralo_runtime::hide_configured_url_secrets(mask, model.base_url);
    return mask;
}

}  // namespace ralo_ai::stream

namespace ralo_runtime::json {

ralo_ai::stream::Transport Decode<ralo_ai::stream::Transport>::read(const Node& n) {
    using ralo_ai::stream::Transport;
    if (n.is_object() && n.size() == 1) {
        // This node is the member's value, despite its name; the key is read separately.
        const Node key_holder = n.member(0);
        const std::string_view key = n.key(0);
        // For {"sse": null} the search stops at 1, the enum's value; an unknown key leaves 4,
        // which no enumerator has.
        std::size_t index = 0;
        const auto& names = Transport::names();
        while (index < names.size() && names[index] != key) ++index;
        // The name is checked before the value, so {"x": 5} reports the unknown variant.
        if (index == names.size()) key_holder.fail_unknown_variant(key, names);
        if (!key_holder.is_null()) key_holder.fail_type("unit");
        return static_cast<Transport::Value>(index);
    }
    return static_cast<Transport::Value>(read_variant(n, Transport::names()));
}

}  // namespace ralo_runtime::json
