#include "ralo_coding/context/trust.hpp"

#include "ralo_coding/settings/settings.hpp"

#include "ralo_ai/file_text.hpp"
#include "ralo_runtime/fs.hpp"
#include "ralo_runtime/json/parse.hpp"

#include <algorithm>
#include <system_error>

namespace ralo_coding::trust {

namespace fs = std::filesystem;

std::optional<TrustFile> parse_trust_file(std::string_view text) {
    try {
        ralo_runtime::json::ParseOptions options;
        options.positions = false;
        const auto doc = ralo_runtime::json::parse_document(text, options);
        const auto& root = doc.raw();
        if (!root.is_object()) return std::nullopt;
        TrustFile out;
        for (const auto& [key, value] : root.items()) {
            if (!value.is_boolean()) return std::nullopt;
            out[key] = value.get<bool>();
        }
        return out;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool has_project_resources(const fs::path& dir) {
    return project_look::ProjectLook::take(dir).has_project_resources();
}

namespace {

// `p` without a trailing separator, "." as the empty path.
fs::path saved_key_form(fs::path p) {
    // lexically_normal keeps a trailing separator as an empty last part;
    // the directory is the same without it.
    if (p.has_relative_path() && p.filename().empty()) p = p.parent_path();
    if (p == ".") p.clear();
    return p;
}

// The flag of the nearest of `dir` and its ancestors that `flags` names;
// at one level a false wins over a true.
std::optional<bool> nearest_saved(const std::multimap<std::string, bool>& flags, fs::path p) {
    for (;;) {
        const auto [first, last] = flags.equal_range(p.string());
        if (first != last) {
            return std::all_of(first, last, [](const auto& kv) { return kv.second; });
        }
        if (p.empty()) return std::nullopt;
        fs::path parent = p.parent_path();
        if (parent == p) return std::nullopt;  // the root has no parent
        p = std::move(parent);
    }
}

std::optional<fs::path> real_path_of(const fs::path& p) {
    std::error_code ec;
    fs::path r = fs::canonical(p.empty() ? fs::path(".") : p, ec);
    if (ec) return std::nullopt;
    return r;
}

}  // namespace

std::optional<bool> decision_in(const TrustFile& file, const fs::path& dir) {
    // As written: the keys exactly, the directory normalised lexically.
    const std::multimap<std::string, bool> written(file.begin(), file.end());
    const auto as_written = nearest_saved(written, saved_key_form(dir.lexically_normal()));
    // Resolved: every key that names an existing directory, and the
    // directory, by their real paths.
    std::optional<bool> as_resolved;
    if (const auto real = real_path_of(dir)) {
        std::multimap<std::string, bool> real_keys;
        for (const auto& [key, flag] : file) {
            if (key.empty()) continue;
            if (const auto r = real_path_of(key)) real_keys.emplace(r->string(), flag);
        }
        as_resolved = nearest_saved(real_keys, *real);
    }
    if (as_written == false || as_resolved == false) return false;
    if (as_written || as_resolved) return true;
    return std::nullopt;
}

std::optional<bool> saved_decision(const fs::path& dir) {
    const auto home = ralo_runtime::home_dir();
    if (!home) return std::nullopt;
    const auto text = ralo_ai::read_file_text(*home / ".ralo" / "agent" / "trust.json", kMaxFileBytes);
    if (!text) return std::nullopt;
    const auto file = parse_trust_file(*text);
    if (!file) return std::nullopt;
    return decision_in(*file, dir);
}

bool decide(const fs::path& cwd, bool trust_option) {
    return decide(project_look::ProjectLook::take(cwd), trust_option);
}

namespace {

// The default of the global settings file (never the project's).
DefaultTrust global_default(const project_look::ProjectLook& look) {
    using settings::ProjectTrustDefault;
    switch (settings::Settings::load(look.cwd(), false).default_project_trust) {
        case ProjectTrustDefault::Always: return DefaultTrust::Always;
        case ProjectTrustDefault::Never: return DefaultTrust::Never;
        case ProjectTrustDefault::Ask: break;
    }
    return DefaultTrust::Ask;
}

}  // namespace

bool decide(const project_look::ProjectLook& look, bool trust_option) {
    return project_files_allowed(look, trust_option, [&look] { return global_default(look); });
}

bool checkout_trusted(const project_look::ProjectLook& look, bool trust_option) {
    return checkout_trusted(look, trust_option, [&look] { return global_default(look); });
}

}  // namespace ralo_coding::trust
