// The strict JSON reader: any input either fails with a ReadError or gives a
// value that the writers write and the reader reads back equal; typed reads
// of the parsed text (which locate their errors in the text) never fail
// otherwise. The pull reader, skipping the text whole, fails exactly where
// the parser fails, with the same error.

#include "ralo_runtime/json/json.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace json = ralo_runtime::json;

namespace {

struct Probe {
    std::string name;
    std::uint64_t count = 0;
    std::optional<bool> flag;
    std::vector<std::int64_t> list;
    json::Value details;
};

const json::Field<Probe> kProbeFields[] = {
    {"name", json::Required, json::bind<&Probe::name>},
    {"count", json::Defaulted, json::bind<&Probe::count>},
    {"flag", json::Optional, json::bind<&Probe::flag>},
    {"list", json::Defaulted, json::bind<&Probe::list>},
    {"details", json::Defaulted, json::bind<&Probe::details>},
};

// Reads every object in the value as a Probe, so errors are raised (and
// located) at every depth.
void read_everywhere(const json::Node& n) {
    try {
        Probe p;
        json::read_fields(n, p, kProbeFields, "struct Probe");
    } catch (const json::ReadError& e) {
        if (n.has_position() && !e.position()) std::abort();
    }
    if (n.is_array()) n.for_each_element([](std::size_t, const json::Node& e) { read_everywhere(e); });
    if (n.is_object()) {
        n.for_each_member([](std::size_t, std::string_view, const json::Node& v) { read_everywhere(v); });
    }
}

// The error of skipping the whole text with the pull reader, if any.
std::optional<std::string> pull_error(std::string_view text) {
    try {
        json::PullReader r(text);
        r.skip();
        r.finish();
    } catch (const json::ReadError& e) {
        return std::string(e.what());
    }
    return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::optional<std::string> pulled = pull_error(text);
    std::optional<json::Document> doc;
    try {
        doc.emplace(json::parse_document(text));
    } catch (const json::ReadError& e) {
        if (!e.position()) std::abort();  // parse errors always have a place
        if (pulled != std::string(e.what())) std::abort();
        return 0;
    }
    if (pulled) std::abort();
    read_everywhere(doc->root());
    const json::Value value = std::move(*doc).take();
    for (const std::string& written : {json::to_compact(value), json::to_pretty(value)}) {
        if (!json::equal(json::parse(written), value)) std::abort();
    }
    if (!json::equal(json::deep_copy(value), value)) std::abort();
    return 0;
}
