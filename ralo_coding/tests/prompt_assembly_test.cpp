/*
 * Checks how the system prompt comes together, from files on disk to the final text. The
 * file-based tests build a directory tree under a temporary home, run discovery or parsing on it
 * and compare what was chosen. The skill tests follow a file through its stages: splitting off the
 * front matter, typing its plain scalars, filling the fields and merging the directories. The
 * assembly test needs no disk: it hands ready-made instruction files and skills to the builder and
 * compares whole strings, so a changed line break fails it.
 */
#include "ralo_coding/context/context_files.hpp"
#include "ralo_coding/context/skills.hpp"
#include "ralo_coding/context/system_prompt.hpp"
#include "ralo_coding/context/yaml_scalar.hpp"

#include "session_test_env.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

namespace ralo_coding::prompt_testing {

using session_testing::TempHome;
using session_testing::write_text;
namespace fs = std::filesystem;

// Joins path and content so that one vector comparison checks choice, order and text together.
std::vector<std::string> prompt_paths(const std::vector<context_files::ContextFile>& files) {
    std::vector<std::string> out;
    for (const auto& f : files) out.push_back(f.path.string() + "=" + f.content);
    return out;
}

TEST(InstructionFiles, GlobalFirstThenRootToCwdOnePerDirectory) {
    TempHome home;
    const fs::path repo = home.path() / "repo";
    const fs::path cwd = repo / "sub" / "dir";
    fs::create_directories(cwd);
    write_text(home.path() / ".ralo" / "agent" / "AGENTS.md", "global");
    write_text(repo / "AGENTS.override.md", "override");
    // Must not appear in the result: in one directory AGENTS.override.md wins over AGENTS.md.
    write_text(repo / "AGENTS.md", "shadowed");
    fs::create_directories(repo / "sub" / "AGENTS.md");  // a directory is no candidate
    write_text(repo / "sub" / "CLAUDE.md", "claude");
    write_text(cwd / "AGENTS.md", std::string("bad \xff utf8"));
    // The AGENTS.md in cwd is missing from the list because the byte 0xff makes it invalid UTF-8;
    // such a file is dropped and not repaired.
    EXPECT_EQ(prompt_paths(context_files::discover(cwd)),
              (std::vector<std::string>{(home.path() / ".ralo/agent/AGENTS.md").string() + "=global",
                                        (repo / "AGENTS.override.md").string() + "=override",
                                        (repo / "sub" / "CLAUDE.md").string() + "=claude"}));

    // Root can read a file whatever its mode, so the check would prove nothing there.
    if (::geteuid() != 0) {
        // The choice is made before reading: an unreadable override hides AGENTS.md.
        fs::permissions(repo / "AGENTS.override.md", fs::perms::none);
        // The one left is the global file. Falling back to AGENTS.md would give 2.
        EXPECT_EQ(context_files::discover(repo).size(), 1u);
    }
}

TEST(InstructionFiles, SystemFilesProjectBeforeGlobal) {
    TempHome home;
    const fs::path cwd = home.path() / "p";
    fs::create_directories(cwd);
    EXPECT_EQ(context_files::system_prompt_files(cwd), std::make_pair(std::optional<std::string>(), std::optional<std::string>()));
    write_text(home.path() / ".ralo" / "agent" / "SYSTEM.md", "global system");
    write_text(home.path() / ".ralo" / "agent" / "APPEND_SYSTEM.md", "global append");
    write_text(cwd / ".ralo" / "APPEND_SYSTEM.md", "project append");
    write_text(cwd / ".ralo" / "SYSTEM.md", "");  // empty still counts
    // The two files are looked up separately, and for each the project's copy replaces the global
    // one; they are not joined. An empty project SYSTEM.md hides the global text, so a caller must
    // test for presence and not for emptiness.
    const auto [system, append] = context_files::system_prompt_files(cwd);
    EXPECT_EQ(system, std::optional<std::string>(""));
    EXPECT_EQ(append, std::optional<std::string>("project append"));
}

// Expected default for read, bash, edit and write. The bash guideline is present because no ls
// tool is offered, and the text ends without a line break, as the builder puts one before the
// directory line.
const std::string kDefaultFour =
    "You are an expert coding assistant operating inside ralo, a coding agent harness. You help users by reading "
    "files, executing commands, editing code, and writing new files.\n\nAvailable tools:\n"
    "- read: Read file contents (text and images)\n- bash: Execute shell commands\n"
    "- edit: Make targeted text replacements in files\n- write: Create or overwrite files\n\n"
    "In addition to the tools above, you may have access to other custom tools depending on the project.\n\n"
    "Guidelines:\n- Use bash for file operations like ls, rg, find\n- Be concise in your responses\n"
    "- Show file paths clearly when working with files";

TEST(SystemPrompt, AssemblyTable) {
    const std::vector<skills::Skill> one_skill{{"pdf", "Read <PDF> & \"forms\"", "/s/pdf/SKILL.md", false}};
    const std::vector<skills::Skill> no_skills;
    const std::vector<context_files::ContextFile> files{{"/repo/AGENTS.md", "be nice"}};
    const std::vector<context_files::ContextFile> no_files;
    // The description appears here with its markup characters escaped. The block starts and ends
    // with a line break; the one before the directory line then leaves an empty line between them.
    // It names bash although its row also offers read, so bash is preferred.
    const std::string skills_block =
        "\nThe following skills provide specialized instructions for specific tasks.\n"
        "Use bash to load a skill's file when the task matches its description.\n"
        "When a skill file references a relative path, resolve it against the skill directory (parent of SKILL.md "
        "/ dirname of the path) and use that absolute path in tool commands.\n\n<available_skills>\n"
        "  <skill>\n    <name>pdf</name>\n    <description>Read &lt;PDF&gt; &amp; &quot;forms&quot;</description>\n"
        "    <location>/s/pdf/SKILL.md</location>\n  </skill>\n</available_skills>\n";
    struct Case {
        const char* name;
        std::vector<std::string> tools;
        std::string cwd;
        const std::vector<context_files::ContextFile>* files;
        const std::vector<skills::Skill>* skills;
        // nullopt selects the default prompt; an empty string replaces it with nothing, leaving
        // just the directory line.
        std::optional<std::string> custom;
        std::optional<std::string> append;
        std::string expected;
    };
    // The rows fix the order of the parts: base prompt, appended text, instruction files, skills,
    // working directory. Backslashes in the directory become slashes, so C:\work\proj ends up as
    // C:/work/proj. With neither read nor bash the skills block is left out, as its text tells the
    // model which tool loads a skill file.
    const Case cases[] = {
        {"default four tools", {"read", "bash", "edit", "write"}, "/w", &no_files, &no_skills, {}, {},
         kDefaultFour + "\nCurrent working directory: /w"},
        {"empty custom prompt", {"read"}, "/w", &no_files, &no_skills, "", {}, "\nCurrent working directory: /w"},
        {"no tools", {}, "/w", &no_files, &no_skills, {}, {},
         std::string("You are an expert coding assistant operating inside ralo, a coding agent harness. You help "
                     "users by reading files, executing commands, editing code, and writing new files.\n\nAvailable "
                     "tools:\n(none)\n\nIn addition to the tools above, you may have access to other custom tools "
                     "depending on the project.\n\nGuidelines:\n- Be concise in your responses\n- Show file paths "
                     "clearly when working with files\nCurrent working directory: /w")},
        {"append, instructions, skills via bash, backslashes", {"bash", "ls", "read"}, "C:\\work\\proj", &files,
         &one_skill, "BASE", "MORE",
         "BASE\n\nMORE\n\n<project_context>\n\nProject-specific instructions and guidelines:\n\n"
         "<project_instructions path=\"/repo/AGENTS.md\">\nbe nice\n</project_instructions>\n\n</project_context>\n" +
             skills_block + "\nCurrent working directory: C:/work/proj"},
        {"skills without read or bash", {"edit"}, "/w", &no_files, &one_skill, "X", {},
         "X\nCurrent working directory: /w"},
    };
    for (const auto& c : cases) {
        const system_prompt::SystemPromptOptions options{c.tools, c.cwd, *c.files, *c.skills, c.custom, c.append};
        EXPECT_EQ(system_prompt::build_system_prompt(options), c.expected) << c.name;
    }
    // bash together with ls: no bash guideline.
    EXPECT_EQ(system_prompt::default_prompt({"bash", "ls"}).find("Use bash for file operations"), std::string::npos);
}

TEST(Skills, FrontMatterSplitTable) {
    // Without a closing fence there is no front matter, and the whole text, opening dashes
    // included, is the body. With CRLF line ends the front keeps the carriage return that stands
    // before the closing fence.
    struct Case {
        const char* text;
        std::optional<std::string> front;
        std::string body;
    } cases[] = {
        {"no front", std::nullopt, "no front"},
        {"---\nname: a\n---\nbody", "name: a", "body"},
        {"---\r\nname: a\r\n---\r\nbody", "name: a\r", "body"},
        {"---\nname: a\n---", "name: a", ""},
        {"---\nname: a\nno close", std::nullopt, "---\nname: a\nno close"},
        {"---x\n---\nb", "x", "b"},
        {"---\na\n---\r\nb\n---\nc", "a\n---\r\nb", "c"},  // "\n---\n" is looked for first
    };
    for (const auto& c : cases) {
        const auto [front, body] = skills::split_frontmatter(c.text);
        EXPECT_EQ(front ? std::optional<std::string>(*front) : std::nullopt, c.front) << c.text;
        EXPECT_EQ(body, c.body) << c.text;
    }
}

TEST(Skills, CoreSchemaTyping) {
    using yaml_scalar::Kind;
    // Typing decides whether a field is used, since name and description need a string. A prefix
    // or exponent without digits, as in 0x and 1e, is no number and stays a string.
    struct Case {
        const char* text;
        Kind kind;
    } cases[] = {
        {"", Kind::Null}, {"~", Kind::Null}, {"NULL", Kind::Null}, {"True", Kind::Bool}, {"false", Kind::Bool},
        {"yes", Kind::String}, {"12", Kind::Int}, {"-3", Kind::Int}, {"0x1F", Kind::Int}, {"0o17", Kind::Int},
        {"1.5", Kind::Float}, {"1e3", Kind::Float}, {".5", Kind::Float}, {"-.inf", Kind::Float},
        {".NaN", Kind::Float}, {"1e", Kind::String}, {"0x", Kind::String}, {"1.2.3", Kind::String},
        {"pdf-forms", Kind::String},
    };
    for (const auto& c : cases) EXPECT_EQ(yaml_scalar::resolve_plain(c.text), c.kind) << c.text;
}

TEST(Skills, ParseFrontMatterFieldsByType) {
    TempHome home;
    const fs::path d = home.path() / "s";
    // A value of the wrong type counts as absent. The name then falls back to the directory for
    // SKILL.md, or to the file name without extension, and the description to "Skill" plus the
    // final name. So the integer 42 gives the name b, while the quoted "7" is a string and is
    // kept; the quoted 'true' is no boolean and hides nothing. Unusable YAML costs the fields, not
    // the skill: in f a space follows the middle dashes, so the split passes over them and two
    // documents remain.
    struct Case {
        const char* file;
        const char* text;
        std::string name;
        std::string description;
        bool hidden;
    } cases[] = {
        {"a/SKILL.md", "---\nname: custom\ndescription: Does things\ndisable-model-invocation: true\n---\nx",
         "custom", "Does things", true},
        {"b/SKILL.md", "---\nname: 42\ndescription: 'quoted'\n---\n", "b", "quoted", false},
        {"c/SKILL.md", "---\nname: \"7\"\ndescription: !!str 1.5\ndisable-model-invocation: 'true'\n---\n", "7",
         "1.5", false},
        {"notes.md", "---\nname: [unclosed\n---\nbody", "notes", "Skill notes", false},
        {"d/SKILL.md", "---\n- a list\n---\n", "d", "Skill d", false},
        {"e/SKILL.md", "---\nname: one\n---\n", "one", "Skill one", false},
        {"f/SKILL.md", "---\nname: x\n--- \nname: y\n---\n", "f", "Skill f", false},  // two documents
        // Nested collections are stepped over; an alias stands for its anchor's scalar.
        {"g/SKILL.md", "---\nmeta: {a: [1, 2]}\nname: &n shared\ndescription: *n\n---\n", "shared", "shared", false},
        // A collection as a key is skipped with its value; "yes" is no core-schema boolean.
        {"h/SKILL.md", "---\n? [k]\n: v\nname: after\ndisable-model-invocation: yes\n---\n", "after",
         "Skill after", false},
        {"i/SKILL.md", "---\nname: *missing\n---\n", "i", "Skill i", false},  // an unknown alias refuses all
        {"j/SKILL.md", "---\nname: j\ndescription: |\n  two\n  lines\n---\n", "j", "two\nlines", false},
    };
    for (const auto& c : cases) {
        write_text(d / c.file, c.text);
        const auto skill = skills::parse_skill(d / c.file);
        // Ends the whole test on an empty result, as the lines below dereference it.
        ASSERT_TRUE(skill) << c.file;
        EXPECT_EQ(skill->name, c.name) << c.file;
        EXPECT_EQ(skill->description, c.description) << c.file;
        EXPECT_EQ(skill->disable_model_invocation, c.hidden) << c.file;
        EXPECT_EQ(skill->path, d / c.file);
    }
    // Invalid UTF-8 refuses the file itself, unlike broken YAML, which still gives a skill with
    // fallback values.
    write_text(d / "bad.md", std::string("\xff\xfe"));
    EXPECT_FALSE(skills::parse_skill(d / "bad.md"));
}

// Sorting takes the discovery order out of the comparison, but a name found twice would still
// show.
std::vector<std::string> skill_names(const std::vector<skills::Skill>& list) {
    std::vector<std::string> out;
    for (const auto& s : list) out.push_back(s.name);
    std::sort(out.begin(), out.end());
    return out;
}

TEST(Skills, DiscoveryOrderDedupAndProjectSwitch) {
    TempHome home;
    const fs::path global = home.path() / ".ralo" / "agent" / "skills";
    write_text(global / "notes.md", "---\ndescription: global notes\n---\n");
    write_text(global / "shared" / "SKILL.md", "---\ndescription: from global\n---\n");
    write_text(global / "pdf" / "SKILL.md", "");
    // Found as well, although the directory above it is already a skill: the search goes on below
    // a SKILL.md.
    write_text(global / "pdf" / "forms" / "SKILL.md", "");
    write_text(global / "pdf" / "loose.md", "");  // below the top level: ignored
    write_text(home.path() / ".agents" / "skills" / "ignored.md", "");
    const fs::path outer = home.path() / "outer";
    const fs::path cwd = outer / "repo" / "pkg";
    // The .git entry marks the last directory searched on the way up: repo itself still counts,
    // outer does not, so beyond-git is not listed.
    fs::create_directories(outer / "repo" / ".git");
    write_text(cwd / ".ralo" / "skills" / "shared" / "SKILL.md", "---\ndescription: from project\n---\n");
    write_text(cwd / ".ralo" / "skills" / "SKILL.md", "");  // named after its directory: skills
    write_text(cwd / ".agents" / "skills" / "near" / "SKILL.md", "");
    write_text(outer / "repo" / ".agents" / "skills" / "repo-level" / "SKILL.md", "");
    write_text(outer / ".agents" / "skills" / "beyond-git" / "SKILL.md", "");
    // A symlink loop is followed once and then left.
    fs::create_directory_symlink(global, global / "pdf" / "loop");

    const auto all = skills::discover(cwd, true, {});
    EXPECT_EQ(skill_names(all), (std::vector<std::string>{"forms", "near", "notes", "pdf", "repo-level", "shared",
                                                           "skills"}));
    const auto shared = std::find_if(all.begin(), all.end(), [](const auto& s) { return s.name == "shared"; });
    // For a repeated name the global skill wins over the project's.
    EXPECT_EQ(shared->description, "from global");
    EXPECT_EQ(skill_names(skills::discover(cwd, false, {})), (std::vector<std::string>{"forms", "notes", "pdf", "shared"}));

    // A ".git" file also stops the upward walk; extra paths may be files.
    fs::remove_all(outer / "repo" / ".git");
    write_text(cwd / ".git", "gitdir: elsewhere");
    write_text(home.path() / "extra.md", "---\nname: extra\n---\n");
    // The walk now ends at cwd, so near stays and repo-level drops out. The extra file is listed
    // under the name in its front matter.
    EXPECT_EQ(skill_names(skills::discover(cwd, true, {home.path() / "extra.md"})),
              (std::vector<std::string>{"extra", "forms", "near", "notes", "pdf", "shared", "skills"}));
}

TEST(Skills, BlockHidesDisabledSkills) {
    const std::vector<skills::Skill> hidden{{"a", "d", "/a.md", true}};
    // A list with just hidden skills gives no text at all, not an empty block.
    EXPECT_EQ(skills::format_skills_for_prompt_with_tool(hidden, "read"), "");
    // The ampersand must not be escaped after the others, or &lt; would become &amp;lt;.
    EXPECT_EQ(skills::escape_xml("a&<>\"'"), "a&amp;&lt;&gt;&quot;&apos;");
}

}  // namespace ralo_coding::prompt_testing
