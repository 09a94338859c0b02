#pragma once

// The capability cache: what each configured MCP server last offered (its
// tools, resources and prompts), kept in `~/.ralo/agent/mcp-cache.json`
// between sessions. Each server's entry carries the fingerprint of the
// server's configuration entry and is dropped at load when that changed.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ralo_mcp/entry.hpp"
#include "ralo_runtime/json/node.hpp"
#include "ralo_runtime/json/value.hpp"

namespace ralo_mcp::manager {

struct CachedTool {
    std::string server;
    std::string name;
    std::optional<std::string> title;
    std::optional<std::string> description;
    ralo_runtime::json::Value input_schema;
};

struct CachedPrompt {
    std::string server;
    std::string name;
    std::optional<std::string> title;
    std::optional<std::string> description;
    ralo_runtime::json::Value arguments;
};

struct CachedResource {
    std::string server;
    std::string uri;
    std::string name;
    std::optional<std::string> description;
    std::optional<std::string> mime_type;
};

struct ServerCache {
    std::string fingerprint;
    std::vector<CachedTool> tools;
    std::vector<CachedResource> resources;
    std::vector<CachedPrompt> prompts;
};

struct CacheFile {
    std::uint32_t version = 0;
    std::map<std::string, ServerCache> servers;
};

// JSON forms: every key in table order, absent optional strings as null.
ralo_runtime::json::Value to_json(const CachedTool& tool);
ralo_runtime::json::Value to_json(const CachedPrompt& prompt);
ralo_runtime::json::Value to_json(const CachedResource& resource);
ralo_runtime::json::Value to_json(const ServerCache& entry);
ralo_runtime::json::Value to_json(const CacheFile& cache);

// Reads the file's text strictly (records as objects or as arrays of their
// values); throws the reader's error.
CacheFile read_cache_text(std::string_view text);

// SHA-256, as 64 lower-case hex digits, of the entry's canonical compact JSON
// (every key, in a fixed order, absent values as null).
std::string fingerprint(const config::ServerEntry& entry);
// The canonical text the fingerprint is taken over.
std::string fingerprint_text(const config::ServerEntry& entry);

// The cache at `path` as far as it still fits the configured servers: an
// empty cache when the file is missing, unreadable, malformed or of another
// version; entries of servers not configured, or whose fingerprint differs,
// are dropped. Never fails.
CacheFile load_cache(const std::filesystem::path& path, const std::map<std::string, config::ServerEntry>& servers);

// Writes the whole cache (pretty-printed, one trailing newline) atomically,
// mode 0600, creating missing directories. Throws on failure; the old file
// is then unchanged.
void save_cache(const std::filesystem::path& path, const CacheFile& cache);

}  // namespace ralo_mcp::manager
