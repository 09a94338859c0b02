// A JSON Schema validator of our own (draft 2020-12, plus the older tuple
// form of "items" with "additionalItems" and "dependencies"), written for
// the messages the model is shown. A schema is first compiled: known
// keywords are checked for their form, patterns are compiled and references
// resolved; unknown keywords are ignored. Validation then walks schema and
// arguments together, keywords in one fixed order, so the same schema and
// arguments always give the same errors in the same order.

#include "ralo_agent/validate.hpp"

#include "ralo_runtime/json/write.hpp"

// PCRE2 names its functions by code unit width, and this macro must stand before pcre2.h is
// included: with 8, pcre2_compile and the other unsuffixed names mean the 8-bit library, which
// takes the UTF-8 strings used here.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace ralo_agent::validate {
namespace {

using Json = ralo_runtime::json::Value;

// Bounds the failures collected as well as those printed: Scope::fail stops storing at five, but
// the walk still goes on and the result is still a refusal.
constexpr std::size_t kMaxShown = 5;
// Nesting of schema evaluation (references included) beyond which the
// arguments are refused rather than the stack used up.
constexpr int kMaxDepth = 256;
// Backtracking budget of one pattern match; past it the match counts as a
// success (validation is a convenience, the tool checks its input).
constexpr std::uint32_t kMatchLimit = 1'000'000;

// Marks a fault in the schema, as opposed to one in the arguments. It is thrown while a Validator
// is being constructed, and both entry points at the end turn it into text of their own kind.
class SchemaFault : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

std::string show(const Json& v) { return ralo_runtime::json::to_compact(v); }

// ------------------------------------------------------------- patterns

struct CodeFree {
    // PCRE2 objects must go back through the library's own free functions, so each unique_ptr in
    // Pattern carries a stateless deleter like this one.
    void operator()(pcre2_code* c) const noexcept { pcre2_code_free(c); }
};
struct MatchDataFree {
    void operator()(pcre2_match_data* d) const noexcept { pcre2_match_data_free(d); }
};
struct MatchContextFree {
    void operator()(pcre2_match_context* c) const noexcept { pcre2_match_context_free(c); }
};

// One compiled regular expression with the scratch memory its matches need. The match data is
// written by each search although search is const, so one Pattern must not be searched from two
// threads at once.
class Pattern {
public:
    // Nothing when the text is not a valid pattern.
    static std::unique_ptr<Pattern> compile(const std::string& text) {
        int code = 0;
        PCRE2_SIZE offset = 0;
        // The length is passed, so a zero byte in the pattern does not end it. UTF makes "." take
        // a whole character, UCP makes \d and \w follow Unicode properties, and MATCH_INVALID_UTF
        // lets a subject with broken UTF-8 be searched instead of ending in an error.
        pcre2_code* re = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(),
                                       PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &code, &offset, nullptr);
        if (!re) return nullptr;
        auto p = std::make_unique<Pattern>();
        // From here the unique_ptr owns the compiled code, so the throw below does not leak it.
        p->code_.reset(re);
        p->data_.reset(pcre2_match_data_create_from_pattern(re, nullptr));
        p->context_.reset(pcre2_match_context_create(nullptr));
        // Running out of memory is thrown and not returned as null, because null tells the caller
        // that the pattern text is invalid.
        if (!p->data_ || !p->context_) throw std::bad_alloc();
        pcre2_set_match_limit(p->context_.get(), kMatchLimit);
        return p;
    }

    // Whether the pattern is found anywhere in `subject`.
    bool search(std::string_view subject) const {
        // The search starts at offset 0 and is not anchored, so "b" is found in "abc"; a schema
        // that wants the whole string must write ^ and $ itself.
        const int rc = pcre2_match(code_.get(), reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, 0,
                                   data_.get(), context_.get());
        return rc >= 0 || rc != PCRE2_ERROR_NOMATCH;  // a resource limit counts as found
    }

private:
    std::unique_ptr<pcre2_code, CodeFree> code_;
    std::unique_ptr<pcre2_match_data, MatchDataFree> data_;
    std::unique_ptr<pcre2_match_context, MatchContextFree> context_;
};

// ------------------------------------------------------------- values

bool is_integral(const Json& v) {
    // Decides by value, not by how the number was written: 3 and 3.0 are integral, 3.5 is not. The
    // finite test is needed because the floor of infinity equals infinity.
    if (v.is_number_integer()) return true;
    if (!v.is_number_float()) return false;
    const double d = v.get<double>();
    return std::isfinite(d) && std::floor(d) == d;
}

// Unsigned is asked first, since an unsigned value also answers yes to is_number_integer and one
// above the int64 maximum would come out negative if read as signed.
long double number(const Json& v) {
    if (v.is_number_unsigned()) return static_cast<long double>(v.get<std::uint64_t>());
    if (v.is_number_integer()) return static_cast<long double>(v.get<std::int64_t>());
    return static_cast<long double>(v.get<double>());
}

// -1, 0 or 1; integers compare exactly.
int compare_numbers(const Json& a, const Json& b) {
    // Signs are settled before any cast: compared as unsigned, -1 would equal
    // 18446744073709551615. With equal signs, both negative values fit int64 and both others fit
    // uint64, so 9007199254740993 and 9007199254740992 stay distinct, which doubles could not
    // promise.
    if (a.is_number_integer() && b.is_number_integer()) {
        const bool an = !a.is_number_unsigned() && a.get<std::int64_t>() < 0;
        const bool bn = !b.is_number_unsigned() && b.get<std::int64_t>() < 0;
        if (an != bn) return an ? -1 : 1;
        if (an) {
            const auto x = a.get<std::int64_t>(), y = b.get<std::int64_t>();
            return x < y ? -1 : x > y ? 1 : 0;
        }
        const auto x = a.get<std::uint64_t>(), y = b.get<std::uint64_t>();
        return x < y ? -1 : x > y ? 1 : 0;
    }
    const long double x = number(a), y = number(b);
    return x < y ? -1 : x > y ? 1 : 0;
}

// Equality as JSON Schema means it: numbers by value (1 equals 1.0),
// objects whatever their member order.
bool same(const Json& a, const Json& b) {
    // Numbers come before the type test because 1 and 1.0 have different types and must still be
    // equal.
    if (a.is_number() && b.is_number()) return compare_numbers(a, b) == 0;
    if (a.type() != b.type()) return false;
    if (a.is_array()) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (!same(a[i], b[i])) return false;
        }
        return true;
    }
    if (a.is_object()) {
        // With equal sizes and unique names, finding each member of a in b is enough; b cannot
        // then hold a further one.
        if (a.size() != b.size()) return false;
        for (const auto& [k, v] : a.items()) {
            const auto it = b.find(k);
            if (it == b.end() || !same(v, *it)) return false;
        }
        return true;
    }
    return a == b;
}

// Tests divisibility exactly for two integers and with a tolerance once a fraction is involved.
// The compile step has already refused a multipleOf of 0 or less, so neither the division nor the
// remainder meets a zero divisor.
bool multiple_of(const Json& v, const Json& m) {
    if (v.is_number_integer() && m.is_number_integer()) {
        const auto div = m.get<std::uint64_t>();  // a multipleOf is positive
        if (v.is_number_unsigned()) return v.get<std::uint64_t>() % div == 0;
        const std::int64_t x = v.get<std::int64_t>();
        // The magnitude is formed in unsigned arithmetic, where wrapping is defined: -9 gives 9,
        // and the lowest int64, whose positive does not fit int64, gives 9223372036854775808.
        const std::uint64_t mag = x < 0 ? std::uint64_t(0) - std::uint64_t(x) : std::uint64_t(x);
        return mag % div == 0;
    }
    const long double q = number(v) / number(m);
    // A quotient too large for a double counts as no multiple, since its distance to a whole
    // number could not be judged.
    if (!std::isfinite(static_cast<double>(q))) return false;
    const long double nearest = std::nearbyint(q);
    // 0.3 divided by 0.1 need not come out as exactly 3, so the quotient may miss the nearest
    // whole number by 1e-9, scaled up for quotients above 1. For a quotient near 3 the slack is
    // 3e-9; 0.35 by 0.1 gives 3.5, which is 0.5 away and refused.
    return std::fabs(static_cast<double>(q - nearest)) <= 1e-9 * std::max(1.0, std::fabs(static_cast<double>(q)));
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), one per character: "naïve"
// has 6 bytes and gives 5. The length keywords count this way, not in bytes.
std::size_t code_points(std::string_view s) {
    std::size_t n = 0;
    for (const char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return n;
}

// The names overlap: 3 matches both "number" and "integer", and so does 3.0, by is_integral.
bool type_matches(std::string_view type, const Json& v) {
    if (type == "null") return v.is_null();
    if (type == "boolean") return v.is_boolean();
    if (type == "object") return v.is_object();
    if (type == "array") return v.is_array();
    if (type == "number") return v.is_number();
    if (type == "integer") return is_integral(v);
    if (type == "string") return v.is_string();
    return false;
}

// The compile step admits just these names. Keep the list in step with type_matches: a name added
// here alone would pass compilation and then refuse every value.
constexpr std::string_view kTypeNames[] = {"null", "boolean", "object", "array", "number", "integer", "string"};

// ------------------------------------------------------------- formats

bool digits(std::string_view s, std::size_t at, std::size_t n) {
    // The bounds test makes this usable on short input; num has no such test, so a digits check or
    // an equal scan must come before it.
    if (at + n > s.size()) return false;
    for (std::size_t i = at; i < at + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
    }
    return true;
}

// Requires that the n characters at `at` exist and are digits. Callers pass at most four, so the
// int cannot overflow.
int num(std::string_view s, std::size_t at, std::size_t n) {
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) v = v * 10 + (s[i] - '0');
    return v;
}

// Accepts YYYY-MM-DD with a day that exists in that month.
bool is_date(std::string_view s) {
    if (s.size() != 10 || !digits(s, 0, 4) || s[4] != '-' || !digits(s, 5, 2) || s[7] != '-' || !digits(s, 8, 2))
        return false;
    const int y = num(s, 0, 4), m = num(s, 5, 2), d = num(s, 8, 2);
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (m < 1 || m > 12 || d < 1) return false;
    // The Gregorian rule: 2024 and 2000 have a 29 February, 2023 and 1900 do not. The month was
    // range-checked above, so kDays is indexed from 0 to 11.
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return d <= kDays[m - 1] + (m == 2 && leap ? 1 : 0);
}

bool is_time(std::string_view s) {
    // Nine characters is the shortest form, as in "12:00:00Z". The minimum also makes reading s[8]
    // below valid.
    if (s.size() < 9 || !digits(s, 0, 2) || s[2] != ':' || !digits(s, 3, 2) || s[5] != ':' || !digits(s, 6, 2))
        return false;
    // Second 60 is let through for leap seconds, at whatever hour and minute it stands.
    if (num(s, 0, 2) > 23 || num(s, 3, 2) > 59 || num(s, 6, 2) > 60) return false;
    std::size_t i = 8;
    if (s[i] == '.') {
        // A point needs at least one digit after it: "12:00:00.5Z" passes, "12:00:00.Z" does not.
        const std::size_t start = ++i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
        if (i == start) return false;
    }
    // A zone is required. It is either Z, which must be the last character, or an offset of
    // exactly six characters such as "+05:30"; "12:00:00" followed by nothing but a fraction fails
    // on the next line.
    if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) return i + 1 == s.size();
    if (i >= s.size() || (s[i] != '+' && s[i] != '-')) return false;
    return s.size() == i + 6 && digits(s, i + 1, 2) && s[i + 3] == ':' && digits(s, i + 4, 2) &&
           num(s, i + 1, 2) <= 23 && num(s, i + 4, 2) <= 59;
}

bool is_date_time(std::string_view s) {
    // The date takes the first ten characters, the separator is at index 10 and the time is the
    // rest. A space is accepted as separator besides T and t.
    return s.size() > 11 && (s[10] == 'T' || s[10] == 't' || s[10] == ' ') && is_date(s.substr(0, 10)) &&
           is_time(s.substr(11));
}

bool is_email(std::string_view s) {
    // A check of rough shape: something must stand before and after the last @, and no blank, tab
    // or line break may occur.
    const auto at = s.rfind('@');
    if (at == std::string_view::npos || at == 0 || at + 1 == s.size()) return false;
    return std::none_of(s.begin(), s.end(), [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
}

bool is_ipv4(std::string_view s) {
    int parts = 0;
    std::size_t i = 0;
    // The bound is <= so that a trailing dot is caught: after "1.2.3." the loop runs once more at
    // the end of the text, finds an empty part and refuses. Empty text is refused the same way.
    while (i <= s.size()) {
        const std::size_t start = i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
        const std::size_t len = i - start;
        // The length test comes before num, which keeps the value at 999 or less. A leading zero
        // is refused, so "0" passes and "01" does not.
        if (len == 0 || len > 3 || (len > 1 && s[start] == '0') || num(s, start, len) > 255) return false;
        ++parts;
        if (i == s.size()) break;
        if (s[i] != '.') return false;
        ++i;
    }
    return parts == 4;
}

bool is_ipv6(std::string_view s) {
    // INET6_ADDRSTRLEN counts the terminating zero, so text of that length or more cannot be an
    // address. The copy to a string below is there because inet_pton wants a zero-terminated
    // argument and a view gives none.
    if (s.size() >= INET6_ADDRSTRLEN) return false;
    unsigned char buf[sizeof(struct in6_addr)];
    return inet_pton(AF_INET6, std::string(s).c_str(), buf) == 1;
}

bool is_uuid(std::string_view s) {
    if (s.size() != 36) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        // One comparison covers both faults: a dash outside the four places and another character
        // in one of them.
        if (dash != (s[i] == '-')) return false;
        if (!dash && !std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
    }
    return true;
}

// Wants an absolute form: a scheme that starts with a letter and continues with letters, digits,
// "+", "-" or ".", then a colon. "mailto:x" passes, "/a/b" has no scheme and fails. Spaces and
// control characters below them are refused anywhere.
bool is_uri(std::string_view s) {
    const auto colon = s.find(':');
    if (colon == std::string_view::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
    for (std::size_t i = 1; i < colon; ++i) {
        const unsigned char c = s[i];
        if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return false;
    }
    return std::none_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) <= ' '; });
}

// Whether `s` has the named format; formats this validator does not know pass.
bool has_format(std::string_view format, std::string_view s) {
    if (format == "date") return is_date(s);
    if (format == "time") return is_time(s);
    if (format == "date-time") return is_date_time(s);
    if (format == "email") return is_email(s);
    if (format == "ipv4") return is_ipv4(s);
    if (format == "ipv6") return is_ipv6(s);
    if (format == "uuid") return is_uuid(s);
    if (format == "uri") return is_uri(s);
    // Uses the same compilation as the "pattern" keyword, so text passes here exactly when that
    // keyword would accept it as a pattern.
    if (format == "regex") return Pattern::compile(std::string(s)) != nullptr;
    return true;
}

// ------------------------------------------------------------- messages

std::string plural(const Json& limit, std::string_view one, std::string_view many) {
    // Goes by value, so a limit written as 1.0 also takes the singular.
    return std::string(is_integral(limit) && number(limit) == 1 ? one : many);
}

// Lists the names and closes the parenthesis that the caller's text has opened. "a" and "b" give:
// 'a', 'b' were unexpected). The callers pass at least one name.
std::string quoted_names(const std::vector<std::string>& names) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        out += "'" + names[i] + "'";
    }
    out += names.size() == 1 ? " was unexpected)" : " were unexpected)";
    return out;
}

std::string enum_text(const Json& values) {
    const std::size_t n = values.size();
    if (n == 1) return show(values[0]);
    if (n == 2) return show(values[0]) + " or " + show(values[1]);
    if (n == 3) return show(values[0]) + ", " + show(values[1]) + " or " + show(values[2]);
    // Long lists are cut to two values and a count to keep the message short: the values 1 to 5
    // read as "1, 2 or 3 other candidates".
    return fmt::format("{}, {} or {} other candidates", show(values[0]), show(values[1]), n - 2);
}

// Adds one segment to a JSON Pointer, escaping the two characters that have a meaning there: the
// member "a/b" becomes "/a~1b". Without this it would look like member b inside a.
void append_pointer_token(std::string& path, std::string_view token) {
    path += '/';
    for (const char c : token) {
        if (c == '~') {
            path += "~0";
        } else if (c == '/') {
            path += "~1";
        } else {
            path += c;
        }
    }
}

// ------------------------------------------------------------- compiling

// Decodes one JSON Pointer token of a reference fragment (percent escapes,
// then ~1 and ~0).
std::string pointer_token(std::string_view raw) {
    std::string pct;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        // The index test makes sure both hex digits are inside the text; a percent sign without
        // them is kept as it is.
        if (raw[i] == '%' && i + 2 < raw.size() && std::isxdigit(static_cast<unsigned char>(raw[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(raw[i + 2]))) {
            pct += static_cast<char>(std::stoi(std::string(raw.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            pct += raw[i];
        }
    }
    std::string out;
    for (std::size_t i = 0; i < pct.size(); ++i) {
        // One pass from left to right matters: "~01" becomes "~1", as the pointer rules demand.
        // Replacing all ~0 first and ~1 afterwards would turn it into "/".
        if (pct[i] == '~' && i + 1 < pct.size() && (pct[i + 1] == '0' || pct[i + 1] == '1')) {
            out += pct[i + 1] == '0' ? '~' : '/';
            ++i;
        } else {
            out += pct[i];
        }
    }
    return out;
}

// Walks from `at` down one token at a time and returns null as soon as a step leads nowhere. An
// empty pointer gives `at` itself. The result points into the schema and owns nothing.
const Json* follow_pointer(const Json* at, std::string_view pointer) {
    while (!pointer.empty()) {
        if (pointer[0] != '/') return nullptr;
        pointer.remove_prefix(1);
        const auto end = pointer.find('/');
        // The text is split at "/" before the token is decoded, so a "~1" in it becomes part of a
        // member name and does not split it.
        const std::string token = pointer_token(pointer.substr(0, end));
        pointer = end == std::string_view::npos ? std::string_view() : pointer.substr(end);
        if (at->is_object()) {
            const auto it = at->find(token);
            if (it == at->end()) return nullptr;
            at = &*it;
        } else if (at->is_array()) {
            // Array tokens must be plain digits, at most nine of them, so stoul can neither throw
            // nor overflow; "-1" and "" lead nowhere.
            if (token.empty() || token.size() > 9 || !std::all_of(token.begin(), token.end(), ::isdigit)) return nullptr;
            const std::size_t i = std::stoul(token);
            if (i >= at->size()) return nullptr;
            at = &(*at)[i];
        } else {
            return nullptr;
        }
    }
    return at;
}

// Annotations a successful schema leaves for "unevaluatedProperties" and
// "unevaluatedItems".
struct Evaluated {
    // Arrays are tracked in three ways: prefix_items is the length of a covered run from index 0,
    // items holds scattered indexes matched by "contains", and all_items covers everything.
    std::set<std::string> properties;
    std::size_t prefix_items = 0;
    bool all_items = false;
    std::set<std::size_t> items;

    // Merging only ever adds. The longer of two prefixes wins since both start at index 0: runs of
    // 2 and 5 together cover 5.
    void merge(const Evaluated& o) {
        properties.insert(o.properties.begin(), o.properties.end());
        prefix_items = std::max(prefix_items, o.prefix_items);
        all_items = all_items || o.all_items;
        items.insert(o.items.begin(), o.items.end());
    }
    bool has_item(std::size_t i) const { return all_items || i < prefix_items || items.count(i) != 0; }
};

// The path is a JSON Pointer into the checked value, not into the schema; it is empty for the
// value itself.
struct Failure {
    std::string path;
    std::string message;
};

// Compiles a schema in its constructor and then checks values against it. It keeps a reference to
// the schema, and its tables use pointers to nodes inside it, so the schema must outlive the
// Validator and stay unchanged.
class Validator {
public:
    explicit Validator(const Json& root) : root_(root) {
        // Names are gathered over the whole schema before compiling, because a reference may point
        // to an anchor that appears further on.
        collect_ids(root, 0);
        compile(root, "#", 0);
    }

    // Validity of `instance`; errors after the first kMaxShown are dropped.
    bool validate(const Json& instance, std::vector<Failure>& out) {
        std::string path;
        Evaluated ignored;
        // The caller's list receives the failures; annotations at the top have no outer schema to
        // use them and are dropped.
        return check(root_, instance, path, &out, ignored, 0);
    }

private:
    // Every "$id" and anchor, so references can find them.
    void collect_ids(const Json& s, int depth) {
        if (depth > kMaxDepth) throw SchemaFault("schema is nested too deeply");
        if (s.is_array()) {
            for (const auto& e : s) collect_ids(e, depth + 1);
            return;
        }
        if (!s.is_object()) return;
        for (const char* key : {"$id", "$anchor", "$dynamicAnchor"}) {
            const auto it = s.find(key);
            if (it == s.end() || !it->is_string()) continue;
            std::string id = it->get<std::string>();
            // Of the three keys only "$id" has an i at index 1. Anchors are stored with a leading
            // "#", which keeps them apart from ids: anchor "item" is stored as "#item".
            if (key[1] != 'i') id = "#" + id;
            // An empty fragment says nothing, so the id "root#" is stored as "root", the form
            // resolve looks up after it has split at "#".
            if (!id.empty() && id.back() == '#') id.pop_back();
            // emplace leaves an existing entry alone: where a name occurs twice, the first one met
            // is used.
            ids_.emplace(std::move(id), &s);
        }
        for (const auto& [k, v] : s.items()) {
            // These four keywords hold data, not schemas, so an "$id" inside their values names
            // nothing.
            if (k != "enum" && k != "const" && k != "default" && k != "examples") collect_ids(v, depth + 1);
        }
    }

    // Splits a reference at its first "#". "#/$defs/a" has no base and is followed from the root;
    // "node#/x" starts at the schema whose "$id" is "node"; "#item" is looked up as an anchor. Ids
    // are compared as text and nothing is fetched; null means not found.
    const Json* resolve(const std::string& ref) const {
        const auto hash = ref.find('#');
        const std::string base = ref.substr(0, hash);
        const std::string fragment = hash == std::string::npos ? std::string() : ref.substr(hash + 1);
        const Json* doc = &root_;
        if (!base.empty()) {
            const auto it = ids_.find(base);
            if (it == ids_.end()) return nullptr;
            doc = it->second;
        }
        if (fragment.empty()) return doc;
        if (fragment[0] == '/') return follow_pointer(doc, fragment);
        const auto it = ids_.find("#" + fragment);
        return it == ids_.end() ? nullptr : it->second;
    }

    [[noreturn]] static void fault(const std::string& where, std::string_view keyword, std::string_view what,
                                   const Json& value) {
        throw SchemaFault(fmt::format("`{}` at {} must be {}, not {}", keyword, where, what, show(value)));
    }

    static void need_count(const std::string& where, std::string_view key, const Json& v) {
        // The test goes by value, so a count written as 2.0 is accepted.
        if (!is_integral(v) || number(v) < 0) fault(where, key, "a non-negative integer", v);
    }

    // Compiles each distinct pattern text once and stores it under that text. Checking fetches
    // patterns with at(), which throws on a text never stored here.
    void need_pattern(const std::string& where, std::string_view key, const Json& v) {
        if (!v.is_string()) fault(where, key, "a regular expression", v);
        const std::string text = v.get<std::string>();
        if (patterns_.count(text)) return;
        auto p = Pattern::compile(text);
        if (!p) fault(where, key, "a valid regular expression", v);
        patterns_.emplace(text, std::move(p));
    }

    void compile_list(const Json& v, const std::string& where, std::string_view key, int depth, bool non_empty) {
        if (!v.is_array() || (non_empty && v.empty())) {
            fault(where, key, non_empty ? "a non-empty array of schemas" : "an array of schemas", v);
        }
        // Adding the index to the location lets a later fault name its place, as in #/anyOf/1.
        for (std::size_t i = 0; i < v.size(); ++i) compile(v[i], fmt::format("{}/{}/{}", where, key, i), depth + 1);
    }

    void compile_map(const Json& v, const std::string& where, std::string_view key, int depth) {
        if (!v.is_object()) fault(where, key, "an object of schemas", v);
        for (const auto& [name, sub] : v.items()) compile(sub, fmt::format("{}/{}/{}", where, key, name), depth + 1);
    }

    // Checks the form of every keyword this validator knows, compiles its
    // patterns and resolves its references.
    void compile(const Json& s, const std::string& where, int depth) {
        if (depth > kMaxDepth) throw SchemaFault("schema is nested too deeply");
        // true and false are complete schemas: one accepts everything, the other nothing.
        if (s.is_boolean()) return;
        if (!s.is_object()) throw SchemaFault(fmt::format("schema at {} must be an object or a boolean, not {}", where, show(s)));
        for (const auto& [key, v] : s.items()) {
            const std::string sub = where + "/" + key;
            if (key == "type") {
                const auto valid = [](const Json& t) {
                    return t.is_string() && std::find(std::begin(kTypeNames), std::end(kTypeNames),
                                                      t.get<std::string>()) != std::end(kTypeNames);
                };
                if (!(valid(v) || (v.is_array() && !v.empty() && std::all_of(v.begin(), v.end(), valid)))) {
                    fault(where, key, "a type name or a list of type names", v);
                }
            } else if (key == "enum") {
                if (!v.is_array()) fault(where, key, "an array", v);
            } else if (key == "multipleOf") {
                if (!v.is_number() || number(v) <= 0) fault(where, key, "a number greater than 0", v);
            } else if (key == "maximum" || key == "minimum") {
                if (!v.is_number()) fault(where, key, "a number", v);
            } else if (key == "exclusiveMaximum" || key == "exclusiveMinimum") {
                // Both forms are let in: the number, which is a limit by itself, and the older
                // boolean, which changes the meaning of "maximum" or "minimum". check_number tells
                // them apart.
                if (!v.is_number() && !v.is_boolean()) fault(where, key, "a number", v);
            } else if (key == "maxLength" || key == "minLength" || key == "maxItems" || key == "minItems" ||
                       key == "maxProperties" || key == "minProperties" || key == "maxContains" ||
                       key == "minContains") {
                need_count(where, key, v);
            } else if (key == "pattern") {
                need_pattern(where, key, v);
            } else if (key == "format") {
                if (!v.is_string()) fault(where, key, "a string", v);
            } else if (key == "uniqueItems") {
                if (!v.is_boolean()) fault(where, key, "a boolean", v);
            } else if (key == "required") {
                if (!v.is_array() || !std::all_of(v.begin(), v.end(), [](const Json& e) { return e.is_string(); })) {
                    fault(where, key, "an array of strings", v);
                }
            } else if (key == "dependentRequired") {
                if (!v.is_object()) fault(where, key, "an object of string arrays", v);
                for (const auto& [name, list] : v.items()) {
                    if (!list.is_array() ||
                        !std::all_of(list.begin(), list.end(), [](const Json& e) { return e.is_string(); })) {
                        fault(where, key, "an object of string arrays", v);
                    }
                }
            } else if (key == "dependencies") {
                // This older keyword mixes two kinds of entry: an array lists required names as
                // "dependentRequired" does, and anything else is a schema as in
                // "dependentSchemas".
                if (!v.is_object()) fault(where, key, "an object", v);
                for (const auto& [name, dep] : v.items()) {
                    if (dep.is_array()) {
                        if (!std::all_of(dep.begin(), dep.end(), [](const Json& e) { return e.is_string(); })) {
                            fault(where, key, "an object of schemas or string arrays", v);
                        }
                    } else {
                        compile(dep, sub + "/" + name, depth + 1);
                    }
                }
            } else if (key == "properties" || key == "$defs" || key == "definitions" || key == "dependentSchemas") {
                compile_map(v, where, key, depth);
            } else if (key == "patternProperties") {
                compile_map(v, where, key, depth);
                // Here the member names are themselves patterns. They are compiled after
                // compile_map has made sure that the value is an object.
                for (const auto& [pattern, ignored] : v.items()) need_pattern(where, key, Json(pattern));
            } else if (key == "allOf" || key == "anyOf" || key == "oneOf") {
                compile_list(v, where, key, depth, true);
            } else if (key == "prefixItems") {
                compile_list(v, where, key, depth, true);
            } else if (key == "items") {
                if (v.is_array()) {
                    // The older tuple form may be empty, unlike "prefixItems".
                    compile_list(v, where, key, depth, false);
                } else {
                    compile(v, sub, depth + 1);
                }
            } else if (key == "additionalProperties" || key == "unevaluatedProperties" || key == "propertyNames" ||
                       key == "additionalItems" || key == "unevaluatedItems" || key == "contains" || key == "not" ||
                       key == "if" || key == "then" || key == "else") {
                compile(v, sub, depth + 1);
            } else if (key == "$ref" || key == "$dynamicRef") {
                if (!v.is_string()) fault(where, key, "a string", v);
                // Resolving here reports a dangling reference before any value is checked. The
                // target is not compiled from this place, so a schema that refers to itself does
                // not send compile round in circles.
                const Json* target = resolve(v.get<std::string>());
                if (!target) throw SchemaFault(fmt::format("cannot resolve the reference {} at {}", show(v), where));
                // Keyed by the address of the schema node that holds the reference, which check
                // later uses to find the target without parsing the text again.
                refs_.emplace(&s, target);
            }
        }
    }

    // ------------------------------------------------------------- checking

    struct Scope {
        // Null when the caller wants just a yes or no, as the branches of "anyOf" do.
        std::vector<Failure>* out;
        // A reference to the one path string shared by the whole walk. fail copies it at that
        // moment, so it must be called while the path stands at this value.
        const std::string& path;
        bool ok = true;
        void fail(std::string message) {
            ok = false;
            if (out && out->size() < kMaxShown) out->push_back({path, std::move(message)});
        }
        // Nobody wants the errors and one was found: the rest cannot change the answer.
        bool settled() const { return !ok && !out; }
    };

    // Checks one value against one schema, collecting failures in `out` and, on success,
    // annotations in `evaluated`. Nested checks write their failures straight to the same list, so
    // after a nested refusal the code sets scope.ok itself instead of calling fail, which would
    // add a second message.
    bool check(const Json& s, const Json& v, std::string& path, std::vector<Failure>* out, Evaluated& evaluated,
               int depth) {
        if (s.is_boolean()) {
            if (s.get<bool>()) return true;
            if (out && out->size() < kMaxShown) out->push_back({path, "False schema does not allow " + show(v)});
            return false;
        }
        Scope scope{out, path};
        // This is also what ends a reference that leads back to itself on the same value: a schema
        // {"$ref": "#"} is refused at depth 257.
        if (depth > kMaxDepth) {
            scope.fail("the schema nests too deeply to check these arguments");
            return false;
        }
        // Annotations are gathered apart from the caller's, because whether they count is not
        // known until every keyword has been checked.
        Evaluated local;
        const auto kw = [&](std::string_view key) -> const Json* {
            const auto it = s.find(key);
            return it == s.end() ? nullptr : &*it;
        };

        // The target of a reference is checked first, and the keywords beside the reference still
        // apply afterwards. Its annotations go to local, so an "unevaluatedProperties" next to the
        // reference sees the properties it covered.
        if (const auto it = refs_.find(&s); it != refs_.end()) {
            if (!check(*it->second, v, path, out, local, depth + 1)) scope.ok = false;
        }
        if (scope.settled()) return false;

        if (const Json* t = kw("type")) {
            if (t->is_string()) {
                if (!type_matches(t->get<std::string>(), v)) {
                    scope.fail(fmt::format("{} is not of type \"{}\"", show(v), t->get<std::string>()));
                }
            } else if (std::none_of(t->begin(), t->end(),
                                    [&](const Json& n) { return type_matches(n.get<std::string>(), v); })) {
                std::string names;
                for (const auto& n : *t) names += (names.empty() ? "\"" : ", \"") + n.get<std::string>() + "\"";
                scope.fail(fmt::format("{} is not of types {}", show(v), names));
            }
        }
        if (const Json* e = kw("enum")) {
            if (std::none_of(e->begin(), e->end(), [&](const Json& x) { return same(x, v); })) {
                scope.fail(show(v) + " is not one of " + enum_text(*e));
            }
        }
        if (const Json* c = kw("const"); c && !same(*c, v)) scope.fail(show(*c) + " was expected");
        if (scope.settled()) return false;

        // Keywords for one kind of value say nothing about the others: {"minLength": 3} accepts
        // the number 7. Only "type" refuses a value for its kind.
        if (v.is_number()) check_number(s, v, scope);
        if (v.is_string()) check_string(s, v.get_ref<const std::string&>(), v, scope);
        if (scope.settled()) return false;
        if (v.is_object()) check_object(s, v, path, scope, local, depth);
        if (scope.settled()) return false;
        if (v.is_array()) check_array(s, v, path, scope, local, depth);
        if (scope.settled()) return false;

        // Must run before the unevaluated keywords below, which need the annotations that the
        // subschemas add to local here.
        check_combinators(s, v, path, scope, local, depth);
        if (scope.settled()) return false;

        if (v.is_object()) {
            if (const Json* u = kw("unevaluatedProperties")) {
                std::vector<std::string> extra;
                for (const auto& [name, value] : v.items()) {
                    if (!local.properties.count(name)) extra.push_back(name);
                }
                check_extra_properties(*u, v, extra, "Unevaluated properties are not allowed (", path, scope, local,
                                       depth);
            }
        }
        if (v.is_array()) {
            if (const Json* u = kw("unevaluatedItems")) {
                std::vector<std::size_t> extra;
                for (std::size_t i = 0; i < v.size(); ++i) {
                    if (!local.has_item(i)) extra.push_back(i);
                }
                // A false rule gives one message naming all leftover elements; another schema is
                // applied to each of them under its own index.
                if (u->is_boolean() && !u->get<bool>()) {
                    if (!extra.empty()) {
                        std::vector<std::string> shown;
                        for (const auto i : extra) shown.push_back(show(v[i]));
                        scope.fail("Unevaluated items are not allowed (" + quoted_names(shown));
                    }
                } else {
                    for (const auto i : extra) {
                        if (!check_at(*u, v[i], path, std::to_string(i), scope.out, depth)) scope.ok = false;
                    }
                }
                // The leftovers are now accounted for, so an enclosing "unevaluatedItems" finds
                // none. If one of them failed, local is not passed on anyway.
                local.all_items = true;
            }
        }
        // A failed schema leaves no annotations. Otherwise a refused "anyOf" branch could make a
        // property look evaluated and let it slip past "unevaluatedProperties".
        if (scope.ok) evaluated.merge(local);
        return scope.ok;
    }

    // Checks a member or element under its own pointer segment.
    bool check_at(const Json& s, const Json& v, std::string& path, std::string_view token, std::vector<Failure>* out,
                  int depth) {
        // The path is one buffer, lengthened for the child and cut back afterwards, so no string
        // is built per level. From "/edits", token "0" gives "/edits/0" and then "/edits" again.
        const std::size_t mark = path.size();
        append_pointer_token(path, token);
        // A child's annotations speak of the child's own members, so they must not reach the
        // parent's set.
        Evaluated ignored;
        const bool ok = check(s, v, path, out, ignored, depth + 1);
        path.resize(mark);
        return ok;
    }

    // Asks for the answer alone: with no failure list, check may stop at the first fault, and the
    // details of a refused branch stay out of the messages. The path is passed along unchanged, as
    // the value is the same or the caller does not need its index.
    bool valid_under(const Json& s, const Json& v, std::string& path, Evaluated& evaluated, int depth) {
        return check(s, v, path, nullptr, evaluated, depth + 1);
    }

    void check_number(const Json& s, const Json& v, Scope& scope) {
        const auto get = [&](std::string_view key) -> const Json* {
            const auto it = s.find(key);
            return it == s.end() ? nullptr : &*it;
        };
        if (const Json* m = get("multipleOf"); m && !multiple_of(v, *m)) {
            scope.fail(fmt::format("{} is not a multiple of {}", show(v), show(*m)));
        }
        // The older boolean forms make the plain limit exclusive.
        const Json* xmax = get("exclusiveMaximum");
        const Json* xmin = get("exclusiveMinimum");
        // With "maximum": 5 and "exclusiveMaximum": true, 5 is refused. With "exclusiveMaximum": 5
        // as a number the limit stands by itself and is tested separately below, so both keywords
        // may apply at once.
        const bool max_is_exclusive = xmax && xmax->is_boolean() && xmax->get<bool>();
        const bool min_is_exclusive = xmin && xmin->is_boolean() && xmin->get<bool>();
        if (const Json* m = get("maximum")) {
            if (max_is_exclusive ? compare_numbers(v, *m) >= 0 : compare_numbers(v, *m) > 0) {
                scope.fail(show(v) + (max_is_exclusive ? " is greater than or equal to the maximum of "
                                                        : " is greater than the maximum of ") +
                           show(*m));
            }
        }
        if (xmax && xmax->is_number() && compare_numbers(v, *xmax) >= 0) {
            scope.fail(fmt::format("{} is greater than or equal to the maximum of {}", show(v), show(*xmax)));
        }
        if (const Json* m = get("minimum")) {
            if (min_is_exclusive ? compare_numbers(v, *m) <= 0 : compare_numbers(v, *m) < 0) {
                scope.fail(show(v) + (min_is_exclusive ? " is less than or equal to the minimum of "
                                                        : " is less than the minimum of ") +
                           show(*m));
            }
        }
        if (xmin && xmin->is_number() && compare_numbers(v, *xmin) <= 0) {
            scope.fail(fmt::format("{} is less than or equal to the minimum of {}", show(v), show(*xmin)));
        }
    }

    void check_string(const Json& s, const std::string& text, const Json& v, Scope& scope) {
        const std::size_t length = code_points(text);
        // The limit may be written as 10.0 or be very large, so it is compared through number and
        // not converted to a size.
        if (const auto it = s.find("maxLength"); it != s.end() && length > number(*it)) {
            scope.fail(fmt::format("{} is longer than {} character{}", show(v), show(*it), plural(*it, "", "s")));
        }
        if (const auto it = s.find("minLength"); it != s.end() && length < number(*it)) {
            scope.fail(fmt::format("{} is shorter than {} character{}", show(v), show(*it), plural(*it, "", "s")));
        }
        if (const auto it = s.find("pattern"); it != s.end()) {
            const std::string& pattern = it->get_ref<const std::string&>();
            if (!patterns_.at(pattern)->search(text)) scope.fail(fmt::format("{} does not match \"{}\"", show(v), pattern));
        }
        if (const auto it = s.find("format"); it != s.end() && !has_format(it->get<std::string>(), text)) {
            scope.fail(fmt::format("{} is not a \"{}\"", show(v), it->get<std::string>()));
        }
    }

    // Applies one rule to the members no other keyword covered. It serves "additionalProperties"
    // and "unevaluatedProperties" alike; the lead holds the start of the message with its opening
    // parenthesis.
    void check_extra_properties(const Json& rule, const Json& v, const std::vector<std::string>& extra,
                                std::string_view lead, std::string& path, Scope& scope, Evaluated& local, int depth) {
        if (rule.is_boolean() && !rule.get<bool>()) {
            // One message names all the extras, so many unknown members use up one of the few
            // failures shown.
            if (!extra.empty()) scope.fail(std::string(lead) + quoted_names(extra));
        } else {
            for (const auto& name : extra) {
                if (!check_at(rule, v.at(name), path, name, scope.out, depth)) scope.ok = false;
                if (scope.settled()) return;
            }
        }
        // Every extra member now counts as evaluated, so a later "unevaluatedProperties" does not
        // judge it again.
        local.properties.insert(extra.begin(), extra.end());
    }

    void check_object(const Json& s, const Json& v, std::string& path, Scope& scope, Evaluated& local, int depth) {
        const auto get = [&](std::string_view key) -> const Json* {
            const auto it = s.find(key);
            return it == s.end() ? nullptr : &*it;
        };
        const auto dependent_required = [&](const Json& deps) {
            for (const auto& [name, list] : deps.items()) {
                // Entries of "dependencies" that are schemas are left to dependent_schemas below,
                // which in turn skips the arrays; together they cover each entry once. A
                // dependency has no effect while the member that triggers it is absent.
                if (!list.is_array() || !v.contains(name)) continue;
                for (const auto& needed : list) {
                    if (!v.contains(needed.get<std::string>())) {
                        scope.fail(fmt::format("{} is a dependency of {}", show(needed), show(Json(name))));
                    }
                }
            }
        };
        if (const Json* r = get("required")) {
            for (const auto& name : *r) {
                if (!v.contains(name.get<std::string>())) scope.fail(show(name) + " is a required property");
            }
        }
        if (const Json* d = get("dependentRequired")) dependent_required(*d);
        if (const Json* d = get("dependencies")) dependent_required(*d);
        if (const Json* m = get("maxProperties"); m && v.size() > number(*m)) {
            scope.fail(fmt::format("{} has more than {} propert{}", show(v), show(*m), plural(*m, "y", "ies")));
        }
        if (const Json* m = get("minProperties"); m && v.size() < number(*m)) {
            scope.fail(fmt::format("{} has less than {} propert{}", show(v), show(*m), plural(*m, "y", "ies")));
        }
        if (scope.settled()) return;

        const Json* properties = get("properties");
        const Json* pattern_properties = get("patternProperties");
        std::vector<std::string> extra;
        for (const auto& [name, value] : v.items()) {
            // A member can match "properties" and several patterns at once, and all the schemas it
            // matches must accept it. Only one that matches none of them is extra: with property
            // "a" and pattern "^x", the object {a, x1, b} leaves b.
            bool matched = false;
            if (properties) {
                if (const auto it = properties->find(name); it != properties->end()) {
                    matched = true;
                    if (!check_at(*it, value, path, name, scope.out, depth)) scope.ok = false;
                }
            }
            if (pattern_properties) {
                for (const auto& [pattern, sub] : pattern_properties->items()) {
                    if (!patterns_.at(pattern)->search(name)) continue;
                    matched = true;
                    if (!check_at(sub, value, path, name, scope.out, depth)) scope.ok = false;
                }
            }
            if (matched) {
                local.properties.insert(name);
            } else {
                extra.push_back(name);
            }
            if (scope.settled()) return;
        }
        if (const Json* a = get("additionalProperties")) {
            check_extra_properties(*a, v, extra, "Additional properties are not allowed (", path, scope, local, depth);
        }
        if (scope.settled()) return;
        if (const Json* names = get("propertyNames")) {
            for (const auto& [name, value] : v.items()) {
                Evaluated ignored;
                // The name is checked as a string value, but under the object's path, since a name
                // has no pointer of its own.
                if (!check(*names, Json(name), path, scope.out, ignored, depth + 1)) scope.ok = false;
                if (scope.settled()) return;
            }
        }
        const auto dependent_schemas = [&](const Json& deps) {
            for (const auto& [name, sub] : deps.items()) {
                if (sub.is_array() || !v.contains(name)) continue;
                // The schema applies to the whole object, not to the named member, so path stays
                // as it is and the annotations go to local.
                if (!check(sub, v, path, scope.out, local, depth + 1)) scope.ok = false;
            }
        };
        if (const Json* d = get("dependentSchemas")) dependent_schemas(*d);
        if (const Json* d = get("dependencies")) dependent_schemas(*d);
    }

    void check_array(const Json& s, const Json& v, std::string& path, Scope& scope, Evaluated& local, int depth) {
        const auto get = [&](std::string_view key) -> const Json* {
            const auto it = s.find(key);
            return it == s.end() ? nullptr : &*it;
        };
        if (const Json* m = get("maxItems"); m && v.size() > number(*m)) {
            scope.fail(fmt::format("{} has more than {} item{}", show(v), show(*m), plural(*m, "", "s")));
        }
        if (const Json* m = get("minItems"); m && v.size() < number(*m)) {
            scope.fail(fmt::format("{} has less than {} item{}", show(v), show(*m), plural(*m, "", "s")));
        }
        if (const Json* u = get("uniqueItems"); u && u->get<bool>()) {
            bool unique = true;
            for (std::size_t i = 0; unique && i < v.size(); ++i) {
                // Each pair is compared through same, so [1, 1.0] has a repeat. The work grows
                // with the square of the length; the loops stop at the first equal pair.
                for (std::size_t j = i + 1; unique && j < v.size(); ++j) unique = !same(v[i], v[j]);
            }
            if (!unique) scope.fail(show(v) + " has non-unique elements");
        }
        if (scope.settled()) return;

        // A list of schemas: "prefixItems", or "items" in its older tuple form.
        const Json* items = get("items");
        const Json* prefix = get("prefixItems");
        const bool tuple = items && items->is_array();
        if (tuple) prefix = items;
        std::size_t covered = 0;
        if (prefix) {
            // An array shorter than the list is not an error here; the schemas past its end go
            // unused. Requiring the elements is the task of "minItems".
            covered = std::min(prefix->size(), v.size());
            for (std::size_t i = 0; i < covered; ++i) {
                if (!check_at((*prefix)[i], v[i], path, std::to_string(i), scope.out, depth)) scope.ok = false;
                if (scope.settled()) return;
            }
            local.prefix_items = std::max(local.prefix_items, covered);
        }
        // The rule for the elements after the prefix: "additionalItems" beside a tuple, otherwise
        // "items". With two prefix schemas and four elements, covered is 2 and the rule meets
        // indexes 2 and 3.
        const Json* rest = tuple ? get("additionalItems") : items;
        if (rest && (prefix || !tuple)) {
            // After a prefix, false gives one message for all surplus elements. Without a prefix,
            // "items": false goes through the loop below and each element gets its own failure.
            if (rest->is_boolean() && !rest->get<bool>() && prefix) {
                if (v.size() > covered) {
                    std::vector<std::string> shown;
                    for (std::size_t i = covered; i < v.size(); ++i) shown.push_back(show(v[i]));
                    std::string list;
                    for (std::size_t i = 0; i < shown.size(); ++i) list += (i ? ", " : "") + shown[i];
                    scope.fail("Additional items are not allowed (" + list +
                               (shown.size() == 1 ? " was unexpected)" : " were unexpected)"));
                }
            } else {
                for (std::size_t i = covered; i < v.size(); ++i) {
                    if (!check_at(*rest, v[i], path, std::to_string(i), scope.out, depth)) scope.ok = false;
                    if (scope.settled()) return;
                }
            }
            // Whatever the rule was, it has dealt with all the remaining elements, so none is left
            // over for "unevaluatedItems".
            local.all_items = true;
        }
        if (const Json* c = get("contains")) {
            std::size_t matches = 0;
            for (std::size_t i = 0; i < v.size(); ++i) {
                Evaluated ignored;
                if (valid_under(*c, v[i], path, ignored, depth)) {
                    ++matches;
                    // Matching elements count as evaluated one by one, since they may stand
                    // anywhere in the array.
                    local.items.insert(i);
                }
            }
            const Json* min = get("minContains");
            const Json* max = get("maxContains");
            // Without "minContains" one match is needed. A "minContains" of 0 makes this test pass
            // even with no match, while the matches are still recorded as evaluated.
            const long double least = min ? number(*min) : 1;
            if (matches < least) {
                // A minimum of 1 is missed only with no match at all, so "None of" is then exact.
                if (!min || least == 1) {
                    scope.fail(fmt::format("None of {} are valid under the given schema", show(v)));
                } else {
                    scope.fail(fmt::format("{} has less than {} matching item{}", show(v), show(*min),
                                           plural(*min, "", "s")));
                }
            }
            if (max && matches > number(*max)) {
                scope.fail(fmt::format("{} has more than {} matching item{}", show(v), show(*max), plural(*max, "", "s")));
            }
        }
    }

    void check_combinators(const Json& s, const Json& v, std::string& path, Scope& scope, Evaluated& local, int depth) {
        if (const auto it = s.find("allOf"); it != s.end()) {
            for (const auto& sub : *it) {
                // The failures of each part are reported directly, as all of them must hold.
                if (!check(sub, v, path, scope.out, local, depth + 1)) scope.ok = false;
                if (scope.settled()) return;
            }
        }
        if (const auto it = s.find("anyOf"); it != s.end()) {
            bool any = false;
            // The call stands before `|| any` on purpose: the other way round, the first success
            // would skip the later branches, and the annotations of those that also hold would be
            // lost.
            for (const auto& sub : *it) any = valid_under(sub, v, path, local, depth) || any;
            if (!any) scope.fail(show(v) + " is not valid under any of the schemas listed in the 'anyOf' keyword");
        }
        if (const auto it = s.find("oneOf"); it != s.end()) {
            std::size_t valid = 0;
            Evaluated first;
            for (const auto& sub : *it) {
                Evaluated e;
                // Each branch fills a set of its own. Only the first success is kept, and it is
                // merged below only if no second branch held.
                if (valid_under(sub, v, path, e, depth) && ++valid == 1) first = std::move(e);
            }
            if (valid == 0) {
                scope.fail(show(v) + " is not valid under any of the schemas listed in the 'oneOf' keyword");
            } else if (valid > 1) {
                scope.fail(show(v) + " is valid under more than one of the schemas listed in the 'oneOf' keyword");
            } else {
                local.merge(first);
            }
        }
        if (const auto it = s.find("not"); it != s.end()) {
            // A schema that holds here makes the value invalid, so what it evaluated is of no use.
            Evaluated ignored;
            if (valid_under(*it, v, path, ignored, depth)) scope.fail(fmt::format("{} is not allowed for {}", show(*it), show(v)));
        }
        if (const auto it = s.find("if"); it != s.end()) {
            Evaluated condition;
            const bool holds = valid_under(*it, v, path, condition, depth);
            // The annotations of a condition that holds count even when there is no "then". A
            // condition that fails is not an error; it only selects "else".
            if (holds) local.merge(condition);
            const auto branch = s.find(holds ? "then" : "else");
            // The chosen branch reports to the real failure list, so its messages are shown,
            // unlike those of the condition.
            if (branch != s.end() && !check(*branch, v, path, scope.out, local, depth + 1)) scope.ok = false;
        }
    }

    const Json& root_;
    // Ids as written, without a trailing "#", and anchors with a leading "#", each with the schema
    // node it names.
    std::map<std::string, const Json*> ids_;
    // From a schema node that holds a reference to the node it refers to; filled by compile and
    // only read while checking.
    std::map<const Json*, const Json*> refs_;
    std::map<std::string, std::unique_ptr<Pattern>> patterns_;
};

}  // namespace

std::optional<std::string> validate_arguments(const Json& schema, const Json& arguments) {
    // An optional lets the construction sit alone in the try block while the object lives on after
    // it, so only faults of the schema are reported as such.
    std::optional<Validator> validator;
    try {
        validator.emplace(schema);
    } catch (const SchemaFault& e) {
        return fmt::format("Invalid tool schema: {}", e.what());
    }
    std::vector<Failure> failures;
    // Nothing means the arguments are valid. Otherwise the failures are joined into one line with
    // "; ", each led by its path unless it concerns the arguments as a whole, as in: /count: "x"
    // is not of type "integer"; "path" is a required property.
    if (validator->validate(arguments, failures)) return std::nullopt;
    std::string text = "Invalid tool arguments: ";
    for (std::size_t i = 0; i < failures.size() && i < kMaxShown; ++i) {
        if (i) text += "; ";
        if (!failures[i].path.empty()) text += failures[i].path + ": ";
        text += failures[i].message;
    }
    return text;
}

// Like validate_arguments, but keeps the two outcomes apart: the first field carries a schema
// fault, the second the failure of the value. Both are empty for a valid value. Of several
// failures just the first is given, and no fixed text is put before it.
ValueCheck check_value(const Json& schema, const Json& value) {
    std::optional<Validator> validator;
    try {
        validator.emplace(schema);
    } catch (const SchemaFault& e) {
        return ValueCheck{std::string(e.what()), std::nullopt};
    }
    std::vector<Failure> failures;
    if (validator->validate(value, failures) || failures.empty()) return {};
    const Failure& first = failures.front();
    return ValueCheck{std::nullopt, first.path.empty() ? first.message : first.path + ": " + first.message};
}

}  // namespace ralo_agent::validate
