#pragma once

// The MCP configuration: up to six JSON files (four under the home
// directory, two in the working directory) with comments removed, merged key
// by key with later files winning, read into named server entries and
// validated.

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ralo_mcp/entry.hpp"
#include "ralo_runtime/fd.hpp"
#include "ralo_runtime/json/value.hpp"

namespace ralo_mcp::config {

struct ConfigPaths {
    // In reading order: shared global, agents global, agents nested global,
    // RALO global, project .mcp.json, project RALO MCP.
    std::filesystem::path files[6];

    static ConfigPaths for_home(const std::filesystem::path& home, const std::filesystem::path& cwd);
    // The home directory from HOME, else the account entry; throws
    // "no home directory".
    static ConfigPaths discover(const std::filesystem::path& cwd);
};

struct ConfigSource {
    std::string label;
    std::filesystem::path path;
    bool project = false;
};

struct McpConfig {
    std::map<std::string, ServerEntry> servers;
    std::map<std::string, ralo_runtime::json::Value> other;
};

struct LoadedConfig {
    McpConfig config;
    std::map<std::string, std::vector<ConfigSource>> sources;
    ConfigPaths paths;
};

// Reads, merges, reads into entries and validates. The two project files
// are read only with `include_project`. Errors: "read {path}" over the OS
// error, "parse MCP config {path}" over the parser's message,
// "invalid merged MCP config" over the reader's, or a validation message.
LoadedConfig load_with_paths(ConfigPaths paths, bool include_project);

// Opens a project file, given as its path relative to the working directory
// (".mcp.json", ".ralo/mcp.json"), from what the session build looked at:
// none when there is nothing to read, else a descriptor read from its
// start. Throws the error opening it gave.
using OpenProjectFile = std::function<std::optional<ralo_runtime::Fd>(const std::filesystem::path& relative)>;

// As above, the two project files read through `open_project` instead of
// their paths, so the files read are those the trust decision saw.
LoadedConfig load_with_paths(ConfigPaths paths, bool include_project, const OpenProjectFile& open_project);

// Merges `overlay` into `base`: objects key by key (recursively), anything
// else replaces the base whole.
void deep_merge(ralo_runtime::json::Value& base, const ralo_runtime::json::Value& overlay);

// `text` without "//" line comments and "/* */" block comments outside
// strings; line feeds of comments are kept so positions stay.
std::string strip_comments(std::string_view text);

// Reads the merged value into an `McpConfig` (no validation); throws the
// reader's error.
McpConfig read_config(const ralo_runtime::json::Value& merged);

}  // namespace ralo_mcp::config
