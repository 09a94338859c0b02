#include "ralo_coding/context/skills.hpp"

#include "ralo_coding/context/planted_files.hpp"
#include "ralo_coding/context/yaml_scalar.hpp"

#include "ralo_ai/file_text.hpp"
#include "ralo_runtime/fs.hpp"
#include "ralo_runtime/json/utf8.hpp"

#include <sys/stat.h>

#include <set>
#include <system_error>
#include <unordered_set>

namespace ralo_coding::skills {

namespace fs = std::filesystem;

namespace {

// Directories already scanned in one discovery walk, by device and inode.
using Visited = std::set<std::pair<dev_t, ino_t>>;

struct Stat {
    bool ok = false;
    bool dir = false;
    bool regular = false;
    dev_t dev = 0;
    ino_t ino = 0;
};

Stat stat_follow(const fs::path& p) {
    struct stat st {};
    Stat out;
    if (::stat(p.c_str(), &st) != 0) return out;
    out.ok = true;
    out.dir = S_ISDIR(st.st_mode);
    out.regular = S_ISREG(st.st_mode);
    out.dev = st.st_dev;
    out.ino = st.st_ino;
    return out;
}

// Whether a skills folder's entries are checked for files another user may
// have planted: so below a folder above the working directory.
enum class Planted { allowed, skipped };

bool usable(const fs::path& path, Planted planted) {
    return planted == Planted::allowed || planted_files::usable_above_cwd(path);
}

void scan(const fs::path& dir, bool with_root_files, std::vector<Skill>& out, Visited& visited, Planted planted) {
    const Stat self = stat_follow(dir);
    if (!self.ok || !self.dir) return;
    if (!visited.insert({self.dev, self.ino}).second) return;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return;
    const fs::path skill_file = dir / "SKILL.md";
    if (stat_follow(skill_file).regular && usable(skill_file, planted)) {
        if (auto s = parse_skill(skill_file)) out.push_back(std::move(*s));
    }
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const fs::path entry = dir / it->path().filename();
        const Stat st = stat_follow(entry);
        if (!st.ok) continue;
        if (st.dir) {
            if (usable(entry, planted)) scan(entry, false, out, visited, planted);
        } else if (with_root_files) {
            const fs::path name = entry.filename();
            if (name != "SKILL.md" && name.extension() == ".md" && usable(entry, planted)) {
                if (auto s = parse_skill(entry)) out.push_back(std::move(*s));
            }
        }
    }
}

struct FrontMatter {
    std::optional<std::string> name;
    std::optional<std::string> description;
    std::optional<bool> disable_model_invocation;
};

FrontMatter read_front_matter(std::string_view yaml) {
    FrontMatter fm;
    const auto entries = yaml_scalar::read_root_mapping(yaml);
    if (!entries) return fm;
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

std::pair<std::optional<std::string_view>, std::string_view> split_frontmatter(std::string_view text) {
    if (!text.starts_with("---")) return {std::nullopt, text};
    std::string_view rest = text.substr(3);
    if (rest.starts_with("\n")) {
        rest.remove_prefix(1);
    } else if (rest.starts_with("\r\n")) {
        rest.remove_prefix(2);
    }
    if (auto at = rest.find("\n---\n"); at != std::string_view::npos) return {rest.substr(0, at), rest.substr(at + 5)};
    if (auto at = rest.find("\n---\r\n"); at != std::string_view::npos) return {rest.substr(0, at), rest.substr(at + 6)};
    if (rest.ends_with("\n---")) return {rest.substr(0, rest.size() - 4), std::string_view{}};
    return {std::nullopt, text};
}

std::optional<Skill> parse_skill(const fs::path& path) {
    const auto text = ralo_ai::read_file_text(path, kMaxFileBytes);
    if (!text || !ralo_runtime::json::is_valid_utf8(*text)) return std::nullopt;
    FrontMatter fm;
    if (auto [front, body] = split_frontmatter(*text); front) fm = read_front_matter(*front);
    Skill skill;
    if (fm.name) {
        skill.name = std::move(*fm.name);
    } else {
        std::string derived;
        if (path.filename() == "SKILL.md") {
            const fs::path parent = path.parent_path();
            if (parent.empty() || !parent.has_filename()) return std::nullopt;
            derived = parent.filename().string();
        } else {
            derived = path.stem().string();
        }
        if (!ralo_runtime::json::is_valid_utf8(derived)) return std::nullopt;
        skill.name = std::move(derived);
    }
    skill.description = fm.description ? std::move(*fm.description) : "Skill " + skill.name;
    skill.path = path;
    skill.disable_model_invocation = fm.disable_model_invocation.value_or(false);
    return skill;
}

void scan_dir(const fs::path& dir, bool with_root_files, std::vector<Skill>& out) {
    Visited visited;
    scan(dir, with_root_files, out, visited, Planted::allowed);
}

std::vector<Skill> discover(const fs::path& cwd, bool include_project, const std::vector<fs::path>& extra_paths) {
    std::vector<Skill> all;
    if (auto home = ralo_runtime::home_dir()) {
        scan_dir(*home / ".ralo" / "agent" / "skills", true, all);
        scan_dir(*home / ".agents" / "skills", false, all);
    }
    if (include_project) {
        scan_dir(cwd / ".ralo" / "skills", true, all);
        fs::path current = cwd;
        for (;;) {
            const fs::path agents = current / ".agents";
            const fs::path folder = agents / "skills";
            if (current == cwd) {
                scan_dir(folder, false, all);
            } else if (stat_follow(folder).dir && planted_files::usable_above_cwd(agents) &&
                       planted_files::usable_above_cwd(folder)) {
                // Above the working directory another user may have
                // planted the folder or anything in it.
                Visited visited;
                scan(folder, false, all, visited, Planted::skipped);
            }
            if (stat_follow(current / ".git").ok) break;
            fs::path parent = current.parent_path();
            if (parent.empty() || parent == current) break;
            current = std::move(parent);
        }
    }
    for (const auto& extra : extra_paths) {
        if (stat_follow(extra).dir) {
            scan_dir(extra, true, all);
        } else if (auto s = parse_skill(extra)) {
            all.push_back(std::move(*s));
        }
    }
    std::vector<Skill> unique;
    std::unordered_set<std::string> seen;
    for (auto& s : all) {
        if (seen.insert(s.name).second) unique.push_back(std::move(s));
    }
    return unique;
}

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
        out += escape_xml(ralo_runtime::json::utf8_lossy(s.path.native()));
        out += "</location>\n  </skill>\n";
    }
    if (!any) return {};
    out += "</available_skills>";
    return out;
}

}  // namespace ralo_coding::skills
