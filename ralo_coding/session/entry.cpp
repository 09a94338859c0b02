/*
 * Turns session file records into JSON lines and strictly reads them back. Writing goes from the
 * record to a JSON value (own keys first, extra keys last) and then to compact text. Reading first
 * settles the entry's kind from its "type", then lets that kind's field table take its keys; what
 * the table leaves goes to the base record or to the extra keys. The kind's index ties it all
 * together: the type names, the error names, the switch that reads a body and the variant must
 * keep one order.
 */
#include "ralo_coding/session/entry.hpp"

#include "ralo_runtime/json/parse.hpp"
#include "ralo_runtime/json/read.hpp"
#include "ralo_runtime/json/write.hpp"

namespace rj = ralo_runtime::json;

namespace ralo_coding::session::entry {
namespace {

using rj::Field;
using rj::Node;

// The position of a name is the index of its alternative in `SessionEntry::Kind`: `type()` looks a
// name up by that index, and the reader turns a name back into it. A new kind must take the same
// place here, in `kStructNames`, in the switch of `read_body` and in the variant.
constexpr std::array<std::string_view, 10> kTypes = {
    "message", "model_change", "thinking_level_change", "usage", "compaction",
    "branch_summary", "custom", "custom_message", "label", "session_info",
};

// Indexed like `kTypes`; these names only go into error texts.
constexpr std::array<std::string_view, 10> kStructNames = {
    "struct variant SessionEntry::Message",
    "struct variant SessionEntry::ModelChange",
    "struct variant SessionEntry::ThinkingLevelChange",
    "struct variant SessionEntry::Usage",
    "struct variant SessionEntry::Compaction",
    "struct variant SessionEntry::BranchSummary",
    "struct variant SessionEntry::Custom",
    "struct variant SessionEntry::CustomMessage",
    "struct variant SessionEntry::Label",
    "struct variant SessionEntry::SessionInfo",
};

// ---------------------------------------------------------------- writing

void put_kind(Json& j, const MessageEntry& e) { j["message"] = e.message.to_json(); }

// Each `put_kind` writes the keys that the kind's field table below reads. A key changed on one
// side only would make written lines unreadable, or turn the value into an extra key.
void put_kind(Json& j, const ModelChangeEntry& e) {
    j["provider"] = e.provider;
    j["modelId"] = e.model_id;
}

void put_kind(Json& j, const ThinkingLevelChangeEntry& e) { j["thinkingLevel"] = e.thinking_level.to_json(); }

// The kind's own "kind" key is plain data and has nothing to do with the entry's "type".
void put_kind(Json& j, const UsageEntry& e) {
    j["kind"] = e.kind;
    j["provider"] = e.provider;
    j["model"] = e.model;
    j["usage"] = e.usage.to_json();
    if (e.note) j["note"] = *e.note;
}

void put_kind(Json& j, const CompactionEntry& e) {
    j["summary"] = e.summary;
    j["tokensBefore"] = e.tokens_before;
    if (e.first_kept_entry_id) j["firstKeptEntryId"] = *e.first_kept_entry_id;
    // Tests presence, not content: a tail that is present but empty is written as [], an absent
    // one leaves the key out.
    if (e.retained_tail) j["retainedTail"] = ralo_agent::message::to_json(*e.retained_tail);
    if (e.usage) j["usage"] = e.usage->to_json();
    if (e.details) j["details"] = *e.details;
}

void put_kind(Json& j, const BranchSummaryEntry& e) {
    j["fromId"] = e.from_id;
    j["summary"] = e.summary;
    if (e.usage) j["usage"] = e.usage->to_json();
    if (e.details) j["details"] = *e.details;
}

void put_kind(Json& j, const CustomEntry& e) {
    j["customType"] = e.custom_type;
    // A `data` that holds JSON null is still present, so it is written as null rather than left
    // out.
    if (e.data) j["data"] = *e.data;
}

void put_kind(Json& j, const CustomMessageEntry& e) {
    j["customType"] = e.custom_type;
    j["content"] = e.content.to_json();
    // Written even when false, since the reader requires the key.
    j["display"] = e.display;
    if (e.details) j["details"] = *e.details;
}

void put_kind(Json& j, const LabelEntry& e) {
    j["targetId"] = e.target_id;
    // Without a label only "targetId" is written, which is how an entry says that its target has
    // none.
    if (e.label) j["label"] = *e.label;
}

void put_kind(Json& j, const SessionInfoEntry& e) {
    if (e.name) j["name"] = *e.name;
}

// Extra keys go after the record's own. The reader never keeps a defined
// key as an extra one; should a caller put one there, the record's own
// value stands, so the line always reads back as the same kind.
void put_extra(Json& j, const Json& extra) {
    // An entry without extra keys usually holds null here, which has no items to go through.
    if (!extra.is_object()) return;
    for (const auto& [k, v] : extra.items()) {
        if (!j.contains(k)) j[k] = v;
    }
}

// ---------------------------------------------------------------- reading

// A stand-in record for kinds whose value has no empty state.
struct MessageRead {
    // Filled by the one required field of `kMessageFields`, so it holds a message once the fields
    // have been read without an error.
    std::optional<AgentMessage> message;
};

const Field<MessageRead> kMessageFields[] = {
    {"message", rj::Required, [](MessageRead& r, const Node& v) { r.message = rj::read<AgentMessage>(v); }},
};
const Field<ModelChangeEntry> kModelChangeFields[] = {
    {"provider", rj::Required, rj::bind<&ModelChangeEntry::provider>},
    {"modelId", rj::Required, rj::bind<&ModelChangeEntry::model_id>},
};
const Field<ThinkingLevelChangeEntry> kThinkingFields[] = {
    {"thinkingLevel", rj::Required, rj::bind<&ThinkingLevelChangeEntry::thinking_level>},
};
const Field<UsageEntry> kUsageFields[] = {
    {"kind", rj::Required, rj::bind<&UsageEntry::kind>},
    {"provider", rj::Required, rj::bind<&UsageEntry::provider>},
    {"model", rj::Required, rj::bind<&UsageEntry::model>},
    {"usage", rj::Required, rj::bind<&UsageEntry::usage>},
    {"note", rj::Optional, rj::bind<&UsageEntry::note>},
};
const Field<CompactionEntry> kCompactionFields[] = {
    {"summary", rj::Required, rj::bind<&CompactionEntry::summary>},
    {"tokensBefore", rj::Required, rj::bind<&CompactionEntry::tokens_before>},
    {"firstKeptEntryId", rj::Optional, rj::bind<&CompactionEntry::first_kept_entry_id>},
    {"retainedTail", rj::Optional, rj::bind<&CompactionEntry::retained_tail>},
    {"usage", rj::Optional, rj::bind<&CompactionEntry::usage>},
    {"details", rj::Optional, rj::bind<&CompactionEntry::details>},
};
const Field<BranchSummaryEntry> kBranchSummaryFields[] = {
    {"fromId", rj::Required, rj::bind<&BranchSummaryEntry::from_id>},
    {"summary", rj::Required, rj::bind<&BranchSummaryEntry::summary>},
    {"usage", rj::Optional, rj::bind<&BranchSummaryEntry::usage>},
    {"details", rj::Optional, rj::bind<&BranchSummaryEntry::details>},
};
const Field<CustomEntry> kCustomFields[] = {
    {"customType", rj::Required, rj::bind<&CustomEntry::custom_type>},
    {"data", rj::Optional, rj::bind<&CustomEntry::data>},
};
const Field<CustomMessageEntry> kCustomMessageFields[] = {
    {"customType", rj::Required, rj::bind<&CustomMessageEntry::custom_type>},
    {"content", rj::Required, rj::bind<&CustomMessageEntry::content>},
    {"display", rj::Required, rj::bind<&CustomMessageEntry::display>},
    {"details", rj::Optional, rj::bind<&CustomMessageEntry::details>},
};
const Field<LabelEntry> kLabelFields[] = {
    {"targetId", rj::Required, rj::bind<&LabelEntry::target_id>},
    {"label", rj::Optional, rj::bind<&LabelEntry::label>},
};
const Field<SessionInfoEntry> kSessionInfoFields[] = {
    {"name", rj::Optional, rj::bind<&SessionInfoEntry::name>},
};

// Reads the kind's own keys from the body and returns their table; the
// keys it leaves are the base keys and the extra keys.
template <class R, std::size_t N>
std::span<const Field<R>> read_kind(const Node& body, R& record, const Field<R> (&fields)[N], std::size_t kind) {
    // Must run before `read_base_and_extra`, which takes the returned table to know which keys are
    // already used up.
    rj::read_fields(body, record, fields, kStructNames[kind]);
    return std::span<const Field<R>>(fields, N);
}

template <class R>
bool is_kind_key(std::span<const Field<R>> fields, std::string_view key) {
    // A plain search is enough, as the longest table has six fields.
    for (const auto& f : fields) {
        if (f.key == key) return true;
    }
    return false;
}

// Takes "id", "parentId" and "timestamp" from the keys the kind left, in
// line order; everything else left becomes an extra key.
template <class R>
void read_base_and_extra(const Node& body, std::span<const Field<R>> kind_fields, SessionEntry& out) {
    // Flags rather than a look at the values, because an empty string is a value too: a second
    // "id" after an empty one is still a duplicate.
    bool has_id = false, has_parent = false, has_time = false;
    body.for_each_member([&](std::size_t index, std::string_view key, const Node& value) {
        // The "type" was judged before the body is read, and the kind's keys are in its record
        // already; without this return they would all be kept again as extra keys.
        if (key == "type" || is_kind_key(kind_fields, key)) return;
        if (key == "id") {
            if (has_id) body.fail_duplicate(index);
            has_id = true;
            out.base.id = value.as_string();
        } else if (key == "parentId") {
            if (has_parent) body.fail_duplicate(index);
            has_parent = true;
            // Null gives no parent, which marks a root.
            out.base.parent_id = rj::read<std::optional<std::string>>(value);
        } else if (key == "timestamp") {
            if (has_time) body.fail_duplicate(index);
            has_time = true;
            out.base.timestamp = value.as_string();
        } else {
            // The extra value starts as null and becomes an object with the first key stored. A
            // repeated extra key is no error: the later value replaces the earlier one.
            out.extra[std::string(key)] = value.any();
        }
    });
    // Checked in this order, so a line lacking both is reported for its "id". A missing "parentId"
    // is accepted and leaves the entry a root; writing it again then gives "parentId" as null.
    if (!has_id) body.fail_missing("id");
    if (!has_time) body.fail_missing("timestamp");
}

// Reads every kind whose record can start out empty; a message cannot and has its own case in
// `read_body`.
template <class R, std::size_t N>
SessionEntry read_simple(const Node& body, const Field<R> (&fields)[N], std::size_t kind) {
    R record{};
    const auto keys = read_kind(body, record, fields, kind);
    // The record is moved away here, but `keys` stays valid because it points at the static field
    // table, not into the record.
    SessionEntry out{EntryBase{}, std::move(record), Json()};
    read_base_and_extra(body, keys, out);
    return out;
}

// `kind` is an index into `kTypes`, 0 to 9; the default case stands for 9, the session info.
SessionEntry read_body(const Node& body, std::size_t kind) {
    switch (kind) {
        case 0: {
            MessageRead r;
            const auto keys = read_kind(body, r, kMessageFields, kind);
            // The message was a required key, so the optional is filled by now.
            SessionEntry out{EntryBase{}, MessageEntry{std::move(*r.message)}, Json()};
            read_base_and_extra(body, keys, out);
            return out;
        }
        case 1: return read_simple(body, kModelChangeFields, kind);
        case 2: return read_simple(body, kThinkingFields, kind);
        case 3: return read_simple(body, kUsageFields, kind);
        case 4: return read_simple(body, kCompactionFields, kind);
        case 5: return read_simple(body, kBranchSummaryFields, kind);
        case 6: return read_simple(body, kCustomFields, kind);
        case 7: return read_simple(body, kCustomMessageFields, kind);
        case 8: return read_simple(body, kLabelFields, kind);
        default: return read_simple(body, kSessionInfoFields, kind);
    }
}

// Serves twice in `parse_line`: to read the header's own keys and to tell them from the extra
// ones.
const Field<SessionHeader> kHeaderFields[] = {
    {"type", rj::Required, rj::bind<&SessionHeader::type>},
    {"version", rj::Required, rj::bind<&SessionHeader::version>},
    {"id", rj::Required, rj::bind<&SessionHeader::id>},
    {"timestamp", rj::Required, rj::bind<&SessionHeader::timestamp>},
    {"cwd", rj::Required, rj::bind<&SessionHeader::cwd>},
    {"parentSession", rj::Optional, rj::bind<&SessionHeader::parent_session>},
};

}  // namespace

// ---------------------------------------------------------------- header

Json SessionHeader::to_json() const {
    Json j = Json::object();
    j["type"] = type;
    j["version"] = version;
    j["id"] = id;
    j["timestamp"] = timestamp;
    j["cwd"] = cwd;
    if (parent_session) j["parentSession"] = *parent_session;
    put_extra(j, extra);
    return j;
}

std::string SessionHeader::to_line() const { return rj::to_compact(to_json()); }

SessionHeader SessionHeader::parse_line(std::string_view line) {
    const rj::Document doc = rj::parse_document(line);
    const Node root = doc.root();
    SessionHeader h;
    // The defaults are meant for a new header; they are cleared so that neither can pass for
    // something read from the line. The type is taken as it stands and not compared with "session"
    // here.
    h.type.clear();
    h.version = 0;
    rj::read_fields(root, h, kHeaderFields, "struct SessionHeader");
    root.for_each_member([&](std::size_t, std::string_view key, const Node& value) {
        for (const auto& f : kHeaderFields) {
            if (f.key == key) return;
        }
        // Only keys outside the table get here, kept in line order for `to_json` to write after
        // the header's own.
        h.extra[std::string(key)] = value.any();
    });
    return h;
}

// ---------------------------------------------------------------- entries

const std::array<std::string_view, 10>& SessionEntry::type_names() noexcept { return kTypes; }

// Relies on `kTypes` following the variant's order: index 4 is a compaction and gives
// "compaction".
std::string_view SessionEntry::type() const noexcept { return kTypes[kind.index()]; }

static_assert(ralo_agent::message::kMaxStoredMessageDepth + 2 <= rj::kMaxDepth,
              "a compaction entry holds its kept messages two levels down");

Json SessionEntry::to_json() const {
    Json j = Json::object();
    j["type"] = std::string(type());
    j["id"] = base.id;
    // Written as null for a root, never left out, unlike the optional keys of the kinds.
    j["parentId"] = base.parent_id ? Json(*base.parent_id) : Json(nullptr);
    j["timestamp"] = base.timestamp.str();
    // `visit_kind` unwraps the kinds held apart, so the overload for the plain record is chosen.
    visit_kind([&](const auto& k) { put_kind(j, k); });
    // Must come after the base and kind keys, since it only adds keys that are not there yet.
    put_extra(j, extra);
    // A line the reader would refuse for its depth would be skipped on
    // opening, and every later entry with it: what came in too deep past
    // its own checks is written cut to the depth the reader takes.
    ralo_agent::message::cut_too_deep(j, rj::kMaxDepth);
    return j;
}

bool operator==(const SessionEntry& a, const SessionEntry& b) {
    // Null and an empty object both count as no extra keys, so an entry built with {} equals the
    // same entry read from a line without any.
    const auto none = [](const Json& extra) { return extra.is_null() || (extra.is_object() && extra.empty()); };
    return a.base == b.base && a.kind == b.kind && (none(a.extra) ? none(b.extra) : a.extra == b.extra);
}

// Adds to what `out` already holds, so several entries can be gathered in one string.
void SessionEntry::append_line(std::string& out) const { rj::append_compact(out, to_json()); }

std::string SessionEntry::to_line() const { return rj::to_compact(to_json()); }

namespace {

SessionEntry parse_entry(std::string_view line, bool positions) {
    // The "type" member is judged the moment the parser meets it, so a bad
    // kind is reported ahead of any syntax error later in the line.
    rj::TagScanner scan("type", kTypes);
    rj::ParseOptions options;
    options.positions = positions;
    // Holds `scan` by reference, which is fine as the parse ends before `scan` goes out of scope.
    options.on_top_member = [&scan](std::size_t, std::string_view key, const Node& value) { scan.member(key, value); };
    rj::Document doc = rj::parse_document(line, options);
    // The document is dropped after this read: its strings and values are
    // moved into the entry, not copied.
    const Node root = doc.root_to_take();
    // An array is always refused, but its first element is read as the type to name the expected
    // kind: ["label"] is told that SessionEntry::Label was expected, and [] that "type" is
    // missing.
    if (root.is_array()) {
        if (root.size() == 0) root.fail_missing("type");
        const std::size_t kind = rj::read_variant(root.element(0), kTypes);
        throw rj::ReadError("invalid type: sequence, expected " + std::string(kStructNames[kind]));
    }
    if (!root.is_object()) root.fail_type("internally tagged enum SessionEntry");
    const std::size_t kind = scan.finish(root);
    // From here on errors carry no position, whichever way the line was parsed.
    return read_body(root.without_position(), kind);
}

}  // namespace

SessionEntry SessionEntry::parse_line(std::string_view line) {
    // Positions only matter for an error text: a line is read without them
    // first, and only a refused line is read again to say where it failed.
    try {
        return parse_entry(line, false);
    } catch (const rj::ReadError&) {
    }
    // The same line fails again here, now with its position, and that error reaches the caller. A
    // refused line is thus parsed twice, a good one once.
    return parse_entry(line, true);
}

Json to_json(std::span<const SessionEntry> entries) {
    // Starts as an array, so no entries give [] and not null.
    Json out = Json::array();
    for (const auto& e : entries) out.push_back(e.to_json());
    return out;
}

}  // namespace ralo_coding::session::entry
