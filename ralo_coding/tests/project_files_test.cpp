// Files a person writes into a project or the home directory (instructions,
// prompt files, settings, skills, ignore rules) are read whole: one far over
// any real size is skipped with a warning naming it instead.

#include "ralo_coding/context/context_files.hpp"
#include "ralo_coding/search/ignore.hpp"
#include "ralo_coding/settings/settings.hpp"
#include "ralo_coding/context/skills.hpp"

#include "session_test_env.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

namespace ralo_coding::project_files_test {

namespace fs = std::filesystem;
using session_testing::TempHome;
using session_testing::write_text;

// Exactly one file is expected because the test writes just one; a second one picked up elsewhere,
// such as in the agent directory, would give false too.
bool instructions_used(const fs::path& cwd) { return context_files::discover(cwd).size() == 1; }
bool system_prompt_used(const fs::path& cwd) { return context_files::system_prompt_files(cwd).first.has_value(); }
bool settings_used(const fs::path& cwd) {
    return settings::read_json(cwd / ".ralo/settings.json", settings::Unusable::warn).has_value();
}
bool skill_used(const fs::path& cwd) { return skills::parse_skill(cwd / ".ralo/skills/big/SKILL.md").has_value(); }
// Parsing alone is not enough: the loaded *.log rule must also ignore a.log. The && keeps an empty
// load result from being dereferenced.
bool ignore_rules_used(const fs::path& cwd) {
    const auto rules = ignore::IgnoreFile::load(cwd / ".gitignore");
    return rules && rules->match("a.log", false) == ignore::Verdict::ignore;
}

TEST(ProjectFiles, OversizedFilesAreSkippedWithAWarning) {
    struct Case {
        const char* file;  // below the working directory
        const char* head;  // what makes the file count; line feeds fill it up
        std::uint64_t max_bytes;
        bool (*used)(const fs::path& cwd);
    };
    // Each head must stay valid for its loader when line feeds follow it, or the row at the limit
    // would fail for its content and not its size.
    static constexpr Case kCases[] = {
        {"AGENTS.md", "Be brief.\n", context_files::kMaxFileBytes, instructions_used},
        {".ralo/SYSTEM.md", "You are a test.\n", context_files::kMaxFileBytes, system_prompt_used},
        {".ralo/settings.json", "{\"theme\":\"dark\"}", settings::kMaxFileBytes, settings_used},
        {".ralo/skills/big/SKILL.md", "---\nname: big\n---\n", skills::kMaxFileBytes, skill_used},
        {".gitignore", "*.log\n", ignore::kMaxFileBytes, ignore_rules_used},
    };
    for (const Case& c : kCases) {
        // Tests both sides of the limit: a file of exactly max_bytes is still read, and one byte
        // more gets it skipped.
        for (const std::uint64_t size : {c.max_bytes, c.max_bytes + 1}) {
            TempHome home;
            const fs::path cwd = home.path() / "project";
            const fs::path path = cwd / c.file;
            const std::string head = c.head;
            // Pads to the exact size: the 6 bytes of the .gitignore head leave size - 6 line
            // feeds. The subtraction is unsigned, so a head longer than the limit would wrap to a
            // huge count.
            write_text(path, head + std::string(size - head.size(), '\n'));
            ::testing::internal::CaptureStderr();
            const bool used = c.used(cwd);
            const std::string warnings = ::testing::internal::GetCapturedStderr();
            SCOPED_TRACE(std::string(c.file) + " of " + std::to_string(size) + " bytes");
            if (size <= c.max_bytes) {
                EXPECT_TRUE(used);
                EXPECT_EQ(warnings, "");
            } else {
                EXPECT_FALSE(used);
                // Comparing the whole of stderr means that this one warning is allowed and no
                // other output.
                EXPECT_EQ(warnings, "warning: skipping " + path.string() + ": it holds " + std::to_string(size) +
                                        " bytes, more than the " + std::to_string(c.max_bytes) +
                                        " such a file may have\n");
            }
        }
    }
}

}  // namespace ralo_coding::project_files_test
