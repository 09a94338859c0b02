/*
 * Reduces a YAML document to a flat map from top-level keys to scalars, and decides what type a
 * scalar's text has. read_root_mapping pulls libyaml events through Parser and Event and feeds
 * them to a RootMappingReader, which tracks documents and nesting depth and pairs keys with
 * values; finish is asked for the map only once the stream has ended. Typing is a separate step
 * without shared state: as_string and as_bool look at the tag first, then judge the text through
 * resolve_plain or bool_text.
 */
#include "ralo_coding/context/yaml_scalar.hpp"

#include <yaml.h>

#include <algorithm>
#include <array>

namespace ralo_coding::yaml_scalar {

namespace {

constexpr std::string_view kStrTag = "tag:yaml.org,2002:str";
constexpr std::string_view kBoolTag = "tag:yaml.org,2002:bool";

// The emptiness test is needed because all_of is true for an empty range; without it a bare "0x"
// or "+" would count as an integer.
bool all_of_set(std::string_view s, std::string_view set) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [&](char c) { return set.find(c) != std::string_view::npos; });
}

constexpr std::string_view kDigits = "0123456789";

bool is_int(std::string_view s) {
    if (s.starts_with("0o")) return all_of_set(s.substr(2), "01234567");
    if (s.starts_with("0x")) return all_of_set(s.substr(2), "0123456789abcdefABCDEF");
    // The sign is dropped only after the octal and hex prefixes were tried, so "-12" is an
    // integer, while "-0x1F" leaves "0x1F", fails the digit test and ends up a string.
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
    return all_of_set(s, kDigits);
}

// Accepts whole numbers too, so "12" passes here; resolve_plain has to ask is_int first.
bool is_float(std::string_view s) {
    static constexpr std::array<std::string_view, 6> specials{".nan", ".NaN", ".NAN", ".inf", ".Inf", ".INF"};
    std::string_view unsigned_part = s;
    if (!unsigned_part.empty() && (unsigned_part[0] == '-' || unsigned_part[0] == '+')) unsigned_part.remove_prefix(1);
    for (std::size_t i = 0; i < specials.size(); ++i) {
        // NaN takes no sign; infinity may have one.
        if (i < 3 ? s == specials[i] : unsigned_part == specials[i]) return true;
    }
    // [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
    std::string_view r = unsigned_part;
    std::size_t i = 0;
    std::size_t int_digits = 0;
    while (i < r.size() && kDigits.find(r[i]) != std::string_view::npos) ++i, ++int_digits;
    std::size_t frac_digits = 0;
    if (i < r.size() && r[i] == '.') {
        ++i;
        while (i < r.size() && kDigits.find(r[i]) != std::string_view::npos) ++i, ++frac_digits;
    }
    // One digit on either side of the point is enough: "1." and ".5" pass, "." does not.
    if (int_digits == 0 && frac_digits == 0) return false;
    if (i < r.size() && (r[i] == 'e' || r[i] == 'E')) {
        ++i;
        if (i < r.size() && (r[i] == '-' || r[i] == '+')) ++i;
        std::size_t exp_digits = 0;
        while (i < r.size() && kDigits.find(r[i]) != std::string_view::npos) ++i, ++exp_digits;
        // An exponent mark needs digits, so "1e3" is a float but "1e" and "1e+" are not.
        if (exp_digits == 0) return false;
    }
    return i == r.size();
}

std::optional<bool> bool_text(std::string_view s) {
    if (s == "true" || s == "True" || s == "TRUE") return true;
    if (s == "false" || s == "False" || s == "FALSE") return false;
    return std::nullopt;
}

}  // namespace

Kind resolve_plain(std::string_view s) {
    if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return Kind::Null;
    // Tests whether bool_text recognised the text, not which value it gave, so "false" is Bool as
    // well.
    if (bool_text(s)) return Kind::Bool;
    if (is_int(s)) return Kind::Int;
    if (is_float(s)) return Kind::Float;
    return Kind::String;
}

std::optional<std::string> as_string(const Scalar& scalar) {
    // "!" marks a quoted (non-plain) scalar: always a string.
    if (scalar.tag == "!" || scalar.tag == kStrTag) return scalar.text;
    if (scalar.tag == kBoolTag) return std::nullopt;
    if (resolve_plain(scalar.text) == Kind::String) return scalar.text;
    return std::nullopt;
}

std::optional<bool> as_bool(const Scalar& scalar) {
    if (scalar.tag == "!" || scalar.tag == kStrTag) return std::nullopt;
    return bool_text(scalar.text);
}

namespace {

// A parser reading one text; `ok()` false when it could not be set up.
class Parser {
public:
    // libyaml keeps a pointer to the input instead of a copy, so the text must outlive the Parser.
    explicit Parser(std::string_view text) : ok_(yaml_parser_initialize(&parser_) != 0) {
        if (ok_) yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    }
    Parser(const Parser&) = delete;
    Parser& operator=(const Parser&) = delete;
    ~Parser() {
        if (ok_) yaml_parser_delete(&parser_);
    }
    bool ok() const { return ok_; }
    yaml_parser_t* get() { return &parser_; }

private:
    // Has to stay declared before ok_: members are initialised in declaration order, and the
    // initialiser of ok_ fills parser_, which the {} would otherwise zero afterwards.
    yaml_parser_t parser_{};
    bool ok_;
};

// One parser event, released when it goes out of scope.
class Event {
public:
    Event() = default;
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;
    ~Event() { yaml_event_delete(&event_); }
    yaml_event_t* get() { return &event_; }
    const yaml_event_t& operator*() const { return event_; }

private:
    // Zeroed so that yaml_event_delete finds nothing to free when no event was parsed into it.
    yaml_event_t event_{};
};

std::string text_of(const yaml_char_t* text) { return text ? reinterpret_cast<const char*>(text) : std::string(); }

// Walks the events of one document's root mapping, keeping its top-level
// entries. Nested collections are stepped over; anchors are remembered so an
// alias stands for what it names.
class RootMappingReader {
public:
    // Takes one event; false when the text is to be refused.
    bool take(const yaml_event_t& e) {
        switch (e.type) {
            case YAML_DOCUMENT_START_EVENT:
                // A second document is refused at its start, before its root could overwrite
                // root_is_mapping_.
                return ++documents_ == 1;
            case YAML_SCALAR_EVENT: {
                const auto& s = e.data.scalar;
                Scalar scalar{s.tag ? text_of(s.tag) : (s.style == YAML_PLAIN_SCALAR_STYLE ? "?" : "!"),
                              std::string(reinterpret_cast<const char*>(s.value), s.length)};
                // Stored before node() takes the scalar away. An anchor name may be defined again,
                // and aliases after that point get the newer value.
                if (s.anchor) anchors_.insert_or_assign(text_of(s.anchor), scalar);
                node(std::move(scalar));
                return true;
            }
            case YAML_ALIAS_EVENT: {
                // The event parser does not check aliases, so an unknown name is caught here.
                const auto it = anchors_.find(text_of(e.data.alias.anchor));
                if (it == anchors_.end()) return false;
                node(it->second);
                return true;
            }
            case YAML_SEQUENCE_START_EVENT:
            case YAML_MAPPING_START_EVENT: {
                const yaml_char_t* anchor =
                    e.type == YAML_MAPPING_START_EVENT ? e.data.mapping_start.anchor : e.data.sequence_start.anchor;
                // Recorded without a scalar, so an alias to a collection acts as a value with no
                // text.
                if (anchor) anchors_.insert_or_assign(text_of(anchor), std::nullopt);
                if (depth_ == 0) root_is_mapping_ = e.type == YAML_MAPPING_START_EVENT;
                ++depth_;
                return true;
            }
            case YAML_SEQUENCE_END_EVENT:
            case YAML_MAPPING_END_EVENT:
                // A collection nested in the root mapping is one key or value.
                if (--depth_ == 1) node(std::nullopt);
                return true;
            default:
                return true;
        }
    }

    std::optional<Entries> finish() {
        if (documents_ != 1 || !root_is_mapping_) return std::nullopt;
        return std::move(entries_);
    }

private:
    // A complete node: at the root mapping's level it is a key or a value.
    void node(std::optional<Scalar> value) {
        // For "a: 1" and "b: [x, y]", a and 1 arrive at depth 1 and pair up, then b becomes the
        // pending key. x and y arrive at depth 2 and are dropped, and the end of the sequence
        // reports one node without a scalar as the value of b.
        if (depth_ != 1 || !root_is_mapping_) return;
        if (!key_) {
            // A collection as a key names nothing a lookup can find.
            key_ = value ? std::optional<std::string>(std::move(value->text)) : std::optional<std::string>("");
            key_is_scalar_ = value.has_value();
            return;
        }
        // emplace leaves an existing entry alone, so the first of duplicate keys wins. The value
        // of a collection key is consumed but not stored, which keeps the following keys and
        // values in step.
        if (key_is_scalar_) entries_.emplace(std::move(*key_), std::move(value));
        key_.reset();
    }

    int documents_ = 0;
    int depth_ = 0;
    bool root_is_mapping_ = false;
    std::optional<std::string> key_;
    bool key_is_scalar_ = false;
    std::map<std::string, std::optional<Scalar>> anchors_;
    Entries entries_;
};

}  // namespace

std::optional<Entries> read_root_mapping(std::string_view yaml) {
    Parser parser(yaml);
    if (!parser.ok()) return std::nullopt;
    RootMappingReader reader;
    for (;;) {
        Event event;
        if (!yaml_parser_parse(parser.get(), event.get())) return std::nullopt;
        if ((*event).type == YAML_STREAM_END_EVENT) break;
        if (!reader.take(*event)) return std::nullopt;
    }
    return reader.finish();
}

}  // namespace ralo_coding::yaml_scalar
