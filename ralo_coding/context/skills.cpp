/*
 * Collects skill files from several folders, parses each into a Skill and renders the visible ones
 * as a prompt block. The discovery walk opens names relative to a folder that is already open and
 * reads files through those entries, while a single extra file is read by its path; both ways end
 * in parse_skill_text. A PlantedRule pointer travels down the walk, null for folders that are
 * taken without that check. Scans append to one shared list, and names are made unique only at the
 * end, so scan order decides which duplicate survives.
 */
#include "ralo_coding/context/skills.hpp"

#include "ralo_coding/context/planted_files.hpp"
#include "ralo_coding/context/trust.hpp"
#include "ralo_coding/context/yaml_scalar.hpp"

#include "ralo_ai/file_text.hpp"
#include "ralo_runtime/fs.hpp"
#include "ralo_runtime/json/utf8.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <system_error>
#include <unordered_set>

namespace ralo_coding::skills {

namespace fs = std::filesystem;

namespace {

// Directories already scanned in one discovery walk, by device and inode.
using Visited = std::set<std::pair<dev_t, ino_t>>;

bool is_dir_path(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Whether the entry may be used: every entry when `rule` is null (the
// user's own folders), else as the planted-file rule says.
bool usable(const planted_files::PlantedRule* rule, const open_entry::Entry& entry) {
    return !rule || rule->usable(entry);
}

// A file that cannot be read or parsed adds nothing, and the walk carries on with the next name.
void scan_skill_file(const open_entry::Entry& file, std::vector<Skill>& out) {
    const auto text = open_entry::read_text(file, kMaxFileBytes);
    if (!text) return;
    if (auto s = parse_skill_text(file.path, *text)) out.push_back(std::move(*s));
}

// Scans the folder open as `dir`, opening every name inside it, so each file
// judged is the file read.
void scan(const open_entry::Entry& dir, bool with_root_files, std::vector<Skill>& out, Visited& visited,
          const planted_files::PlantedRule* rule) {
    if (!dir.is_dir()) return;
    // Marked before its contents are read, so a link leading back to a folder still being scanned
    // stops here.
    if (!visited.insert({dir.st.st_dev, dir.st.st_ino}).second) return;
    std::vector<std::string> names;
    {
        // closedir closes the descriptor the stream was given, so the stream gets a duplicate and
        // dir.fd stays open for the open_in calls below.
        const int listing = ::fcntl(dir.fd.get(), F_DUPFD_CLOEXEC, 0);
        if (listing < 0) return;
        DIR* d = ::fdopendir(listing);
        // A failed fdopendir does not take over the descriptor, so it must be closed by hand.
        if (!d) {
            ::close(listing);
            return;
        }
        ::rewinddir(d);
        // A duplicate shares its read offset with the original, hence the rewind first. Names are
        // copied out because a dirent is only good until the next readdir.
        while (const dirent* e = ::readdir(d)) {
            const std::string_view name = e->d_name;
            if (name != "." && name != "..") names.emplace_back(name);
        }
        ::closedir(d);
    }
    // Opened by name ahead of the loop, so a folder's own skill precedes those found beneath it.
    const auto skill_file = open_entry::open_in(dir, "SKILL.md");
    if (skill_file.entry && skill_file.entry->is_regular() && usable(rule, *skill_file.entry))
        scan_skill_file(*skill_file.entry, out);
    for (const auto& name : names) {
        const auto opened = open_entry::open_in(dir, name);
        if (!opened.entry) continue;
        const open_entry::Entry& entry = *opened.entry;
        if (entry.is_dir()) {
            // Passing false limits loose files to the top folder: "skills/notes.md" can count,
            // "skills/a/notes.md" cannot. A refused folder is dropped with everything below it.
            if (usable(rule, entry)) scan(entry, false, out, visited, rule);
        } else if (with_root_files) {
            const fs::path file_name = fs::path(name);
            // SKILL.md was handled above and would otherwise be added twice.
            if (file_name != "SKILL.md" && file_name.extension() == ".md" && usable(rule, entry))
                scan_skill_file(entry, out);
        }
    }
}

// Each call starts with an empty visited set, so a folder reachable from two roots is scanned for
// both; discover then drops the repeated names.
void scan_folder(const open_entry::Entry* dir, bool with_root_files, std::vector<Skill>& out,
                 const planted_files::PlantedRule* rule) {
    if (!dir) return;
    Visited visited;
    scan(*dir, with_root_files, out, visited, rule);
}

struct FrontMatter {
    std::optional<std::string> name;
    std::optional<std::string> description;
    std::optional<bool> disable_model_invocation;
};

// Unreadable YAML yields empty fields instead of a failure, so the skill still loads with a
// derived name and description.
FrontMatter read_front_matter(std::string_view yaml) {
    FrontMatter fm;
    const auto entries = yaml_scalar::read_root_mapping(yaml);
    if (!entries) return fm;
    // The returned pointer refers into `entries` and must not outlive this function.
    const auto field = [&](std::string_view key) -> const yaml_scalar::Scalar* {
        const auto it = entries->find(key);
        return it != entries->end() && it->second ? &*it->second : nullptr;
    };
    if (const auto* v = field("name")) fm.name = yaml_scalar::as_string(*v);
    if (const auto* v = field("description")) fm.description = yaml_scalar::as_string(*v);
    if (const auto* v = field("disable-model-invocation")) fm.disable_model_invocation = yaml_scalar::as_bool(*v);
    return fm;
}

}  // namespace

// Both results are views into `text`, which must outlive them. Without a closing fence the whole
// text, opening dashes included, is the body.
std::pair<std::optional<std::string_view>, std::string_view> split_frontmatter(std::string_view text) {
    if (!text.starts_with("---")) return {std::nullopt, text};
    std::string_view rest = text.substr(3);
    if (rest.starts_with("\n")) {
        rest.remove_prefix(1);
    } else if (rest.starts_with("\r\n")) {
        rest.remove_prefix(2);
    }
    // For "---\nname: a\n---\nBody" the fence is found at 7 in `rest`, giving "name: a" and, from
    // 12 on, "Body".
    if (auto at = rest.find("\n---\n"); at != std::string_view::npos) return {rest.substr(0, at), rest.substr(at + 5)};
    if (auto at = rest.find("\n---\r\n"); at != std::string_view::npos) return {rest.substr(0, at), rest.substr(at + 6)};
    // Covers a file that ends right at the closing fence, with no newline after it; the body is
    // then empty.
    if (rest.ends_with("\n---")) return {rest.substr(0, rest.size() - 4), std::string_view{}};
    return {std::nullopt, text};
}

std::optional<Skill> parse_skill(const fs::path& path) {
    const auto text = ralo_ai::read_file_text(path, kMaxFileBytes);
    if (!text) return std::nullopt;
    return parse_skill_text(path, *text);
}

std::optional<Skill> parse_skill_text(const fs::path& path, const std::string& text) {
    if (!ralo_runtime::json::is_valid_utf8(text)) return std::nullopt;
    FrontMatter fm;
    if (auto [front, body] = split_frontmatter(text); front) fm = read_front_matter(*front);
    Skill skill;
    if (fm.name) {
        skill.name = std::move(*fm.name);
    } else {
        std::string derived;
        // "skills/pdf/SKILL.md" becomes "pdf" and "skills/notes.md" becomes "notes". A bare
        // "SKILL.md" or "/SKILL.md" has no folder name to borrow, so it gives no skill.
        if (path.filename() == "SKILL.md") {
            const fs::path parent = path.parent_path();
            if (parent.empty() || !parent.has_filename()) return std::nullopt;
            derived = parent.filename().string();
        } else {
            derived = path.stem().string();
        }
        // File names may hold any bytes, and the check on the text did not cover the path.
        if (!ralo_runtime::json::is_valid_utf8(derived)) return std::nullopt;
        skill.name = std::move(derived);
    }
    // Needs skill.name to be set already: the fallback for "pdf" reads "Skill pdf".
    skill.description = fm.description ? std::move(*fm.description) : "Skill " + skill.name;
    skill.path = path;
    skill.disable_model_invocation = fm.disable_model_invocation.value_or(false);
    return skill;
}

// A folder that cannot be opened becomes a null pointer, which scan_folder ignores.
void scan_dir(const fs::path& dir, bool with_root_files, std::vector<Skill>& out) {
    const auto opened = open_entry::open_dir(dir);
    scan_folder(opened ? &*opened : nullptr, with_root_files, out, nullptr);
}

std::vector<Skill> discover(const project_look::ProjectLook& look, bool include_project,
                            const std::vector<fs::path>& extra_paths) {
    std::vector<Skill> all;
    if (auto home = ralo_runtime::home_dir()) {
        scan_dir(*home / ".ralo" / "agent" / "skills", true, all);
        scan_dir(*home / ".agents" / "skills", false, all);
    }
    if (include_project) {
        const planted_files::PlantedRule& rule = look.rule();
        if (const open_entry::Entry* ralo = look.ralo()) {
            const auto skills = open_entry::open_dir_in(*ralo, "skills");
            if (skills && rule.usable(*skills)) scan_folder(&*skills, true, all, &rule);
        }
        // Nearest first: the working directory's, then each folder above.
        for (const auto& found : look.agents_skills()) {
            // Both levels must pass, since whoever can change the outer folder can replace the one
            // inside it.
            if (rule.usable(found.agents) && rule.usable(found.skills))
                scan_folder(&found.skills, false, all, &rule);
        }
    }
    // Coming last, an extra path cannot displace a skill of the same name found earlier.
    for (const auto& extra : extra_paths) {
        if (is_dir_path(extra)) {
            scan_dir(extra, true, all);
        } else if (auto s = parse_skill(extra)) {
            all.push_back(std::move(*s));
        }
    }
    std::vector<Skill> unique;
    std::unordered_set<std::string> seen;
    for (auto& s : all) {
        // The set keeps its own copy of the name, so moving the skill afterwards is fine. With
        // "pdf" in both the home and a project folder, the home one stays.
        if (seen.insert(s.name).second) unique.push_back(std::move(s));
    }
    return unique;
}

std::vector<Skill> discover(const fs::path& cwd, bool include_project, const std::vector<fs::path>& extra_paths) {
    auto look = project_look::ProjectLook::take(cwd);
    // Must run before the scan, because it tells the look whose files to admit. The decision it
    // returns is not used: include_project alone determines whether project folders are read.
    trust::settle(look, false);
    return discover(look, include_project, extra_paths);
}

// One pass over the input, so the "&" of an entity just written is not escaped again: "a<b & c"
// becomes "a&lt;b &amp; c".
std::string escape_xml(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&apos;"; break;
            default: out += c;
        }
    }
    return out;
}

std::string format_skills_for_prompt_with_tool(const std::vector<Skill>& skills, std::string_view tool_name) {
    std::string out;
    bool any = false;
    for (const auto& s : skills) {
        if (s.disable_model_invocation) continue;
        // The introduction waits for the first visible skill, so a list holding only hidden ones
        // returns an empty string.
        if (!any) {
            any = true;
            out += "The following skills provide specialized instructions for specific tasks.\n";
            out += "Use ";
            out += tool_name;
            out += " to load a skill's file when the task matches its description.\n";
            out += "When a skill file references a relative path, resolve it against the skill directory (parent of "
                   "SKILL.md / dirname of the path) and use that absolute path in tool commands.\n";
            out += "\n<available_skills>\n";
        }
        out += "  <skill>\n    <name>";
        out += escape_xml(s.name);
        out += "</name>\n    <description>";
        out += escape_xml(s.description);
        out += "</description>\n    <location>";
        // Paths are raw bytes, so they are made valid UTF-8 before escaping.
        out += escape_xml(ralo_runtime::json::utf8_lossy(s.path.native()));
        out += "</location>\n  </skill>\n";
    }
    if (!any) return {};
    out += "</available_skills>";
    return out;
}

}  // namespace ralo_coding::skills
