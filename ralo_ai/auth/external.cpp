// Discovery of other agents' credentials and the import of a unique one.

#include "ralo_ai/auth/external.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <set>
#include <variant>

#include "ralo_ai/auth/openai_codex.hpp"
#include "ralo_ai/auth/queries.hpp"
#include "ralo_runtime/error.hpp"
#include "ralo_runtime/fs.hpp"
#include "ralo_runtime/json/parse.hpp"
#include "ralo_runtime/json/utf8.hpp"

namespace ralo_ai::auth::external {
namespace {

namespace stdfs = std::filesystem;
using ralo_runtime::Error;
using namespace std::string_view_literals;

constexpr std::array kImportable{
    "amazon-bedrock"sv, "ant-ling"sv, "anthropic"sv, "azure-openai-responses"sv, "baseten"sv, "cerebras"sv,
    "cloudflare-ai-gateway"sv, "cloudflare-workers-ai"sv, "cursor"sv, "databricks-unity-gateway"sv, "deepseek"sv,
    "fireworks"sv, "github-copilot"sv, "google"sv, "google-vertex"sv, "groq"sv, "huggingface"sv, "kimi-coding"sv,
    "meta"sv, "minimax"sv, "minimax-cn"sv, "mistral"sv, "moonshotai"sv, "moonshotai-cn"sv, "nvidia"sv, "openai"sv,
    "openai-codex"sv, "opencode"sv, "opencode-go"sv, "openrouter"sv, "qwen-token-plan"sv, "qwen-token-plan-cn"sv,
    "qwen-token-plan-individual"sv, "quarle"sv, "snowflake-cortex"sv, "together"sv, "vercel-ai-gateway"sv, "xai"sv,
    "xiaomi"sv, "xiaomi-token-plan-ams"sv, "xiaomi-token-plan-cn"sv, "xiaomi-token-plan-sgp"sv, "zai"sv,
    "zai-coding-cn"sv,
};
static_assert(kImportable.size() == 44);

std::string slug(std::string_view agent) {
    std::string out(agent);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        else if (c == ' ') c = '-';
    }
    return out;
}

using ralo_runtime::path_text;

struct SharedFile {
    std::string_view agent;
    stdfs::path path;
    SourceFormat format;
};

bool is_dir(const stdfs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::vector<stdfs::path> openclaw_paths(const stdfs::path& home) {
    std::vector<stdfs::path> out{home / ".openclaw/agent/auth.json"};
    const stdfs::path agents = home / ".openclaw/agents";
    std::vector<stdfs::path> dirs{agents / "main"};
    std::vector<stdfs::path> others;
    std::error_code ec;
    stdfs::directory_iterator it(agents, ec);
    for (; !ec && it != stdfs::directory_iterator(); it.increment(ec)) {
        const stdfs::path entry = it->path();
        if (entry.filename() != "main" && is_dir(entry)) others.push_back(entry);
    }
    std::sort(others.begin(), others.end(), [](const stdfs::path& a, const stdfs::path& b) { return a.native() < b.native(); });
    dirs.insert(dirs.end(), others.begin(), others.end());
    for (const auto& dir : dirs) {
        out.push_back(dir / "agent/auth-profiles.json");
        out.push_back(dir / "agent/auth.json");
    }
    out.push_back(home / ".openclaw/credentials/oauth.json");
    return out;
}

// The credential of `source` read again from its store.
AuthEntry read_again(std::string_view provider, const ExternalCredentialSource& source) {
    switch (source.format) {
        case SourceFormat::Codex:
            if (!source.path) throw Error("Codex source has no path");
            return AuthEntry{read_codex(*source.path)};
        case SourceFormat::ClaudeFile:
            if (!source.path) throw Error("Claude source has no path");
            return AuthEntry{parse_claude_value(read_json(*source.path))};
        case SourceFormat::ClaudeKeychain: {
            const auto secret = claude_keychain_secret(true);
            if (!secret) throw Error("Claude Code Keychain credential is unavailable");
            Json value;
            try {
                value = ralo_runtime::json::parse(*secret);
            } catch (const Error& e) {
                throw Error("Claude Code Keychain credential has invalid JSON", e);
            }
            return AuthEntry{parse_claude_value(value)};
        }
        default: break;
    }
    if (!source.path) throw Error("shared source has no path");
    if (!source.key) throw Error("shared source has no provider key");
    const auto map = read_shared_map(*source.path, source.format);
    const auto it = map.find(*source.key);
    if (it == map.end()) throw Error("external credential entry is no longer present");
    if (auto credential = shared_oauth(source.format, it->second)) {
        if (provider == "openai-codex" && credential->account_id.empty()) {
            auto account = openai_codex::decode_jwt_account_id(credential->access);
            if (!account) throw Error("imported Codex token has no ChatGPT account ID");
            credential->account_id = std::move(*account);
        }
        return AuthEntry{std::move(*credential)};
    }
    if (auto key = shared_api_key(source.format, it->second, provider)) return AuthEntry{AuthEntry::ApiKey{std::move(*key)}};
    throw Error("external credential entry is no longer valid");
}

}  // namespace

ExternalCredentialSource source(std::string_view agent, std::string_view provider, bool oauth, std::string label,
                                SourceFormat format, std::optional<stdfs::path> path, std::optional<std::string> key) {
    ExternalCredentialSource s;
    s.id = slug(agent) + ":" + std::string(provider) + ":" + label;
    s.agent = std::string(agent);
    s.provider = std::string(provider);
    s.label = std::move(label);
    s.path = std::move(path);
    s.key = std::move(key);
    s.oauth = oauth;
    s.format = format;
    return s;
}

std::string provider_alias(std::string_view name, bool oauth) {
    static constexpr std::pair<std::string_view, std::string_view> kBoth[] = {
        {"hf", "huggingface"},     {"kimi", "kimi-coding"},     {"azure", "azure-openai-responses"},
        {"azure-openai", "azure-openai-responses"}, {"zhipu", "zai"}, {"zhipuai", "zai"},
        {"claude", "anthropic"},   {"copilot", "github-copilot"}, {"moonshot", "moonshotai"},
        {"togetherai", "together"}, {"together-ai", "together"}, {"ai-gateway", "vercel-ai-gateway"},
    };
    for (const auto& [from, to] : kBoth) {
        if (name == from) return std::string(to);
    }
    if (oauth && (name == "openai" || name == "openai_codex")) return "openai-codex";
    if (!oauth && name == "gemini") return "google";
    return std::string(name);
}

bool is_importable_provider(std::string_view provider) {
    return std::find(kImportable.begin(), kImportable.end(), provider) != kImportable.end();
}

std::vector<ExternalCredentialSource> discover_at(const stdfs::path& home) {
    std::vector<ExternalCredentialSource> out;
    const stdfs::path codex = home / ".codex/auth.json";
    try {
        if (const auto value = read_json_if_present(codex)) {
            codex_credential(*value);
            out.push_back(source("OpenAI Codex", "openai-codex", true, path_text(codex), SourceFormat::Codex, codex, {}));
        }
    } catch (const Error&) {
    }
    const stdfs::path claude = home / ".claude/.credentials.json";
    try {
        if (const auto value = read_json_if_present(claude)) {
            parse_claude_value(*value);
            out.push_back(
                source("Claude Code", "anthropic", true, path_text(claude), SourceFormat::ClaudeFile, claude, {}));
        }
    } catch (const Error&) {
    }
    std::vector<SharedFile> files{{"OpenCode", home / ".local/share/opencode/auth.json", SourceFormat::OpenCode},
                                  {"Vesk", home / ".vesk/agent/auth.json", SourceFormat::Vesk}};
    for (auto& path : openclaw_paths(home)) files.push_back({"OpenClaw", std::move(path), SourceFormat::OpenClaw});
    files.push_back({"Hermes", home / ".hermes/auth.json", SourceFormat::Hermes});
    std::set<stdfs::path> seen;
    for (const auto& file : files) {
        if (!seen.insert(file.path).second) continue;
        std::map<std::string, Json> map;
        try {
            const auto value = read_json_if_present(file.path);
            if (!value) continue;
            map = shared_map(*value, file.format);
        } catch (const Error&) {
            continue;
        }
        for (const auto& [name, value] : map) {
            bool oauth = shared_oauth(file.format, value).has_value();
            std::string provider = provider_alias(name, oauth);
            if (!oauth && !shared_api_key(file.format, value, provider)) continue;
            if (!is_importable_provider(provider)) continue;
            out.push_back(source(file.agent, provider, oauth, path_text(file.path), file.format, file.path, name));
        }
    }
    return out;
}

std::vector<ExternalCredentialSource> discover() {
    std::vector<ExternalCredentialSource> out;
    if (const auto home = ralo_runtime::home_dir()) out = discover_at(*home);
    if (claude_keychain_secret(false)) {
        auto keychain = source("Claude Code", "anthropic", true, "macOS Keychain: Claude Code-credentials",
                               SourceFormat::ClaudeKeychain, std::nullopt, std::nullopt);
        const std::size_t at = (!out.empty() && out.front().format == SourceFormat::Codex) ? 1 : 0;
        out.insert(out.begin() + static_cast<std::ptrdiff_t>(at), std::move(keychain));
    }
    return out;
}

std::optional<std::string> auto_import_unique_from_sources(std::string_view provider,
                                                           const std::vector<ExternalCredentialSource>& sources) {
    if (stored_auth_kind(provider) || sources.empty()) return std::nullopt;
    const auto first = std::find_if(sources.begin(), sources.end(),
                                     [&](const ExternalCredentialSource& s) { return s.provider == provider; });
    if (first == sources.end()) return std::nullopt;
    if (std::any_of(std::next(first), sources.end(),
                    [&](const ExternalCredentialSource& s) { return s.provider == provider; }))
        return std::nullopt;
    AuthEntry entry = read_again(provider, *first);
    bool inserted = false;
    with_auth_file_lock([&] {
        const auto path = accounts::auth_path();
        AuthFile file = read_auth_file_at(path);
        inserted = file.emplace(std::string(provider), std::move(entry)).second;
        write_auth_file_at(path, file);
    });
    if (!inserted) return std::nullopt;
    return first->agent;
}

}  // namespace ralo_ai::auth::external
