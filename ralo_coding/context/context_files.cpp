#include "ralo_coding/context/context_files.hpp"

#include "ralo_coding/context/trust.hpp"

#include "ralo_ai/file_text.hpp"
#include "ralo_runtime/fs.hpp"
#include "ralo_runtime/json/utf8.hpp"

#include <sys/stat.h>

#include <system_error>

namespace ralo_coding::context_files {

namespace fs = std::filesystem;

namespace {

bool is_regular_path(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

std::optional<std::string> utf8_only(std::optional<std::string> text) {
    if (!text || !ralo_runtime::json::is_valid_utf8(*text)) return std::nullopt;
    return text;
}

std::optional<std::string> read_utf8_path(const fs::path& p) {
    return utf8_only(ralo_ai::read_file_text(p, kMaxFileBytes));
}

// The instruction file of the chain's folder `index`: the first of the
// names standing there as a regular file (links followed) is the folder's
// choice, made before reading; none when there is none, or when the chosen
// one is skipped or cannot be read. In a checkout that is not trusted, a
// file that may not lie in it is skipped (ProjectLook::admits_untrusted): a
// cloned repository can ship a link to any of the user's files.
std::optional<ContextFile> instructions_of(const project_look::ProjectLook& look, std::size_t index, bool trusted) {
    const open_entry::Entry& folder = *look.chain()[index].dir;
    for (const std::string_view name : checkout::kInstructionNames) {
        const open_entry::Opened opened = open_entry::open_in(folder, name);
        if (!opened.entry) {
            // Something there that could not be opened (no permission) is
            // still the choice when it is a regular file.
            struct stat st {};
            if (opened.error && ::fstatat(folder.fd.get(), std::string(name).c_str(), &st, 0) == 0 &&
                S_ISREG(st.st_mode))
                return std::nullopt;
            continue;
        }
        if (!opened.entry->is_regular()) continue;
        if (!look.rule().usable(*opened.entry)) return std::nullopt;
        if (!trusted && !look.admits_untrusted(*opened.entry, index, checkout::kInstructionNames))
            return std::nullopt;
        auto text = utf8_only(open_entry::read_text(*opened.entry, kMaxFileBytes));
        if (!text) return std::nullopt;
        return ContextFile{opened.entry->path, std::move(*text)};
    }
    return std::nullopt;
}

}  // namespace

std::vector<ContextFile> discover(const project_look::ProjectLook& look, bool trusted) {
    std::vector<ContextFile> out;
    if (auto home = ralo_runtime::home_dir()) {
        fs::path global = *home / ".ralo" / "agent" / "AGENTS.md";
        if (is_regular_path(global)) {
            if (auto text = read_utf8_path(global)) out.push_back(ContextFile{std::move(global), std::move(*text)});
        }
    }
    for (std::size_t i = 0; i < look.chain().size(); ++i) {
        if (!look.chain()[i].dir) continue;
        auto file = instructions_of(look, i, trusted);
        // Paths compare component by component, so "/a//b" equals "/a/b".
        if (!file || (!out.empty() && out.back().path.compare(file->path) == 0)) continue;
        out.push_back(std::move(*file));
    }
    return out;
}

std::vector<ContextFile> discover(const fs::path& cwd) {
    auto look = project_look::ProjectLook::take(cwd);
    return discover(look, trust::settle(look, false).checkout);
}

std::pair<std::optional<std::string>, std::optional<std::string>> system_prompt_files(
    const project_look::ProjectLook& look, bool trusted) {
    const auto home = ralo_runtime::home_dir();
    const auto project_text = [&](const char* name) -> std::optional<std::string> {
        const open_entry::Opened opened = look.open_in_ralo(name);
        if (!opened.entry) return std::nullopt;
        const std::string_view own_name[] = {name};
        if (!trusted && !look.admits_untrusted(*opened.entry, look.chain().size() - 1, own_name)) return std::nullopt;
        return utf8_only(open_entry::read_text(*opened.entry, kMaxFileBytes));
    };
    const auto lookup = [&](const char* name) -> std::optional<std::string> {
        if (auto text = project_text(name)) return text;
        if (home) return read_utf8_path(*home / ".ralo" / "agent" / name);
        return std::nullopt;
    };
    return {lookup("SYSTEM.md"), lookup("APPEND_SYSTEM.md")};
}

std::pair<std::optional<std::string>, std::optional<std::string>> system_prompt_files(const fs::path& cwd) {
    auto look = project_look::ProjectLook::take(cwd);
    return system_prompt_files(look, trust::settle(look, false).checkout);
}

}  // namespace ralo_coding::context_files
