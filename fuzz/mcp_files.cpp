// The MCP client's file readers on any bytes: the configuration (comments
// removed, parsed, read into server entries and checked), the capability
// cache and the OAuth credential file. Whatever the cache and credential
// readers accept writes and reads back the same.

#include "ralo_mcp/cache.hpp"
#include "ralo_mcp/config.hpp"
#include "ralo_mcp/credential_store.hpp"

#include "ralo_runtime/json/json.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>

namespace {

namespace rj = ralo_runtime::json;

void fuzz_config(const std::string& text) {
    try {
        const std::string stripped = ralo_mcp::config::strip_comments(text);
        if (stripped.size() > text.size()) std::abort();
        const auto config = ralo_mcp::config::read_config(rj::parse_document(stripped).take());
        for (const auto& [name, entry] : config.servers) {
            try {
                entry.validate(name);
            } catch (const std::exception&) {
            }
            (void)ralo_mcp::manager::fingerprint(entry);
        }
    } catch (const std::exception&) {
    }
}

template <class Read, class Write>
void round_trip(const std::string& text, Read read, Write write) {
    rj::Value first;
    try {
        first = write(read(text));
    } catch (const std::exception&) {
        return;
    }
    const rj::Value again = write(read(rj::to_pretty(first)));
    if (!rj::equal(first, again)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    fuzz_config(text);
    round_trip(
        text, [](const std::string& t) { return ralo_mcp::manager::read_cache_text(t); },
        [](const ralo_mcp::manager::CacheFile& c) { return ralo_mcp::manager::to_json(c); });
    round_trip(
        text, [](const std::string& t) { return ralo_mcp::oauth::read_credential_text(t); },
        [](const ralo_mcp::oauth::CredentialFile& f) { return ralo_mcp::oauth::to_json(f); });
    return 0;
}
