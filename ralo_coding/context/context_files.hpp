#pragma once

// Instruction files (AGENTS.md and its variants) and the two prompt files
// SYSTEM.md and APPEND_SYSTEM.md of a working directory.

#include "ralo_coding/context/project_look.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ralo_coding::context_files {

// Instruction and prompt files run to a few kilobytes; one of a megabyte
// already fills a model's context window. A larger one is skipped with a
// warning naming it.
inline constexpr std::uint64_t kMaxFileBytes = std::uint64_t{1} << 20;

// One discovered instruction file.
struct ContextFile {
    std::filesystem::path path;
    std::string content;  // UTF-8
    friend bool operator==(const ContextFile&, const ContextFile&) = default;
};

// "~/.ralo/agent/AGENTS.md", then for each directory from the root down to
// `cwd` (lexical ancestors) the first regular file among
// "AGENTS.override.md", "AGENTS.md", "CLAUDE.md". Files that cannot be read
// as UTF-8, or are over kMaxFileBytes, are skipped. In the working
// directory and above it, a file another user may have planted or changed
// (planted_files) is skipped with a warning, and so is, unless `trusted`
// (trust::checkout_trusted), a file of a checkout that lies outside it
// (reached through a link). Never fails. Without a look, the working
// directory is looked at and its trust decided here.
std::vector<ContextFile> discover(const project_look::ProjectLook& look, bool trusted);
std::vector<ContextFile> discover(const std::filesystem::path& cwd);

// The texts of "SYSTEM.md" and "APPEND_SYSTEM.md": each from "{cwd}/.ralo"
// (planted files, and unless `trusted` files outside the checkout, skipped
// with a warning), else from "~/.ralo/agent", else none. Never fails.
std::pair<std::optional<std::string>, std::optional<std::string>> system_prompt_files(
    const project_look::ProjectLook& look, bool trusted);
std::pair<std::optional<std::string>, std::optional<std::string>> system_prompt_files(
    const std::filesystem::path& cwd);

}  // namespace ralo_coding::context_files
