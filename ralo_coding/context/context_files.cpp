#include "ralo_coding/context/context_files.hpp"
#include "ralo_coding/context/planted_files.hpp"

#include "ralo_ai/file_text.hpp"
#include "ralo_runtime/fs.hpp"
#include "ralo_runtime/json/utf8.hpp"

#include <iterator>
#include <system_error>

namespace ralo_coding::context_files {

namespace fs = std::filesystem;

namespace {

bool is_regular(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

std::optional<std::string> read_utf8(const fs::path& p) {
    auto text = ralo_ai::read_file_text(p, kMaxFileBytes);
    if (!text || !ralo_runtime::json::is_valid_utf8(*text)) return std::nullopt;
    return text;
}

}  // namespace

std::vector<ContextFile> discover(const fs::path& cwd) {
    std::vector<fs::path> candidates;
    if (auto home = ralo_runtime::home_dir()) {
        fs::path global = *home / ".ralo" / "agent" / "AGENTS.md";
        if (is_regular(global)) candidates.push_back(std::move(global));
    }
    std::vector<fs::path> dirs;
    for (fs::path d = cwd;;) {
        dirs.push_back(d);
        fs::path parent = d.parent_path();
        if (parent.empty() || parent == d) break;
        d = std::move(parent);
    }
    static constexpr const char* kNames[] = {"AGENTS.override.md", "AGENTS.md", "CLAUDE.md"};
    for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) {
        // dirs.front() is the working directory itself; every other one lies
        // above it, where another local user may have planted the file.
        const bool above_cwd = it != std::prev(dirs.rend());
        for (const char* name : kNames) {
            fs::path candidate = *it / name;
            if (is_regular(candidate)) {
                if (!above_cwd || planted_files::usable_above_cwd(candidate)) candidates.push_back(std::move(candidate));
                break;
            }
        }
    }
    std::vector<ContextFile> out;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        // Paths compare component by component, so "/a//b" equals "/a/b".
        if (i > 0 && candidates[i].compare(candidates[i - 1]) == 0) continue;
        if (auto text = read_utf8(candidates[i])) out.push_back(ContextFile{candidates[i], std::move(*text)});
    }
    return out;
}

std::pair<std::optional<std::string>, std::optional<std::string>> system_prompt_files(const fs::path& cwd) {
    const auto home = ralo_runtime::home_dir();
    const auto lookup = [&](const char* name) -> std::optional<std::string> {
        if (auto text = read_utf8(cwd / ".ralo" / name)) return text;
        if (home) return read_utf8(*home / ".ralo" / "agent" / name);
        return std::nullopt;
    };
    return {lookup("SYSTEM.md"), lookup("APPEND_SYSTEM.md")};
}

}  // namespace ralo_coding::context_files
