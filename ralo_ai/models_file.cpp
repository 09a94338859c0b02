/*
 * Turns the text of a models file into provider entries with their model entries, and merges one
 * such pair into a full model record. Parsing keeps what the file left out as absent instead of
 * filling in defaults, because the merge has to tell a missing member from one that was given.
 * parse_catalog_file runs the field tables and rewords reader errors so that a quoted string value
 * does not appear in them. build_model then decides, member by member, between the model entry,
 * the provider entry and the defaults of the record.
 */
#include "ralo_ai/models_file.hpp"

#include "ralo_ai/model_read.hpp"
#include "ralo_runtime/error.hpp"
#include "ralo_runtime/json/read.hpp"

#include <algorithm>
#include <iterator>

namespace ralo_runtime::json {

using ralo_ai::registry::CatalogModel;
using ralo_ai::registry::CatalogProvider;

namespace models_file {
namespace {

// A model whose api has no adapter fails every call; the file is refused
// when it is read instead, with the ids that would work. The value itself
// is not quoted (a key written in the wrong member would be shown).
std::string read_api(const Node& v) {
    std::string api = v.as_string();
    // Compared byte for byte, so a different case or a stray space is refused too.
    if (std::find(std::begin(ralo_ai::model::kApis), std::end(ralo_ai::model::kApis), api) ==
        std::end(ralo_ai::model::kApis)) {
        // The expected names come from the same list as the test, so an api added to kApis is
        // accepted and listed without a change here.
        v.fail("unknown api, expected " + expected_names(ralo_ai::model::kApis));
    }
    return api;
}

}  // namespace
}  // namespace models_file

// Has to stand before the provider's specialization, whose `models` list reads its elements
// through this one; a specialization must be declared before its first use.
template <>
struct Decode<CatalogModel> {
    static CatalogModel read(const Node& n) {
        using ralo_ai::model::read_map;
        // Only the id is required. The api check runs just when the entry names an api; otherwise
        // build_model takes the provider's, which has passed the same check.
        static const Field<CatalogModel> kFields[] = {
            {"id", Required, bind<&CatalogModel::id>},
            {"name", Optional, bind<&CatalogModel::name>},
            {"api", Optional, [](CatalogModel& m, const Node& v) { m.api = models_file::read_api(v); }},
            {"baseUrl", Optional, bind<&CatalogModel::base_url>},
            {"reasoning", Optional, bind<&CatalogModel::reasoning>},
            {"input", Optional, bind<&CatalogModel::input>},
            {"contextWindow", Optional, bind<&CatalogModel::context_window>},
            {"maxTokens", Optional, bind<&CatalogModel::max_tokens>},
            {"cost", Optional, bind<&CatalogModel::cost>},
            {"promptCache", Optional, bind<&CatalogModel::prompt_cache>},
            {"compat", Optional, bind<&CatalogModel::compat>},
            {"thinkingLevelMap", Defaulted,
             [](CatalogModel& m, const Node& v) {
                 // Null is kept as an entry that withholds the level, which is not the same as
                 // leaving the level out.
                 m.thinking_level_map = read_map<std::optional<std::string>>(v);
             }},
            {"samplingParams", Defaulted,
             [](CatalogModel& m, const Node& v) { m.sampling_params = read_map<Value>(v); }},
            {"headers", Defaulted, [](CatalogModel& m, const Node& v) { m.headers = read_map<std::string>(v); }},
        };
        CatalogModel model;
        read_fields(n, model, kFields, "struct CatalogModel");
        return model;
    }
};

template <>
struct Decode<CatalogProvider> {
    // The base URL and api are required even if every model brings its own, as they are the
    // fallbacks build_model relies on. A provider without models is accepted and has an empty
    // list.
    static CatalogProvider read(const Node& n) {
        using ralo_ai::model::read_map;
        static const Field<CatalogProvider> kFields[] = {
            {"baseUrl", Required, bind<&CatalogProvider::base_url>},
            {"api", Required, [](CatalogProvider& p, const Node& v) { p.api = models_file::read_api(v); }},
            {"name", Optional, bind<&CatalogProvider::name>},
            {"apiKey", Optional, bind<&CatalogProvider::api_key>},
            {"authProvider", Optional, bind<&CatalogProvider::auth_provider>},
            {"compat", Optional, bind<&CatalogProvider::compat>},
            {"headers", Defaulted,
             [](CatalogProvider& p, const Node& v) { p.headers = read_map<std::string>(v); }},
            {"models", Defaulted, bind<&CatalogProvider::models>},
        };
        CatalogProvider provider;
        read_fields(n, provider, kFields, "struct CatalogProvider");
        return provider;
    }
};

}  // namespace ralo_runtime::json

namespace ralo_ai::registry {
namespace {

namespace json = ralo_runtime::json;
using ralo_runtime::Error;

// The reader describes a string value by quoting it; a models file may hold
// keys, so the warning names only the kind of value.
std::string without_string_values(const std::string& message) {
    // For example, `invalid type: string "abc", expected a map` becomes `invalid type: string,
    // expected a map`. A message that does not begin with one of the two descriptions is returned
    // unchanged.
    static constexpr std::string_view kMarker = "string \"";
    std::string out;
    std::size_t at = 0;
    for (;;) {
        const auto found = message.find(kMarker, at);
        if (found == std::string::npos) break;
        // Only the descriptions "invalid type: string ..." and
        // "invalid value: string ...".
        const bool described = message.compare(0, 14, "invalid type: ") == 0 ||
                               message.compare(0, 15, "invalid value: ") == 0;
        if (!described) break;
        // Skip the quoted literal, honouring backslash escapes.
        std::size_t end = found + kMarker.size();
        while (end < message.size() && message[end] != '"') end += message[end] == '\\' ? 2 : 1;
        // Copies the text before the marker; the kind word is then put back without its quoted
        // value.
        out.append(message, at, found - at);
        out += "string";
        // The bound matters when the literal has no closing quote: `end` can then lie past the
        // message, and append would throw for a start beyond its size.
        at = std::min(end + 1, message.size());
        break;  // one description per message
    }
    out.append(message, at, std::string::npos);
    return out;
}

}  // namespace

CatalogFile parse_catalog_file(std::string_view text) {
    try {
        return json::read_text(text, [](const json::Node& root) {
            static const json::Field<CatalogFile> kFields[] = {
                {"providers", json::Required,
                 [](CatalogFile& f, const json::Node& v) {
                     // A failure in any one provider or model fails the whole file; no partial
                     // catalog is returned.
                     f.providers = model::read_map<CatalogProvider>(v);
                 }},
            };
            CatalogFile file;
            json::read_fields(root, file, kFields, "struct CatalogFile");
            return file;
        });
    } catch (const Error& e) {
        // The inner error is built anew from the reworded message. Nesting the caught error itself
        // would carry the quoted value along.
        throw Error("parse model catalog", Error(without_string_values(e.message())));
    }
}

// Copies from both entries and changes neither. The provider's api_key and auth_provider are not
// carried into the model, so a caller that needs them must keep the provider entry.
model::Model build_model(const std::string& provider_id, const CatalogProvider& provider, const CatalogModel& entry) {
    model::Model m;
    m.id = entry.id;
    // Falls back to the provider's name, then to an empty string; a name given as empty counts as
    // given.
    m.name = entry.name ? *entry.name : provider.name.value_or("");
    m.api = entry.api ? *entry.api : provider.api;
    m.provider = provider_id;
    m.base_url = entry.base_url ? *entry.base_url : provider.base_url;
    m.reasoning = entry.reasoning.value_or(false);
    // From here on an absent member leaves the default that Model starts with. A given value is
    // taken as it is: a contextWindow of 0 gives 0, not 128000.
    if (entry.input) m.input = *entry.input;
    if (entry.cost) m.cost = *entry.cost;
    m.prompt_cache = entry.prompt_cache;
    if (entry.context_window) m.context_window = *entry.context_window;
    if (entry.max_tokens) m.max_tokens = *entry.max_tokens;
    // With both present, the model entry wins member by member. If the provider sets
    // maxTokensField and supportsTemperature and the entry only supportsTemperature, the result
    // has the provider's first and the entry's second.
    if (provider.compat && entry.compat) {
        m.compat = *provider.compat;
        m.compat->overlay(*entry.compat);
    } else if (entry.compat) {
        m.compat = entry.compat;
    } else {
        // Also covers the case where neither is given: the result is then absent, not an empty
        // record.
        m.compat = provider.compat;
    }
    m.thinking_level_map = entry.thinking_level_map;
    m.headers = provider.headers;
    // The provider's headers are laid down first so that the entry's can replace those of the same
    // name; the rest are sent along from both. Reversing the order would let the provider override
    // the model.
    for (const auto& [name, value] : entry.headers) m.headers.insert_or_assign(name, value);
    m.sampling_params = entry.sampling_params;
    return m;
}

}  // namespace ralo_ai::registry
