#include "ralo_mcp/expand.hpp"

#include "ralo_runtime/json/utf8.hpp"

#include <algorithm>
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
        if (auto value = env_value(std::string(text.substr(start + 2, end - start - 2)))) out += *value;
        i = end + 1;
    }
}

namespace {

// Each "${NAME}" of `text` whose value is long enough to be told apart,
// with its value, into `out`. Read as `expand_env` reads them.
void add_references(std::string_view text, std::vector<std::pair<std::string, std::string>>& out) {
    for (std::size_t i = 0;;) {
        const auto start = text.find("${", i);
        if (start == std::string_view::npos) return;
        const auto end = text.find('}', start + 2);
        if (end == std::string_view::npos) return;
        const std::string name(text.substr(start + 2, end - start - 2));
        if (auto value = env_value(name); value && value->size() >= AsWritten::kShortestShown)
            out.emplace_back(std::move(*value), "${" + name + "}");
        i = end + 1;
    }
}

}  // namespace

AsWritten::AsWritten(const config::ServerEntry& entry) {
    const auto add = [this](const std::optional<std::string>& text) {
        if (text) add_references(*text, values_);
    };
    add(entry.command);
    for (const auto& arg : entry.args) add_references(arg, values_);
    for (const auto& [name, value] : entry.env) add_references(value, values_);
    add(entry.cwd);
    add(entry.url);
    for (const auto& [name, value] : entry.headers) add_references(value, values_);
    add(entry.bearer_token);
    if (entry.bearer_token_env) add_references("${" + *entry.bearer_token_env + "}", values_);
    std::stable_sort(values_.begin(), values_.end(),
                     [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
}

std::string AsWritten::text(std::string_view text) const {
    if (values_.empty()) return std::string(text);
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto found = std::find_if(values_.begin(), values_.end(),
                                        [&](const auto& v) { return text.substr(i).starts_with(v.first); });
        if (found == values_.end()) {
            out += text[i++];
            continue;
        }
        out += found->second;
        i += found->first.size();
    }
    return out;
}

ralo_runtime::Error AsWritten::error(const ralo_runtime::Error& error) const {
    if (!error.cause()) return ralo_runtime::Error(text(error.message()));
    return ralo_runtime::Error(text(error.message()), this->error(*error.cause()));
}

}  // namespace ralo_mcp::manager
