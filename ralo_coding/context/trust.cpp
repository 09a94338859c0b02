#include "ralo_coding/context/trust.hpp"

#include "ralo_coding/settings/settings.hpp"

#include "ralo_ai/file_text.hpp"
#include "ralo_runtime/fs.hpp"
#include "ralo_runtime/json/parse.hpp"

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
    std::error_code ec;
    if (fs::is_directory(dir / ".ralo", ec)) return true;
    if (fs::is_directory(dir / ".agents" / "skills", ec)) return true;
    // Whatever stands at the name counts, also what cannot be looked at.
    return fs::symlink_status(dir / ".mcp.json", ec).type() != fs::file_type::not_found;
}

std::optional<bool> decision_in(const TrustFile& file, const fs::path& dir) {
    fs::path p = dir.lexically_normal();
    // lexically_normal keeps a trailing separator as an empty last part;
    // the directory is the same without it.
    if (p.has_relative_path() && p.filename().empty()) p = p.parent_path();
    if (p == ".") p.clear();
    for (;;) {
        if (auto it = file.find(p.string()); it != file.end()) return it->second;
        if (p.empty()) return std::nullopt;
        fs::path parent = p.parent_path();
        if (parent == p) return std::nullopt;  // the root has no parent
        p = std::move(parent);
    }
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
    return project_files_allowed(cwd, trust_option, [&cwd] {
        using settings::ProjectTrustDefault;
        switch (settings::Settings::load(cwd, false).default_project_trust) {
            case ProjectTrustDefault::Always: return DefaultTrust::Always;
            case ProjectTrustDefault::Never: return DefaultTrust::Never;
            case ProjectTrustDefault::Ask: break;
        }
        return DefaultTrust::Ask;
    });
}

}  // namespace ralo_coding::trust
