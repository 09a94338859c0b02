/*
 * Loads the MCP server configuration by merging up to six JSON files, where a later file overrides
 * an earlier one. load_with_paths reads each file that exists, strips its comments, parses it and
 * merges it onto the result so far; read_config then turns the merged value into typed servers,
 * and each server is validated. The parsed files are kept beside the merged value, because once
 * merged a value no longer shows which file it came from, and an error has to name that file.
 */
#include "ralo_mcp/config.hpp"

#include <fmt/format.h>

#include "ralo_mcp/file_text.hpp"
#include "ralo_mcp/read_error.hpp"
#include "ralo_runtime/error.hpp"
#include "ralo_runtime/fs.hpp"
#include "ralo_runtime/json/parse.hpp"
#include "ralo_runtime/json/read.hpp"

namespace ralo_mcp::config {

namespace {

namespace rj = ralo_runtime::json;
using ralo_runtime::Error;
using ralo_runtime::path_text;

// `project` decides two things: whether `relative` is resolved against the working directory or
// the home directory, and whether the file is skipped when project files are not wanted.
struct SourceSpec {
    const char* relative;
    const char* label;
    bool project;
};

// The order is the precedence, lowest first. The index is shared with ConfigPaths::files, so
// entries here and the loops over six files must change together.
constexpr SourceSpec kSources[6] = {
    {".config/mcp/mcp.json", "shared global", false},
    {".agents/mcp.json", "agents global", false},
    {".agents/mcp/mcp.json", "agents nested global", false},
    {".ralo/agent/mcp.json", "RALO global", false},
    {".mcp.json", "project .mcp.json", true},
    {".ralo/mcp.json", "project RALO MCP", true},
};

// A file as it was read, kept to tell where a refused value came from.
struct ReadFile {
    std::filesystem::path path;
    rj::Value value;
};

// Gives null both for a missing key and for a value that is not an object, so lookups can be
// chained. The pointer refers into `object` and lives no longer than it.
const rj::Value* member(const rj::Value& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(std::string(key));
    return it == object.end() ? nullptr : &*it;
}

// The last file read that gives `mcpServers` (then `server`, then the
// server's `key`, as far as they are given): the one whose value the merge
// kept.
std::string file_giving(const std::vector<ReadFile>& files, const std::optional<std::string>& server = std::nullopt,
                        const std::optional<std::string>& key = std::nullopt) {
    // Searched backwards because the merge lets the last file win: if the first and fifth files
    // both give the key, the fifth is named.
    for (auto it = files.rbegin(); it != files.rend(); ++it) {
        const rj::Value* at = member(it->value, "mcpServers");
        if (at && server) at = member(*at, *server);
        if (at && key) at = member(*at, *key);
        if (at) return path_text(it->path);
    }
    // No file gives the whole chain, so the last file read stands in for it.
    return files.empty() ? std::string() : path_text(files.back().path);
}

// The member of a server entry that the reader refuses, found by reading
// each member alone.
std::optional<std::string> refused_key(const rj::Value& entry) {
    if (!entry.is_object()) return std::nullopt;
    // Each member is wrapped in an object of its own, so a failure can only come from that member.
    // An entry refused only for a combination of members yields no key, and the message then names
    // just the server.
    for (auto it = entry.begin(); it != entry.end(); ++it) {
        rj::Value one = rj::Value::object();
        one[it.key()] = rj::deep_copy(it.value());
        try {
            (void)ServerEntry::read(rj::Node(one));
        } catch (const Error&) {
            return it.key();
        }
    }
    return std::nullopt;
}

// The reader's failure as a cause: the entry may hold a token or a header
// value in the wrong place, so no string value is quoted.
Error reader_cause(const Error& e) {
    if (const auto* read = dynamic_cast<const rj::ReadError*>(&e)) return without_string_values(*read);
    return e;
}

// The merged configuration was refused: says which file, server and key
// gave the refused value.
Error located_config_error(const rj::Value& merged, const std::vector<ReadFile>& files, const Error& failure) {
    const rj::Value* servers = member(merged, "mcpServers");
    if (!merged.is_object()) {
        // A file that is not an object replaces everything read before it.
        for (auto it = files.rbegin(); it != files.rend(); ++it) {
            if (!it->value.is_object()) {
                return Error(fmt::format("invalid MCP config {}", path_text(it->path)), reader_cause(failure));
            }
        }
    } else if (servers && !servers->is_object()) {
        return Error(fmt::format("invalid MCP config {}: key `mcpServers`", file_giving(files)), reader_cause(failure));
    } else if (servers) {
        // The failure passed in does not say which server it came from, so the entries are read
        // again one by one until the first refused one.
        for (auto it = servers->begin(); it != servers->end(); ++it) {
            try {
                (void)ServerEntry::read(rj::Node(it.value()));
            } catch (const Error& e) {
                const std::string name = it.key();
                const auto key = refused_key(it.value());
                const std::string where = file_giving(files, name, key);
                const std::string what = key ? fmt::format("server `{}`, key `{}`", name, *key)
                                             : fmt::format("server `{}`", name);
                return Error(fmt::format("invalid MCP config {}: {}", where, what), reader_cause(e));
            }
        }
    }
    return Error("invalid merged MCP config", reader_cause(failure));
}

}  // namespace

ConfigPaths ConfigPaths::for_home(const std::filesystem::path& home, const std::filesystem::path& cwd) {
    ConfigPaths p;
    // Index 0 becomes .config/mcp/mcp.json under `home`, index 4 becomes .mcp.json under `cwd`.
    for (std::size_t i = 0; i < 6; ++i) p.files[i] = (kSources[i].project ? cwd : home) / kSources[i].relative;
    return p;
}

ConfigPaths ConfigPaths::discover(const std::filesystem::path& cwd) {
    auto home = ralo_runtime::home_dir();
    if (!home) throw Error("no home directory");
    return for_home(*home, cwd);
}

// A single pass that copies everything outside comments. Newlines inside or ending a comment are
// kept, so a line number in a parse error still matches the file.
std::string strip_comments(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool in_string = false;
    bool escaped = false;
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        const char c = text[i];
        if (in_string) {
            out += c;
            // The character after a backslash is copied without being looked at: in "a\"b" the
            // middle quote does not end the string, while in "a\\" the second backslash is used up
            // and the last quote does.
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
            ++i;
            continue;
        }
        if (c == '"') {
            in_string = true;
            out += c;
            ++i;
            continue;
        }
        if (c == '/' && i + 1 < n && text[i + 1] == '/') {
            const auto end = text.find('\n', i + 2);
            if (end == std::string_view::npos) break;
            out += '\n';
            i = end + 1;
            continue;
        }
        if (c == '/' && i + 1 < n && text[i + 1] == '*') {
            std::size_t j = i + 2;
            bool closed = false;
            while (j < n) {
                if (text[j] == '*' && j + 1 < n && text[j + 1] == '/') {
                    closed = true;
                    j += 2;
                    break;
                }
                if (text[j] == '\n') out += '\n';
                ++j;
            }
            // A block comment that is never closed swallows the rest of the text.
            i = closed ? j : n;
            continue;
        }
        out += c;
        ++i;
    }
    return out;
}

// Objects are merged member by member at every depth: {"a":{"x":1,"y":2}} overlaid with
// {"a":{"y":3}} gives {"a":{"x":1,"y":3}}.
void deep_merge(rj::Value& base, const rj::Value& overlay) {
    if (base.is_object() && overlay.is_object()) {
        for (auto it = overlay.begin(); it != overlay.end(); ++it) {
            auto found = base.find(it.key());
            if (found != base.end()) {
                deep_merge(*found, it.value());
            } else {
                base[it.key()] = rj::deep_copy(it.value());
            }
        }
        return;
    }
    // Anything else is replaced whole: an array is not appended to, and a null overwrites the
    // value instead of removing the key.
    base = rj::deep_copy(overlay);
}

McpConfig read_config(const rj::Value& merged) {
    const rj::Node root(merged);
    if (!root.is_object()) root.fail_type("struct McpConfig");
    McpConfig config;
    root.for_each_member([&](std::size_t, std::string_view key, const rj::Node& value) {
        // Other top-level keys are kept as they are in `other`. Without `mcpServers` the server
        // map stays empty, which is no error.
        if (key != "mcpServers") {
            config.other.insert_or_assign(std::string(key), value.any());
            return;
        }
        if (!value.is_object()) value.fail_type("a map");
        value.for_each_member([&](std::size_t, std::string_view name, const rj::Node& entry) {
            config.servers.insert_or_assign(std::string(name), ServerEntry::read(entry));
        });
    });
    return config;
}

LoadedConfig load_with_paths(ConfigPaths paths, bool include_project) {
    return load_with_paths(std::move(paths), include_project, nullptr);
}

// A missing file is skipped, but one that cannot be read, parsed or accepted fails the whole load,
// so no partial configuration is returned.
LoadedConfig load_with_paths(ConfigPaths paths, bool include_project, const OpenProjectFile& open_project) {
    LoadedConfig loaded;
    rj::Value merged = rj::Value::object();
    std::vector<ReadFile> files;
    for (std::size_t i = 0; i < 6; ++i) {
        if (kSources[i].project && !include_project) continue;
        const auto& path = paths.files[i];
        std::optional<std::string> text;
        try {
            if (kSources[i].project && open_project) {
                // The opener gets the relative path, not the full one, which here serves only for
                // messages and sources. No descriptor means the file counts as absent.
                if (auto fd = open_project(kSources[i].relative)) text = read_utf8_fd(fd->get());
            } else {
                text = read_utf8_file(path);
            }
        } catch (const Error& e) {
            throw Error(fmt::format("read {}", path_text(path)), e);
        }
        if (!text) continue;
        const std::string stripped = strip_comments(*text);
        rj::Value value;
        try {
            value = rj::parse_document(stripped).take();
        } catch (const Error& e) {
            throw Error(fmt::format("parse MCP config {}", path_text(path)), e);
        }
        // Sources are gathered per server in precedence order, so the last one listed overrides
        // the others. A value of the wrong shape is passed over here and left to read_config.
        if (value.is_object()) {
            const auto servers = value.find("mcpServers");
            if (servers != value.end() && servers->is_object()) {
                for (auto it = servers->begin(); it != servers->end(); ++it) {
                    loaded.sources[it.key()].push_back(ConfigSource{kSources[i].label, path, kSources[i].project});
                }
            }
        }
        // Has to come before `value` is moved into `files`.
        deep_merge(merged, value);
        files.push_back(ReadFile{path, std::move(value)});
    }
    try {
        loaded.config = read_config(merged);
    } catch (const Error& e) {
        throw located_config_error(merged, files, e);
    }
    // Validation waits for the merged entry, since one file may give only part of a server and
    // rely on another for the rest.
    for (const auto& [name, entry] : loaded.config.servers) {
        try {
            entry.validate(name);
        } catch (const Error& e) {
            // Every file that defines the server had a part in it.
            std::string where;
            for (const auto& source : loaded.sources[name]) {
                where += (where.empty() ? "" : ", ") + path_text(source.path);
            }
            throw Error(fmt::format("invalid MCP config {}: server `{}`", where, name), e);
        }
    }
    loaded.paths = std::move(paths);
    return loaded;
}

}  // namespace ralo_mcp::config
