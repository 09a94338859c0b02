// Skill files on any bytes: the front matter is split off and its YAML root
// mapping read, every scalar typed as a string or a boolean, and the skill
// read from the file as discovery reads it; the prompt block that lists it
// escapes what it writes. Nothing fails.

#include "ralo_coding/context/skills.hpp"
#include "ralo_coding/context/yaml_scalar.hpp"

#include "ralo_runtime/fs.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace ralo_coding;

const fs::path& skill_file() {
    static const ralo_runtime::TempDir root = ralo_runtime::TempDir::create("ralo-fuzz-skill-");
    static const fs::path path = [] {
        fs::create_directories(root.path() / "demo");
        return root.path() / "demo" / "SKILL.md";
    }();
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto [front, body] = skills::split_frontmatter(text);
    if (body.size() > text.size()) std::abort();
    if (front) {
        if (const auto entries = yaml_scalar::read_root_mapping(*front)) {
            for (const auto& [key, value] : *entries) {
                if (!value) continue;
                (void)yaml_scalar::as_string(*value);
                (void)yaml_scalar::as_bool(*value);
                (void)yaml_scalar::resolve_plain(value->text);
            }
        }
    }

    {
        std::ofstream out(skill_file(), std::ios::binary | std::ios::trunc);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
    }
    if (auto skill = skills::parse_skill(skill_file())) {
        const std::string listing = skills::format_skills_for_prompt_with_tool({*skill}, "read");
        const std::string escaped = skills::escape_xml(skill->name);
        if (escaped.find('<') != std::string::npos) std::abort();
        (void)listing;
    }
    return 0;
}
