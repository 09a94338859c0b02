/*
 * Builds model records from constant tables compiled into the program. A model row holds numbers
 * directly and refers to everything else by position: texts as slices of one string block, lists
 * as runs of rows in side tables, compatibility settings by index. model_of follows these
 * references and copies the result into a model, and builtin_models does so for one catalog's run
 * of rows. The row types must stand before the included tables that use them, and their field
 * order must match the generated initialisers.
 */
#include "ralo_ai/catalog_tables.hpp"

#include <array>
#include <atomic>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>

#include "ralo_runtime/json/parse.hpp"

namespace ralo_ai::catalog {
// A named namespace: a unity build merges this file with others of the
// library, whose anonymous namespaces must not meet these names.
namespace tables {

// Row layouts of the generated tables. A text is an offset and a length in
// STRINGS; a tri-state flag is -1 (absent), 0 or 1.
struct Str {
    std::uint32_t offset;
    std::uint32_t size;
};
// A run of rows in a side table; which table is meant depends on the field that holds it, and a
// count of 0 is an empty list.
struct Span {
    std::uint32_t first;
    std::uint32_t count;
};
struct TierRow {
    std::uint64_t input_tokens_above;
    double input, output, cache_read, cache_write;
};
// `present` keeps an absent text apart from one that is present but empty.
struct OptText {
    bool present;
    Str text;
};
struct OptInt {
    bool present;
    std::int64_t value;
};
struct CompatRow {
    std::int8_t flags[11];  // in the order of kCompatFlags
    OptText texts[3];       // thinking format, max-tokens field, affinity format
    OptInt vllm_priority;
};
// With `present` false the key still enters the map, with no value, which differs from a level
// that has no row.
struct LevelRow {
    Str key;
    bool present;
    Str value;
};
struct PairRow {
    Str key;
    Str value;  // for sampling parameters: the value's JSON text
};
// Three cases are kept apart: no cache record, a record without a given retention, and a record
// with one, which may be 0.
struct PromptCacheRow {
    bool present;
    bool has_short;
    std::uint64_t short_retention;
    bool has_long;
    std::uint64_t long_retention;
};
struct ModelRow {
    Str id, name, api, provider, base_url;
    bool reasoning;
    Span input;
    double cost[4];  // input, output, cache read, cache write
    Span tiers;
    PromptCacheRow prompt_cache;
    std::uint64_t context_window;
    std::uint64_t max_tokens;
    std::int32_t compat;  // index into COMPATS, -1 for none
    Span levels;
    Span headers;
    Span sampling;
};

#include "builtin_models.inc"

// Points into the string block without copying, so the view stays valid for the whole run of the
// program. The length sets its end; no terminator is implied.
std::string_view view(Str s) { return {STRINGS + s.offset, s.size}; }
std::string str(Str s) { return std::string(view(s)); }

using Flag = std::optional<bool> model::OpenAICompat::*;
// Position i here names the member that flags[i] sets. Reordering one side without the other would
// still compile and put values in the wrong members.
constexpr std::array<Flag, 11> kCompatFlags{
    &model::OpenAICompat::supports_developer_role,
    &model::OpenAICompat::supports_reasoning_effort,
    &model::OpenAICompat::supports_usage_in_streaming,
    &model::OpenAICompat::supports_finish_reason,
    &model::OpenAICompat::requires_reasoning_content_on_assistant_messages,
    &model::OpenAICompat::supports_max_output_tokens,
    &model::OpenAICompat::force_adaptive_thinking,
    &model::OpenAICompat::supports_temperature,
    &model::OpenAICompat::supports_mid_convo_effort,
    &model::OpenAICompat::allow_empty_signature,
    &model::OpenAICompat::send_session_affinity_headers,
};
using Text = std::optional<std::string> model::OpenAICompat::*;
// Paired by position with CompatRow::texts, under the same rule as the flags.
constexpr std::array<Text, 3> kCompatTexts{
    &model::OpenAICompat::thinking_format,
    &model::OpenAICompat::max_tokens_field,
    &model::OpenAICompat::session_affinity_format,
};

model::OpenAICompat compat_of(const CompatRow& row) {
    model::OpenAICompat compat;
    for (std::size_t i = 0; i < kCompatFlags.size(); ++i) {
        // Flags starting 1, -1, 0 set supports_developer_role to true, leave
        // supports_reasoning_effort unset and set supports_usage_in_streaming to false.
        if (row.flags[i] >= 0) compat.*kCompatFlags[i] = row.flags[i] == 1;
    }
    for (std::size_t i = 0; i < kCompatTexts.size(); ++i) {
        if (row.texts[i].present) compat.*kCompatTexts[i] = str(row.texts[i].text);
    }
    if (row.vllm_priority.present) compat.vllm_priority = row.vllm_priority.value;
    return compat;
}

// The table's size is deduced from the array. The run {3, 2} gives rows 3 and 4; first + count
// must not exceed N, as subspan does not have to check it.
template <class Row, std::size_t N>
std::span<const Row> rows_of(const Row (&table)[N], Span span) {
    return std::span<const Row>(table, N).subspan(span.first, span.count);
}

model::Model model_of(const ModelRow& row) {
    model::Model m;
    m.id = view(row.id);
    m.name = view(row.name);
    m.api = view(row.api);
    m.provider = view(row.provider);
    m.base_url = view(row.base_url);
    m.reasoning = row.reasoning;
    // Drops whatever a default model lists, so that only the row's inputs remain.
    m.input.clear();
    for (const Str input : rows_of(INPUTS, row.input)) m.input.push_back(str(input));
    m.cost.input = row.cost[0];
    m.cost.output = row.cost[1];
    m.cost.cache_read = row.cost[2];
    m.cost.cache_write = row.cost[3];
    for (const auto& t : rows_of(TIERS, row.tiers)) {
        m.cost.tiers.push_back({t.input_tokens_above, t.input, t.output, t.cache_read, t.cache_write});
    }
    if (row.prompt_cache.present) {
        model::PromptCache cache;
        if (row.prompt_cache.has_short) cache.short_retention = row.prompt_cache.short_retention;
        if (row.prompt_cache.has_long) cache.long_retention = row.prompt_cache.long_retention;
        m.prompt_cache = cache;
    }
    m.context_window = row.context_window;
    m.max_tokens = row.max_tokens;
    if (row.compat >= 0) m.compat = compat_of(COMPATS[row.compat]);
    for (const auto& l : rows_of(LEVELS, row.levels)) {
        // The end hint makes each insertion cheap when rows come in ascending key order. Another
        // order still gives a correct map, only more slowly, and a repeated key keeps its first
        // value.
        m.thinking_level_map.emplace_hint(m.thinking_level_map.end(), str(l.key),
                                          l.present ? std::optional<std::string>(str(l.value)) : std::nullopt);
    }
    for (const auto& h : rows_of(HEADERS, row.headers)) {
        m.headers.emplace_hint(m.headers.end(), str(h.key), str(h.value));
    }
    for (const auto& s : rows_of(SAMPLING, row.sampling)) {
        // Sampling values can be of any JSON type, so they are stored as text and parsed here, the
        // one place where building a model parses JSON.
        m.sampling_params.emplace_hint(m.sampling_params.end(), str(s.key), ralo_runtime::json::parse(view(s.value)));
    }
    return m;
}

}  // namespace tables

std::span<const CatalogRows> builtin_catalog_rows() { return tables::CATALOG_ROWS; }

namespace tables {
// A function-local static is initialised once even with concurrent first calls, and the atomic
// lets several threads count at the same time.
std::atomic<std::size_t>& built_catalogs() noexcept {
    static std::atomic<std::size_t> count{0};
    return count;
}
}  // namespace tables

std::size_t builtin_models_calls() noexcept { return tables::built_catalogs().load(); }

std::vector<model::Model> builtin_models(const CatalogRows& rows) {
    // Counted before the work, so a build that throws part way is included.
    tables::built_catalogs().fetch_add(1);
    std::vector<model::Model> out;
    out.reserve(rows.count);
    for (const auto& row : std::span<const tables::ModelRow>(tables::MODELS).subspan(rows.first, rows.count)) {
        out.push_back(tables::model_of(row));
    }
    return out;
}

// `i` counts from the catalog's first row and must be below rows.count. This is not checked: a
// larger value reaches into the rows that follow.
std::string_view builtin_base_url(const CatalogRows& rows, std::size_t i) {
    return tables::view(tables::MODELS[rows.first + i].base_url);
}

}  // namespace ralo_ai::catalog
