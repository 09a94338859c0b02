/*
 * Converts Python values to JSON and builds Python objects from JSON. Toward JSON, a converter
 * tries the scalar types first and passes what remains to a container step, which calls back into
 * it for the elements, so the recursion goes as deep as the nesting and a shared path of open
 * containers bounds it. The way back keeps an explicit stack and attaches each new container to
 * its parent before filling it. Both directions report failure through a pending Python exception.
 */
#include "py_json.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace ralo_py {
namespace {

// Holds the state of one conversion: convert and container call each other, and path_ grows and
// shrinks with them. After a failure the output may be half filled and must be dropped.
class ToJson {
public:
    bool convert(PyObject* value, Json& out) {
        if (value == Py_None) {
            out = nullptr;
            return true;
        }
        // Tested before the integers because bool is a subclass of int: True would otherwise come
        // out as 1.
        if (Py_IS_TYPE(value, &PyBool_Type)) {
            out = value == Py_True;
            return true;
        }
        // Strings must be caught before the container fallback: a str is iterable and yields
        // strings again, so it would nest until the depth limit.
        if (PyUnicode_Check(value)) {
            Py_ssize_t size = 0;
            const char* data = PyUnicode_AsUTF8AndSize(value, &size);
            if (data == nullptr) return false;
            out = std::string(data, static_cast<std::size_t>(size));
            return true;
        }
        // An integer out of range returns false with no error set, passes the float and dict
        // tests, and ends in the container step, which reports that an int cannot be converted.
        if (PyLong_Check(value) && integer(value, out)) return true;
        if (PyErr_Occurred()) return false;
        if (PyFloat_Check(value)) {
            const double d = PyFloat_AsDouble(value);
            // -1.0 is both a valid value and the error marker, so the error indicator decides.
            if (d == -1.0 && PyErr_Occurred()) return false;
            if (!std::isfinite(d)) {
                PyErr_SetString(PyExc_TypeError, "JSON cannot represent NaN or infinity");
                return false;
            }
            out = d;
            return true;
        }
        if (PyDict_Check(value)) return container(value, out, true);
        // Anything iterable becomes an array, tuples, sets and generators included; a generator is
        // used up by this.
        return container(value, out, false);
    }

private:
    // False without an error when the integer is outside the JSON range.
    static bool integer(PyObject* value, Json& out) {
        int overflow = 0;
        const long long signed_value = PyLong_AsLongLongAndOverflow(value, &overflow);
        if (signed_value == -1 && PyErr_Occurred()) return false;
        if (overflow == 0) {
            // Non-negative values are stored unsigned, so 5 has the same JSON number type as
            // 2**63, which fits only the unsigned range; -5 is stored signed.
            if (signed_value >= 0) {
                out = static_cast<std::uint64_t>(signed_value);
            } else {
                out = static_cast<std::int64_t>(signed_value);
            }
            return true;
        }
        if (overflow < 0) return false;
        // Reached for values above 2**63 - 1. Up to 2**64 - 1 they fit here; 2**64 raises
        // OverflowError, which is cleared to signal "out of range" without an error.
        const unsigned long long unsigned_value = PyLong_AsUnsignedLongLong(value);
        if (unsigned_value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
            if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return false;
            PyErr_Clear();
            return false;
        }
        out = static_cast<std::uint64_t>(unsigned_value);
        return true;
    }

    bool container(PyObject* value, Json& out, bool is_dict) {
        // Compares identities along the open path, not with all values seen: [a, a] converts a
        // twice, while a list appended to itself is refused.
        if (std::find(path_.begin(), path_.end(), value) != path_.end()) {
            PyErr_SetString(PyExc_ValueError, "cannot convert a value that contains itself to JSON");
            return false;
        }
        // The path holds the containers already open, so with 127 of them this value would be the
        // 128th level and is refused.
        if (static_cast<int>(path_.size()) >= kMaxConvertDepth) {
            PyErr_Format(PyExc_ValueError, "cannot convert a value nested deeper than %d levels to JSON",
                         kMaxConvertDepth);
            return false;
        }
        if (!is_dict) {
            PyRef iterator(PyObject_GetIter(value));
            if (!iterator) {
                PyErr_Clear();
                PyRef name(PyType_GetName(Py_TYPE(value)));
                if (!name) return false;
                PyErr_Format(PyExc_TypeError, "cannot convert %U to JSON", name.get());
                return false;
            }
            path_.push_back(value);
            const bool ok = array(iterator.get(), out);
            path_.pop_back();
            return ok;
        }
        path_.push_back(value);
        const bool ok = object(value, out);
        path_.pop_back();
        return ok;
    }

    bool array(PyObject* iterator, Json& out) {
        out = Json::array();
        while (PyRef item{PyIter_Next(iterator)}) {
            Json element;
            if (!convert(item.get(), element)) return false;
            out.push_back(std::move(element));
        }
        // PyIter_Next returns null both at the end and on an error; the indicator tells them
        // apart.
        return !PyErr_Occurred();
    }

    // PyDict_Next lends its references, so both are made owned inside the critical section, before
    // another thread can change the dict. The macros open and close a block, so the result leaves
    // through a variable instead of a return.
    static bool fetch_entry(PyObject* dict, Py_ssize_t& pos, PyRef& key, PyRef& value) {
        PyObject *k = nullptr, *v = nullptr;
        bool found = false;
#ifdef Py_BEGIN_CRITICAL_SECTION
        Py_BEGIN_CRITICAL_SECTION(dict);
#endif
        found = PyDict_Next(dict, &pos, &k, &v) != 0;
        if (found) {
            key = PyRef::borrow(k);
            value = PyRef::borrow(v);
        }
#ifdef Py_END_CRITICAL_SECTION
        Py_END_CRITICAL_SECTION();
#endif
        return found;
    }

    bool object(PyObject* dict, Json& out) {
        const Py_ssize_t start_size = PyDict_Size(dict);
        out = Json::object();
        ralo_runtime::json::reserve_members(out, static_cast<std::size_t>(start_size));
        // Members are appended straight to the object's vector: its own
        // insertion scans every member for the key, which makes a dict of
        // many keys quadratic (a million keys held the GIL for minutes).
        // Keys of str subclasses may still share a text; the index finds
        // those, and the later value replaces the earlier one in its place.
        auto& members = static_cast<ObjectVector&>(out.get_ref<Json::object_t&>());
        // Maps a key's text to its position in members.
        std::unordered_map<std::string, std::size_t> index;
        index.reserve(static_cast<std::size_t>(start_size));
        Py_ssize_t pos = 0;
        Py_ssize_t seen = 0;
        for (;;) {
            // Converting a value can run Python code that changes this dict, so the size is
            // checked again before each step.
            if (PyDict_Size(dict) != start_size) {
                PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
                return false;
            }
            PyRef key, value;
            if (!fetch_entry(dict, pos, key, value)) break;
            // Catches changes that keep the size: if one key is removed and another added during
            // the walk of three entries, a fourth may turn up. This also keeps the appends within
            // the reserved room.
            if (++seen > start_size) {
                PyErr_SetString(PyExc_RuntimeError, "dictionary keys changed during iteration");
                return false;
            }
            if (!PyUnicode_Check(key.get())) {
                PyErr_SetString(PyExc_TypeError, "JSON object keys must be strings");
                return false;
            }
            Py_ssize_t size = 0;
            // The bytes belong to the key object, which the owned reference keeps alive while the
            // value is converted.
            const char* data = PyUnicode_AsUTF8AndSize(key.get(), &size);
            if (data == nullptr) return false;
            Json member;
            if (!convert(value.get(), member)) return false;
            std::string name(data, static_cast<std::size_t>(size));
            // The index copies the name, leaving it free to be moved below. For keys "a", "b" and
            // a second "a", the lookup yields position 0, and the result keeps the order a, b with
            // the last value.
            const auto [at, fresh] = index.try_emplace(name, members.size());
            if (!fresh) {
                members[at->second].second = std::move(member);
                continue;
            }
            // Never past the reserved room (checked above), so no member is
            // copied by a reallocation.
            assert(members.size() < members.capacity());
            members.emplace_back(std::move(name), std::move(member));
        }
        return true;
    }

    using ObjectVector = std::vector<Json::object_t::value_type, Json::object_t::allocator_type>;

    // The pointers are borrowed: the caller or an enclosing loop's reference keeps each container
    // alive while it is listed.
    std::vector<PyObject*> path_;  // the containers being converted, outermost first
};

PyObject* scalar_to_py(const Json& value) {
    switch (value.type()) {
        case Json::value_t::boolean: return PyBool_FromLong(value.get<bool>() ? 1 : 0);
        case Json::value_t::number_unsigned: return PyLong_FromUnsignedLongLong(value.get<std::uint64_t>());
        case Json::value_t::number_integer: return PyLong_FromLongLong(value.get<std::int64_t>());
        case Json::value_t::number_float: return PyFloat_FromDouble(value.get<double>());
        case Json::value_t::string: {
            const auto& s = value.get_ref<const std::string&>();
            // Invalid UTF-8 is replaced, so bad bytes do not make the conversion fail.
            return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
        }
        default: Py_RETURN_NONE;
    }
}

// A list starts at its final length with null slots, which json_to_py fills by index; a dict
// starts empty.
PyObject* empty_container(const Json& value) {
    return value.is_array() ? PyList_New(static_cast<Py_ssize_t>(value.size())) : PyDict_New();
}

}  // namespace

std::optional<Json> py_to_json(PyObject* value) {
    Json out;
    ToJson converter;
    if (!converter.convert(value, out)) return std::nullopt;
    return out;
}

// Walks depth first. For {"a": [1, 2]} the root dict is made, an empty list is stored under "a"
// and pushed, 1 and 2 fill it, then both frames are popped.
PyObject* json_to_py(const Json& value) {
    if (!value.is_structured()) return scalar_to_py(value);
    // One frame per container being filled; children are built in place,
    // so any depth costs heap, not stack.
    struct Frame {
        const Json* node;
        PyObject* target;  // owned by its parent (or by `root`)
        std::size_t index;
    };
    PyRef root(empty_container(value));
    if (!root) return nullptr;
    std::vector<Frame> stack{{&value, root.get(), 0}};
    while (!stack.empty()) {
        Frame& frame = stack.back();
        if (frame.index == frame.node->size()) {
            stack.pop_back();
            continue;
        }
        // Advanced before a child is pushed, so this frame resumes at the next sibling.
        const std::size_t i = frame.index++;
        const Json* child = nullptr;
        const std::string* key = nullptr;
        if (frame.node->is_array()) {
            child = &(*frame.node)[i];
        } else {
            const auto& members = frame.node->get_ref<const Json::object_t&>();
            const auto& member = *(members.begin() + static_cast<std::ptrdiff_t>(i));
            key = &member.first;
            child = &member.second;
        }
        PyObject* target = frame.target;
        const bool into_list = frame.node->is_array();
        PyRef item(child->is_structured() ? empty_container(*child) : scalar_to_py(*child));
        // Dropping root on an early return frees all that was built, since finished and
        // half-filled containers already hang from it.
        if (!item) return nullptr;
        PyObject* borrowed = item.get();
        if (into_list) {
            // Takes over the item's reference and does not release an old entry, which is right
            // because the slot is still null.
            PyList_SET_ITEM(target, static_cast<Py_ssize_t>(i), item.release());
        } else {
            PyRef py_key(PyUnicode_DecodeUTF8(key->data(), static_cast<Py_ssize_t>(key->size()), "replace"));
            // The dict takes its own reference, so the borrowed pointer stays valid for the push
            // after item lets go.
            if (!py_key || PyDict_SetItem(target, py_key.get(), item.get()) < 0) return nullptr;
        }
        if (child->is_structured()) stack.push_back({child, borrowed, 0});  // `frame` is invalid from here
    }
    return root.release();
}

}  // namespace ralo_py
