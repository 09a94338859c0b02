#pragma once

// The base system prompt of a session, assembled once when it is built.

#include "ralo_coding/context/context_files.hpp"
#include "ralo_coding/context/skills.hpp"

#include <optional>
#include <string>
#include <vector>

namespace ralo_coding::system_prompt {

struct SystemPromptOptions {
    const std::vector<std::string>& selected_tools;
    const std::string& cwd;
    const std::vector<context_files::ContextFile>& context_files;
    const std::vector<skills::Skill>& skills;
    const std::optional<std::string>& custom_prompt;
    const std::optional<std::string>& append_system_prompt;
};

// The default prompt naming the selected built-in tools and the guidelines.
std::string default_prompt(const std::vector<std::string>& selected_tools);

// Base (custom or default), appended text, project instructions, skills
// block, working-directory line. Never fails.
std::string build_system_prompt(const SystemPromptOptions& options);

}  // namespace ralo_coding::system_prompt
