// MockProvider: the scripted offline provider, started on the shared
// runtime and stopped when the object is stopped or released.
#include "bridge.hpp"
#include "classes.hpp"
#include "py_json.hpp"

#include "ralo_runtime/error.hpp"
#include "ralo_sdk/mock.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace ralo_py {
namespace {

using ralo_sdk::mock::MockCacheUsage;
using ralo_sdk::mock::MockProvider;
using ralo_sdk::mock::MockScript;
using ralo_sdk::mock::MockToolCall;
using ralo_sdk::mock::MockTurn;

// What a MockProvider object holds. `stop` empties the optional under exclusive access, while
// `requests` and `catalog_path` look at it under shared access, so both have to cope with finding
// it empty.
struct MockPayload {
    explicit MockPayload(MockProvider p) : provider(std::move(p)) {}
    std::optional<MockProvider> provider;  // none once stopped
};

bool fail_script(const char* text) {
    PyErr_SetString(PyExc_ValueError, text);
    return false;
}

// A count of tokens under `key`, 0 when the key is absent.
bool read_token_count(const Json& usage, const char* key, std::uint64_t& out) {
    // False comes back with no Python error set: read_script raises one message that covers both
    // counts. An absent key leaves `out` as the caller initialised it.
    const auto found = usage.find(key);
    if (found == usage.end()) return true;
    if (found->is_number_unsigned()) {
        out = found->get<std::uint64_t>();
        return true;
    }
    // A non-negative count may also be stored as a signed integer, so 5 is accepted either way;
    // -1, 2.0 and "3" are refused.
    if (!found->is_number_integer() || found->get<std::int64_t>() < 0) return false;
    out = static_cast<std::uint64_t>(found->get<std::int64_t>());
    return true;
}

// The script's shape, checked before anything starts.
bool read_script(const Json& json, MockScript& script) {
    // For example, [[{"text": "hi"}, {"usage": {"cacheRead": 10}}], [{"toolCall": {"name":
    // "ls"}}]] gives two turns: the first of two pieces, the second a call of "ls" with id
    // "call_1" and an empty arguments object. On false a ValueError is set, and `script` may
    // already hold the turns before the bad one.
    if (!json.is_array()) return fail_script("the script must be a list of turns");
    for (const auto& turn_json : json) {
        if (!turn_json.is_array()) return fail_script("each turn must be a list of pieces");
        std::vector<MockTurn> turn;
        for (const auto& piece : turn_json) {
            if (!piece.is_object()) return fail_script("each piece must have a 'text', 'toolCall' or 'usage' key");
            const auto text = piece.find("text");
            // Keys are tried in the order text, usage, toolCall, and one piece yields one entry:
            // with a string text beside a toolCall, the toolCall is ignored. A text that is not a
            // string does not end the search, so the later keys still get their chance.
            if (text != piece.end() && text->is_string()) {
                turn.emplace_back(text->get<std::string>());
                continue;
            }
            const auto usage = piece.find("usage");
            if (usage != piece.end()) {
                MockCacheUsage cache;
                if (!usage->is_object() || !read_token_count(*usage, "cacheRead", cache.read) ||
                    !read_token_count(*usage, "cacheWrite", cache.write)) {
                    return fail_script("a usage piece holds 'cacheRead' and 'cacheWrite' counts, each a whole number from 0");
                }
                turn.emplace_back(cache);
                continue;
            }
            const auto call = piece.find("toolCall");
            if (call == piece.end()) return fail_script("each piece must have a 'text', 'toolCall' or 'usage' key");
            if (!call->is_object()) return fail_script("a toolCall needs a name");
            const auto name = call->find("name");
            if (name == call->end() || !name->is_string()) return fail_script("a toolCall needs a name");
            MockToolCall tool;
            const auto id = call->find("id");
            // An id that is missing or not a string becomes "call_1", the same for each such call,
            // so a script that has to tell calls apart gives its own ids.
            tool.id = id != call->end() && id->is_string() ? id->get<std::string>() : "call_1";
            tool.name = name->get<std::string>();
            const auto args = call->find("arguments");
            // The arguments may be any JSON value; they are copied without a check of their type.
            tool.arguments = args != call->end() ? ralo_runtime::json::deep_copy(*args) : Json::object();
            turn.emplace_back(std::move(tool));
        }
        script.turns.push_back(std::move(turn));
    }
    return true;
}

// The operating system's text of a failed start: the innermost message of
// the chain ("No such file or directory (os error 2)").
std::string mock_error_text(const ralo_runtime::Error& e) {
    const ralo_runtime::Error* inner = &e;
    while (inner->cause() != nullptr) inner = inner->cause();
    return inner->message();
}

// The parameters are taken by value because the coroutine can outlive the call that made it, and
// references into mock_start's frame would dangle. The Python object for the provider is made
// later, in `build`.
ralo_runtime::Task<Outcome> mock_start_body(std::string directory, MockScript script, ralo_runtime::Take take) {
    // The start's first step makes the directory: given up before it, the
    // start never begins, and once begun it is the caller's.
    if (!take.take()) co_return outcome_none();
    // Success is judged by this optional and not by `failure`, since an exception's message may be
    // empty.
    std::optional<MockProvider> started;
    std::string failure;
    try {
        started.emplace(co_await MockProvider::start(std::filesystem::path(directory), std::move(script)));
    } catch (const ralo_runtime::Error& e) {
        failure = mock_error_text(e);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (!started) co_return outcome_ralo_error(std::move(failure));
    // Copies of the lambda share this one provider. If `build` never runs, the provider is
    // destroyed with the last copy.
    auto holder = std::make_shared<std::optional<MockProvider>>(std::move(started));
    Outcome outcome;
    outcome.build = [holder]() -> PyObject* {
        PyObject* type = mock_provider_type();
        if (type == nullptr || !*holder) return nullptr;
        MockProvider provider = std::move(**holder);
        // An optional whose value was moved out still counts as filled, so it is emptied by hand;
        // from here the provider has a single owner.
        holder->reset();
        return new_instance<MockPayload>(type, std::move(provider));
    };
    co_return outcome;
}

// Arguments are bound, converted and checked before the coroutine is created, so a bad directory
// or script raises at the call itself and not when the result is awaited.
PyObject* mock_start(PyObject*, PyObject* args, PyObject* kwargs) {
    PyObject* a[2];
    if (!bind_arguments("MockProvider.start", args, kwargs, {"directory", "script"}, 2, a)) return nullptr;
    std::string directory;
    if (!read_path(a[0], directory)) {
        add_argument_note("directory");
        return nullptr;
    }
    auto json = py_to_json(a[1]);
    if (!json) return nullptr;
    MockScript script;
    if (!read_script(*json, script)) return nullptr;
    // The body and the awaitable are given the same Take; the body's `take()` decides whether the
    // start goes ahead.
    ralo_runtime::Take take;
    return start_awaitable_deciding(mock_start_body(std::move(directory), std::move(script), take),
                                    ralo_runtime::CancellationToken(), take);
}

// After `stop` this gives an empty list, whereas `catalog_path` raises.
PyObject* mock_requests(PyObject* self, PyObject*) {
    auto* inst = reinterpret_cast<Instance<MockPayload>*>(self);
    SharedAccess access(inst->access);
    if (!access || refused_in_forked_child()) return nullptr;
    if (!inst->payload.provider) return PyList_New(0);
    const auto bodies = inst->payload.provider->requests();
    PyRef list(PyList_New(static_cast<Py_ssize_t>(bodies.size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < bodies.size(); ++i) {
        PyObject* item = json_to_py(bodies[i]);
        // The list is released half filled here; its unset slots are null, which a list's
        // deallocation allows.
        if (item == nullptr) return nullptr;
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
    }
    return list.release();
}

PyObject* mock_stop(PyObject* self, PyObject*) {
    auto* inst = reinterpret_cast<Instance<MockPayload>*>(self);
    // The fork check comes first, so a refusal there cannot leave the exclusive access held. If
    // another call is using the object, the acquire fails at once with a RuntimeError and the
    // provider keeps running.
    if (refused_in_forked_child() || !inst->access.acquire_exclusive()) return nullptr;
    std::optional<MockProvider> stopping = std::exchange(inst->payload.provider, std::nullopt);
    inst->access.release_exclusive();
    // The provider is destroyed after the access is given back, so calls made meanwhile find the
    // object stopped instead of being refused as borrowed. A second `stop` has nothing to destroy
    // and returns None.
    stopping.reset();
    Py_RETURN_NONE;
}

PyObject* mock_catalog_path(PyObject* self, void*) {
    auto* inst = reinterpret_cast<Instance<MockPayload>*>(self);
    SharedAccess access(inst->access);
    if (!access || refused_in_forked_child()) return nullptr;
    if (!inst->payload.provider) {
        PyErr_SetString(PyExc_RuntimeError, "the mock provider was already stopped");
        return nullptr;
    }
    const std::string path = inst->payload.provider->catalog_path().string();
    // Bytes of the path that are not UTF-8 become replacement characters instead of raising.
    return PyUnicode_DecodeUTF8(path.data(), static_cast<Py_ssize_t>(path.size()), "replace");
}

// `start` is static because the type cannot be instantiated from Python, so there is no object to
// call it on. Its function takes keywords and has one parameter more than PyCFunction, hence the
// cast by way of a plain function pointer; METH_KEYWORDS must stay in step with that signature.
PyMethodDef mock_methods[] = {
    {"start", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&mock_start)),
     METH_VARARGS | METH_KEYWORDS | METH_STATIC,
     "start(directory, script)\n--\n\nStart the scripted provider on the loopback interface and return an "
     "awaitable of it.\n\n`directory` (a str or os.PathLike) receives the `models.json` that names the\n"
     "provider `mock` and its model `mock-1` (the `catalog_path`); `script` is a\nlist of turns, each a list of "
     "pieces ({\"text\": ...}, {\"toolCall\": ...},\n{\"usage\": ...}) answered together as one reply, in "
     "order."},
    {"requests", mock_requests, METH_NOARGS,
     "requests($self)\n--\n\nEvery request body the provider received, as dictionaries."},
    {"stop", mock_stop, METH_NOARGS, "stop($self)\n--\n\nStop the server."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef mock_getset[] = {
    {"catalog_path", mock_catalog_path, nullptr, "Path of the generated `models.json`.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot mock_slots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "Start the scripted offline provider used by the tests and the demo.\n\n`directory` receives a "
                    "`models.json` naming the provider. The returned\nobject keeps the server alive until it is "
                    "dropped, and exposes that path.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc_instance<MockPayload>)},
    {Py_tp_methods, mock_methods},
    {Py_tp_getset, mock_getset},
    {0, nullptr},
};

// Instances are made by the `build` step of a start. The size covers the whole Instance with its
// payload, and without the base-type flag Python code cannot subclass it.
PyType_Spec mock_spec = {
    "ralo_sdk._ralo.MockProvider",
    static_cast<int>(sizeof(Instance<MockPayload>)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    mock_slots,
};

}  // namespace

PyObject* mock_provider_type() {
    static std::atomic<PyObject*> slot{nullptr};
    return once_type(slot, mock_spec);
}

}  // namespace ralo_py
