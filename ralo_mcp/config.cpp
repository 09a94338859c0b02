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

struct SourceSpec {
    const char* relative;
    const char* label;
    bool project;
};

constexpr SourceSpec kSources[6] = {
    {".config/mcp/mcp.json", "shared global", false},
    {".agents/mcp.json", "agents global", false},
    {".agents/mcp/mcp.json", "agents nested global", false},
    {".ralo/agent/mcp.json", "RALO global", false},
    {".mcp.json", "project .mcp.json", true},
    {".ralo/mcp.json", "project RALO MCP", true},
};

}  // namespace

ConfigPaths ConfigPaths::for_home(const std::filesystem::path& home, const std::filesystem::path& cwd) {
    ConfigPaths p;
    for (std::size_t i = 0; i < 6; ++i) p.files[i] = (kSources[i].project ? cwd : home) / kSources[i].relative;
    return p;
}

ConfigPaths ConfigPaths::discover(const std::filesystem::path& cwd) {
    auto home = ralo_runtime::home_dir();
    if (!home) throw Error("no home directory");
    return for_home(*home, cwd);
}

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
            i = closed ? j : n;
            continue;
        }
        out += c;
        ++i;
    }
    return out;
}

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
    base = rj::deep_copy(overlay);
}

McpConfig read_config(const rj::Value& merged) {
    const rj::Node root(merged);
    if (!root.is_object()) root.fail_type("struct McpConfig");
    McpConfig config;
    root.for_each_member([&](std::size_t, std::string_view key, const rj::Node& value) {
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

LoadedConfig load_with_paths(ConfigPaths paths, bool include_project, const OpenProjectFile& open_project) {
    LoadedConfig loaded;
    rj::Value merged = rj::Value::object();
    for (std::size_t i = 0; i < 6; ++i) {
        if (kSources[i].project && !include_project) continue;
        const auto& path = paths.files[i];
        std::optional<std::string> text;
        try {
            if (kSources[i].project && open_project) {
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
        if (value.is_object()) {
            const auto servers = value.find("mcpServers");
            if (servers != value.end() && servers->is_object()) {
                for (auto it = servers->begin(); it != servers->end(); ++it) {
                    loaded.sources[it.key()].push_back(ConfigSource{kSources[i].label, path, kSources[i].project});
                }
            }
        }
        deep_merge(merged, value);
    }
    try {
        loaded.config = read_config(merged);
    } catch (const rj::ReadError& e) {
        // The entry may hold a token or a header value in the wrong place.
        throw Error("invalid merged MCP config", without_string_values(e));
    } catch (const Error& e) {
        throw Error("invalid merged MCP config", e);
    }
    for (const auto& [name, entry] : loaded.config.servers) entry.validate(name);
    loaded.paths = std::move(paths);
    return loaded;
}

}  // namespace ralo_mcp::config
