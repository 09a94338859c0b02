#include "ralo_runtime/json/value.hpp"

#include <boost/container/small_vector.hpp>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace ralo_runtime::json {
namespace {

bool equal_integers(const Value& a, const Value& b) noexcept {
    const bool au = a.is_number_unsigned(), bu = b.is_number_unsigned();
    if (au && bu) return a.get_ref<const Value::number_unsigned_t&>() == b.get_ref<const Value::number_unsigned_t&>();
    if (!au && !bu) return a.get_ref<const Value::number_integer_t&>() == b.get_ref<const Value::number_integer_t&>();
    const Value& u = au ? a : b;
    const Value& s = au ? b : a;
    const auto sv = s.get_ref<const Value::number_integer_t&>();
    return sv >= 0 && static_cast<std::uint64_t>(sv) == u.get_ref<const Value::number_unsigned_t&>();
}

}  // namespace

namespace {

// Compares two values without looking into their members; for two
// containers of the same kind and size it returns true and leaves the
// members to the caller.
bool equal_shallow(const Value& a, const Value& b) noexcept {
    using T = Value::value_t;
    const bool ai = a.is_number_integer(), bi = b.is_number_integer();
    if (ai || bi) return ai && bi && equal_integers(a, b);
    if (a.type() != b.type()) {
        // discarded and null are both "null" for our purposes
        return a.is_null() && b.is_null();
    }
    switch (a.type()) {
        case T::null:
        case T::discarded:
            return true;
        case T::boolean:
            return a.get<bool>() == b.get<bool>();
        case T::number_float:
            return a.get_ref<const Value::number_float_t&>() == b.get_ref<const Value::number_float_t&>();
        case T::string:
            return a.get_ref<const std::string&>() == b.get_ref<const std::string&>();
        case T::binary:
            return a.get_binary() == b.get_binary();
        case T::array:
        case T::object:
            return a.size() == b.size();
        default:
            return false;
    }
}

}  // namespace

// Iterative (a pending list of pairs), so any depth compares without growing
// the call stack.
bool equal(const Value& a, const Value& b) noexcept {
    // Running out of memory here ends the process (noexcept), as any
    // allocation failure does.
    std::vector<std::pair<const Value*, const Value*>> pending;
    pending.emplace_back(&a, &b);
    while (!pending.empty()) {
        const auto [x, y] = pending.back();
        pending.pop_back();
        if (!equal_shallow(*x, *y)) return false;
        if (x->is_array()) {
            const auto& xs = x->get_ref<const Value::array_t&>();
            const auto& ys = y->get_ref<const Value::array_t&>();
            for (std::size_t i = 0; i < xs.size(); ++i) pending.emplace_back(&xs[i], &ys[i]);
        } else if (x->is_object()) {
            // Members pair by position while the keys line up (the usual
            // case: both sides written or read in the same order); from the
            // first difference on they are found through an index of `y`.
            // The object's own lookup scans every member, which made wide
            // objects quadratic to compare.
            const auto& xs = x->get_ref<const Value::object_t&>();
            const auto& ys = y->get_ref<const Value::object_t&>();
            std::unordered_map<std::string_view, const Value*> index;
            auto yi = ys.begin();
            for (auto xi = xs.begin(); xi != xs.end(); ++xi, ++yi) {
                if (index.empty() && xi->first == yi->first) {
                    pending.emplace_back(&xi->second, &yi->second);
                    continue;
                }
                if (index.empty()) {
                    index.reserve(ys.size());
                    for (const auto& member : ys) index.try_emplace(member.first, &member.second);
                }
                const auto it = index.find(xi->first);
                if (it == index.end()) return false;
                pending.emplace_back(&xi->second, it->second);
            }
        }
    }
    return true;
}

using ObjectVector = std::vector<Value::object_t::value_type, Value::object_t::allocator_type>;

void reserve_members(Value& object, std::size_t count) {
    auto& members = static_cast<ObjectVector&>(object.get_ref<Value::object_t&>());
    if (members.capacity() >= count) return;
    ObjectVector grown;
    grown.reserve(count);
    for (auto& m : members) grown.emplace_back(m.first, std::move(m.second));
    members.swap(grown);
}

namespace {

// Walks the containers of `v` depth first without recursion, entering those
// at most `levels` deep; each container member one level past that is given
// to `past` and not entered. `past` returns true to end the walk, which then
// returns true. `V` is Value or const Value.
template <class V, class Past>
bool walk_past_depth(V& v, std::size_t levels, Past past) {
    // The containers entered so far, each with the next member to look at.
    struct Walking {
        V* container;
        std::size_t next;
    };
    using Array = std::conditional_t<std::is_const_v<V>, const Value::array_t, Value::array_t>;
    using Object = std::conditional_t<std::is_const_v<V>, const Value::object_t, Value::object_t>;
    boost::container::small_vector<Walking, 8> stack{{&v, 0}};
    while (!stack.empty()) {
        Walking& w = stack.back();
        if (w.next == w.container->size()) {
            stack.pop_back();
            continue;
        }
        const std::size_t i = w.next++;
        V& member = w.container->is_array()
                        ? w.container->template get_ref<Array&>()[i]
                        : (w.container->template get_ref<Object&>().begin() + static_cast<std::ptrdiff_t>(i))->second;
        if (!member.is_structured()) continue;
        if (stack.size() >= levels) {
            if (past(member)) return true;
            continue;
        }
        stack.push_back({&member, 0});
    }
    return false;
}

}  // namespace

bool nests_deeper_than(const Value& v, int levels) {
    if (!v.is_structured()) return false;
    if (levels < 1) return true;
    return walk_past_depth(v, static_cast<std::size_t>(levels), [](const Value&) { return true; });
}

std::size_t cut_deeper_than(Value& v, int levels, const Value& stand_in) {
    if (!v.is_structured()) return 0;
    if (levels < 1) {
        v = stand_in;
        return 1;
    }
    std::size_t cut = 0;
    walk_past_depth(v, static_cast<std::size_t>(levels), [&](Value& member) {
        member = stand_in;
        ++cut;
        return false;
    });
    return cut;
}

Value deep_copy(const Value& v) {
    // A container copied so far: its members exist as nulls, the ones from
    // `next` on still to be filled.
    struct Filling {
        const Value* source;
        Value* target;
        std::size_t next;
    };
    // Copies a scalar whole; gives a container its kind and its members as
    // nulls and returns true.
    const auto start = [](const Value& from, Value& to) {
        if (from.is_array()) {
            to = Value::array();
            to.get_ref<Value::array_t&>().resize(from.size());
            return !from.empty();
        }
        if (from.is_object()) {
            to = Value::object();
            auto& members = static_cast<ObjectVector&>(to.get_ref<Value::object_t&>());
            members.reserve(from.size());
            for (const auto& m : from.get_ref<const Value::object_t&>()) members.emplace_back(m.first, Value());
            return !from.empty();
        }
        to = from;
        return false;
    };
    Value out;
    // Most values copied (tool-call arguments, details) are a few levels
    // deep: their copy needs no allocation of its own for the stack.
    boost::container::small_vector<Filling, 8> stack;
    if (start(v, out)) stack.push_back({&v, &out, 0});
    while (!stack.empty()) {
        Filling& f = stack.back();
        if (f.next == f.source->size()) {
            stack.pop_back();
            continue;
        }
        const std::size_t i = f.next++;
        const Value* from;
        Value* to;
        if (f.source->is_array()) {
            from = &f.source->get_ref<const Value::array_t&>()[i];
            to = &f.target->get_ref<Value::array_t&>()[i];
        } else {
            const auto off = static_cast<std::ptrdiff_t>(i);
            from = &(f.source->get_ref<const Value::object_t&>().begin() + off)->second;
            to = &(f.target->get_ref<Value::object_t&>().begin() + off)->second;
        }
        if (start(*from, *to)) stack.push_back({from, to, 0});
    }
    return out;
}

void append_float_text(std::string& out, double d) {
    if (std::isnan(d)) {
        out += "NaN";
        return;
    }
    if (std::isinf(d)) {
        out += d < 0 ? "-inf" : "inf";
        return;
    }
    if (std::signbit(d)) out += '-';
    d = std::fabs(d);
    if (d == 0.0) {
        out += "0.0";
        return;
    }
    // Shortest round-trip digits in scientific form: d[.ddd]e±XX.
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    const auto epos = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, epos)) {
        if (c != '.') digits += c;
    }
    const int exp10 = std::atoi(std::string(sci.substr(epos + 1)).c_str());
    // value = 0.d1d2...dn x 10^E
    const int e = exp10 + 1;
    const int n = static_cast<int>(digits.size());
    if (e > 0 && e <= 16) {
        if (n <= e) {
            out += digits;
            out.append(static_cast<std::size_t>(e - n), '0');
            out += ".0";
        } else {
            out.append(digits, 0, static_cast<std::size_t>(e));
            out += '.';
            out.append(digits, static_cast<std::size_t>(e));
        }
    } else if (e > -5 && e <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-e), '0');
        out += digits;
    } else {
        out += digits[0];
        if (n > 1) {
            out += '.';
            out.append(digits, 1);
        }
        out += 'e';
        out += std::to_string(e - 1);
    }
}

std::string float_text(double d) {
    std::string s;
    append_float_text(s, d);
    return s;
}

}  // namespace ralo_runtime::json
