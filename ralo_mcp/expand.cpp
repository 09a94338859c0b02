/*
 * Expands environment references in server settings, and puts the references back into text that
 * is about to be shown. `expand_env` and `add_references` scan for references by the same rules,
 * so a change to one scan needs the same change in the other. An `AsWritten` looks the variables
 * up once, at construction, so it has to be built while the environment still holds the values the
 * connection used. Later `hide` calls add to the same mask.
 */
#include "ralo_mcp/expand.hpp"

#include "ralo_runtime/json/utf8.hpp"

#include <cstdlib>

namespace ralo_mcp::manager {

std::optional<std::string> env_value(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    if (!value) return std::nullopt;
    std::string text(value);
    if (!ralo_runtime::json::is_valid_utf8(text)) return std::nullopt;
    return text;
}

std::string expand_env(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    for (;;) {
        const auto start = text.find("${", i);
        if (start == std::string_view::npos) {
            out.append(text.substr(i));
            return out;
        }
        out.append(text.substr(i, start - i));
        const auto end = text.find('}', start + 2);
        if (end == std::string_view::npos) {
            out.append(text.substr(start));
            return out;
        }
        // With A=1 and B unset, "x${A}y${B}z" becomes "x1yz".
        if (auto value = env_value(std::string(text.substr(start + 2, end - start - 2)))) out += *value;
        i = end + 1;
    }
}

namespace {

// Each "${NAME}" of `text` whose value is long enough to be told apart is
// hidden as its reference. Read as `expand_env` reads them.
bool add_references(std::string_view text, ralo_runtime::SecretMask& out) {
    bool any = false;
    for (std::size_t i = 0;;) {
        const auto start = text.find("${", i);
        if (start == std::string_view::npos) return any;
        const auto end = text.find('}', start + 2);
        if (end == std::string_view::npos) return any;
        // Set before the lookup: a setting that writes a reference counts as one even when the
        // variable is unset, so the constructor does not also take it for a credential written
        // out.
        any = true;
        const std::string name(text.substr(start + 2, end - start - 2));
        if (auto value = env_value(name)) out.add(*value, "${" + name + "}");
        i = end + 1;
    }
}

}  // namespace

AsWritten::AsWritten(const config::ServerEntry& entry) {
    const auto add = [this](const std::optional<std::string>& text) {
        if (text) add_references(*text, mask_);
    };
    add(entry.command);
    for (const auto& arg : entry.args) add_references(arg, mask_);
    for (const auto& [name, value] : entry.env) add_references(value, mask_);
    add(entry.cwd);
    if (entry.url && !add_references(*entry.url, mask_)) mask_.add_url_login(*entry.url);
    // A credential written out is hidden as it is sent; one taken from the
    // environment is shown as its reference, above.
    for (const auto& [name, value] : entry.headers) {
        if (!add_references(value, mask_)) mask_.add_header(name, value);
    }
    if (entry.bearer_token && !add_references(*entry.bearer_token, mask_)) mask_.add(*entry.bearer_token);
    // The setting holds a bare variable name; wrapped as a reference, it takes the same path as
    // the others and its value shows as "${NAME}".
    if (entry.bearer_token_env) add_references("${" + *entry.bearer_token_env + "}", mask_);
    if (entry.oauth && entry.oauth->client_secret) mask_.add(*entry.oauth->client_secret);
}

void AsWritten::hide(std::string_view secret) { mask_.add(secret); }

void AsWritten::hide_all(const ralo_runtime::SecretMask& mask) { mask_.add_all(mask); }

std::string AsWritten::text(std::string_view text) const { return mask_.apply(text); }

ralo_runtime::Error AsWritten::error(const ralo_runtime::Error& error) const {
    if (!error.cause()) return ralo_runtime::Error(text(error.message()));
    // Recurses along the causes, so the innermost message is masked first and the chain is rebuilt
    // around it.
    return ralo_runtime::Error(text(error.message()), this->error(*error.cause()));
}

}  // namespace ralo_mcp::manager
