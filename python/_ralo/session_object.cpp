// Session: one conversation with the agent. Creation reads the options
// dict on the calling thread and assembles the engine on the shared
// runtime; the other methods are thin layers over the SDK session.
#include "bridge.hpp"
#include "classes.hpp"
#include "event_stream_object.hpp"
#include "images.hpp"
#include "py_json.hpp"
#include "queued_prompt_future.hpp"

#include "ralo_ai/types.hpp"
#include "ralo_ai/unicode.hpp"
#include "ralo_runtime/exit.hpp"
#include "ralo_runtime/json/error.hpp"
#include "ralo_runtime/runtime.hpp"
#include "ralo_sdk/options.hpp"
#include "ralo_sdk/protocol.hpp"
#include "ralo_sdk/session.hpp"
#include "ralo_sdk/tools.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace ralo_py {
namespace {

using ralo_sdk::options::SessionOptions;
using ralo_sdk::options::SessionSource;
using SdkSession = ralo_sdk::session::Session;
using ralo_sdk::session::PromptArgs;
using ralo_sdk::session::SdkError;
using ralo_sdk::session::StreamingBehavior;

// How long a close waits for what it stopped to be stored: a stopped run
// stores its reply and a stopped command its result within moments, and a
// host that ends right after close() keeps them. The bound keeps a close
// from hanging on work that does not end.
constexpr std::chrono::seconds kCloseStoreWait{5};

struct SessionPayload {
    explicit SessionPayload(std::shared_ptr<SdkSession> s) : session(std::move(s)) {}
    SessionPayload(const SessionPayload&) = delete;
    SessionPayload& operator=(const SessionPayload&) = delete;
    // Dropping the last reference does what close() does: the runs, the
    // shell command and the MCP servers would otherwise go on with nobody
    // left to see them (runs in flight hold the engine's session). It does
    // not wait for what it stopped to be stored: it runs with the
    // interpreter held, which the stopped work may need; the rest of the
    // close runs on by itself. In a forked child, or once the engine
    // stopped for the exit, nothing would run it: it is done here.
    ~SessionPayload() {
        try {
            if (!session) return;
            if (ralo_runtime::in_forked_child() || ralo_runtime::exiting()) {
                session->close();
            } else {
                (void)session->close_in_background(kCloseStoreWait);
            }
        } catch (const std::exception&) {
            // Nothing to report to.
        }
    }
    std::shared_ptr<SdkSession> session;
};

std::shared_ptr<SdkSession> session_of(PyObject* self) { return payload_of<SessionPayload>(self).session; }

// One option of the dict: a new reference, null when absent or None (an
// error may then be set).
PyRef option_value(PyObject* dict, const char* key) {
    PyRef py_key(PyUnicode_FromString(key));
    if (!py_key) return {};
#if PY_VERSION_HEX >= 0x030D0000
    PyObject* value = nullptr;
    if (PyDict_GetItemRef(dict, py_key.get(), &value) <= 0) return {};
    PyRef held(value);
#else
    PyRef held = PyRef::borrow(PyDict_GetItemWithError(dict, py_key.get()));
    if (!held) return {};
#endif
    if (held.get() == Py_None) return {};
    return held;
}

template <class Store>
bool string_option(PyObject* dict, const char* key, Store store) {
    PyRef value = option_value(dict, key);
    if (!value) return !PyErr_Occurred();
    std::string text;
    if (!read_str(value.get(), text)) return false;
    store(std::move(text));
    return true;
}

// A path: a str or an os.PathLike. `Path` is a path or an optional one.
template <class Path>
bool path_option(PyObject* dict, const char* key, Path& out) {
    PyRef value = option_value(dict, key);
    if (!value) return !PyErr_Occurred();
    std::string text;
    if (!read_path(value.get(), text)) return false;
    out = std::filesystem::path(std::move(text));
    return true;
}

bool is_numpy_bool(PyObject* value) {
    const char* name = Py_TYPE(value)->tp_name;
    return std::strcmp(name, "numpy.bool_") == 0 || std::strcmp(name, "numpy.bool") == 0;
}

bool flag_option(PyObject* dict, const char* key, bool& out) {
    PyRef value = option_value(dict, key);
    if (!value) return !PyErr_Occurred();
    if (value.get() == Py_True || value.get() == Py_False) {
        out = value.get() == Py_True;
        return true;
    }
    if (is_numpy_bool(value.get())) {
        const int truth = PyObject_IsTrue(value.get());
        if (truth < 0) return false;
        out = truth == 1;
        return true;
    }
    raise_wrong_type(value.get(), "bool");
    return false;
}

bool is_sequence(PyObject* value) {
    if (PySequence_Check(value)) return true;
    PyRef abc(PyImport_ImportModule("collections.abc"));
    if (!abc) return false;
    PyRef sequence(PyObject_GetAttrString(abc.get(), "Sequence"));
    if (!sequence) return false;
    const int is = PyObject_IsInstance(value, sequence.get());
    return is == 1;
}

// The name of `known` closest to `name`, ignoring case, by difflib's measure
// (as close as Python's own suggestions ask); empty when none is close.
// False with the error set when difflib fails.
bool nearest_name(const std::string& name, std::span<const std::string_view> known, std::string& out) {
    PyRef difflib(PyImport_ImportModule("difflib"));
    if (!difflib) return false;
    PyRef candidates(PyList_New(0));
    if (!candidates) return false;
    for (auto k : known) {
        PyRef item(PyUnicode_FromStringAndSize(k.data(), static_cast<Py_ssize_t>(k.size())));
        if (!item || PyList_Append(candidates.get(), item.get()) < 0) return false;
    }
    PyRef word(PyUnicode_DecodeUTF8(name.data(), static_cast<Py_ssize_t>(name.size()), "replace"));
    if (!word) return false;
    PyRef lower(PyObject_CallMethod(word.get(), "lower", nullptr));
    if (!lower) return false;
    PyRef matches(PyObject_CallMethod(difflib.get(), "get_close_matches", "OOid", lower.get(), candidates.get(), 1,
                                      0.6));
    if (!matches) return false;
    if (PyList_Check(matches.get()) && PyList_GET_SIZE(matches.get()) == 1) {
        if (!read_str(PyList_GET_ITEM(matches.get(), 0), out)) return false;
    }
    return true;
}

// A sequence of tool names; a single string is refused rather than read as
// its characters, and a name the engine does not know is refused here: a
// misspelt tool would otherwise leave the session without it, silently.
// Absent or None leaves `out` as it is.
bool tool_names_option(PyObject* dict, const char* key, std::optional<std::vector<std::string>>& out) {
    PyRef value = option_value(dict, key);
    if (!value) return !PyErr_Occurred();
    if (PyUnicode_Check(value.get())) {
        PyErr_SetString(PyExc_TypeError, "a string cannot be taken as a list of names: give a list of strings");
        return false;
    }
    if (!is_sequence(value.get())) {
        if (!PyErr_Occurred()) raise_wrong_type(value.get(), "Sequence");
        return false;
    }
    PyRef items(PySequence_Fast(value.get(), "expected a sequence"));
    if (!items) return false;
    const auto known = ralo_sdk::tools::known_names();
    std::vector<std::string> names;
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.get());
    for (Py_ssize_t i = 0; i < n; ++i) {
        std::string name;
        if (!read_str(PySequence_Fast_GET_ITEM(items.get(), i), name)) return false;
        if (std::find(known.begin(), known.end(), name) == known.end()) {
            std::string nearest;
            if (!nearest_name(name, known, nearest)) return false;
            const std::string hint = nearest.empty() ? std::string() : ": did you mean '" + nearest + "'?";
            PyErr_Format(PyExc_ValueError, "%s must name the tools %s, got %s%s", key, quoted_list(known, "or").c_str(),
                         quote_escaped(name).c_str(), hint.c_str());
            return false;
        }
        names.push_back(std::move(name));
    }
    out = std::move(names);
    return true;
}

bool capacity_option(PyObject* dict, std::uint64_t& out) {
    PyRef value = option_value(dict, "event_capacity");
    if (!value) return !PyErr_Occurred();
    PyRef index(PyNumber_Index(value.get()));
    if (!index) return false;
    // A value out of range is a wrong value (ValueError), not an integer
    // the platform cannot hold (the OverflowError of the conversion).
    PyRef zero(PyLong_FromLong(0));
    if (!zero) return false;
    const int negative = PyObject_RichCompareBool(index.get(), zero.get(), Py_LT);
    if (negative < 0) return false;
    if (negative) {
        PyErr_Format(PyExc_ValueError, "event_capacity must not be negative, got %S", index.get());
        return false;
    }
    // Past 2**64 - 1 the conversion overflows and answers that value, which
    // is past the limit as well.
    const unsigned long long n = PyLong_AsUnsignedLongLong(index.get());
    if (n == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return false;
        PyErr_Clear();
    }
    if (n > ralo_sdk::session::kMaxEventCapacity) {
        PyErr_Format(PyExc_ValueError, "event_capacity %S exceeds the limit of %llu", index.get(),
                     static_cast<unsigned long long>(ralo_sdk::session::kMaxEventCapacity));
        return false;
    }
    out = n;
    return true;
}

// The options dict in the order of its keys' table; the first bad value
// raises.
bool read_options(PyObject* dict, SessionOptions& o) {
    const auto set_text = [](std::optional<std::string>& field) {
        return [&field](std::string text) { field = std::move(text); };
    };
    if (!path_option(dict, "cwd", o.cwd) || !string_option(dict, "model", set_text(o.model)) ||
        !string_option(dict, "provider", set_text(o.provider)) || !string_option(dict, "api_key", set_text(o.api_key)) ||
        !path_option(dict, "models_file", o.models_file) ||
        !string_option(dict, "system_prompt", set_text(o.system_prompt)) ||
        !string_option(dict, "append_system_prompt", set_text(o.append_system_prompt)) ||
        !path_option(dict, "session_dir", o.session_dir) ||
        !string_option(dict, "session_name", set_text(o.session_name))) {
        return false;
    }
    bool level_ok = true;
    if (!string_option(dict, "thinking_level", [&](std::string t) {
            if (auto level = ralo_ai::types::ThinkingLevel::parse(t)) {
                o.thinking_level = *level;
            } else {
                PyErr_Format(PyExc_ValueError, "unknown thinking level %s", quote_escaped(t).c_str());
                level_ok = false;
            }
        }) ||
        !level_ok) {
        return false;
    }
    std::optional<std::vector<std::string>> exclude;
    if (!tool_names_option(dict, "tools", o.tools) || !tool_names_option(dict, "exclude_tools", exclude)) {
        return false;
    }
    if (exclude) o.exclude_tools = std::move(*exclude);
    if (!flag_option(dict, "no_tools", o.no_tools) ||
        !flag_option(dict, "trust_project_files", o.trust_project_files) ||
        !flag_option(dict, "no_context_files", o.no_context_files) || !capacity_option(dict, o.event_capacity)) {
        return false;
    }
    bool source_ok = true;
    if (!string_option(dict, "session", [&](std::string t) {
            if (auto source = SessionSource::parse(t)) {
                o.session = std::move(*source);
            } else {
                PyErr_Format(PyExc_ValueError,
                             "session must be 'in-memory', 'create', 'continue', 'open:<path>', or 'fork:<path>', "
                             "got %s",
                             quote_escaped(t).c_str());
                source_ok = false;
            }
        })) {
        return false;
    }
    return source_ok;
}

PyObject* wrap_session(std::shared_ptr<SdkSession> session) {
    PyObject* type = session_type();
    if (type == nullptr) return nullptr;
    return new_instance<SessionPayload>(type, std::move(session));
}

ralo_runtime::Task<Outcome> session_create_body(SessionOptions options, ralo_runtime::Take take) {
    // Creation may make the session's directory and file: given up before
    // it begins, it never begins, and once begun the session is the caller's.
    if (!take.take()) co_return outcome_none();
    // Opening the session file and reading settings is file I/O: off the
    // runtime's workers.
    // The job is named before it is awaited: g++ 12 destroys a lambda
    // written inside a co_await expression twice.
    auto created = ralo_runtime::spawn_blocking([options = std::move(options)] { return SdkSession::create(options); });
    std::shared_ptr<SdkSession> session;
    try {
        session = co_await std::move(created);
    } catch (const ralo_runtime::Error& e) {
        // The whole chain, as a failed switch_session shows it: "open session
        // {path}" alone would hide why.
        co_return outcome_ralo_error(e.chain());
    }
    Outcome o;
    o.build = [session] { return wrap_session(session); };
    co_return o;
}

PyObject* session_create(PyObject*, PyObject* args, PyObject* kwargs) {
    PyObject* a[1];
    if (!bind_arguments("Session.create", args, kwargs, {"options"}, 1, a)) return nullptr;
    if (!PyDict_Check(a[0])) {
        raise_wrong_type(a[0], "dict");
        add_argument_note("options");
        return nullptr;
    }
    SessionOptions options = SessionOptions::make_default();
    if (!read_options(a[0], options)) return nullptr;
    ralo_runtime::Take take;
    return start_awaitable_deciding(session_create_body(std::move(options), take), ralo_runtime::CancellationToken(),
                                    take);
}

// "message" and "streaming_behavior" of the prompt methods.
bool read_message(PyObject* value, std::string& out) {
    if (read_str(value, out)) return true;
    add_argument_note("message");
    return false;
}

bool read_behavior_text(PyObject* value, std::optional<std::string>& out) {
    if (value == nullptr || value == Py_None) return true;
    std::string text;
    if (!read_str(value, text)) {
        add_argument_note("streaming_behavior");
        return false;
    }
    out = std::move(text);
    return true;
}

bool map_behavior(const std::optional<std::string>& text, std::optional<StreamingBehavior>& out) {
    if (!text) return true;
    if (*text == "steer") {
        out = StreamingBehavior::Steer;
    } else if (*text == "followUp" || *text == "follow_up") {
        out = StreamingBehavior::FollowUp;
    } else {
        PyErr_Format(PyExc_ValueError, "streaming_behavior must be 'steer' or 'followUp', got %s",
                     quote_escaped(*text).c_str());
        return false;
    }
    return true;
}

// Runs a short engine call with the interpreter let go of; an SdkError
// becomes RaloError.
template <class F>
bool engine_call(F&& fn) {
    if (refused_in_forked_child()) return false;
    std::optional<std::string> failure;
    Py_BEGIN_ALLOW_THREADS
    try {
        fn();
    } catch (const ralo_runtime::Error& e) {
        failure = e.message();
    } catch (const std::exception& e) {
        failure = e.what();
    }
    Py_END_ALLOW_THREADS
    if (failure) {
        raise_ralo_error(*failure);
        return false;
    }
    return true;
}

// Cancelling the future gives the prompt up: a prompt not accepted yet is
// never accepted, and a started run is aborted (and ends with its events,
// its tool calls answered) or, not begun yet, never begins. (A prompt that
// went into a queue has a future of its own, queued_prompt_future.hpp.)
// The CancelledError comes once the run has sent its
// "agent_settled": the session then takes the next prompt, and a stream
// subscribed after it sees nothing of the run given up. A prompt asked
// before that (a caller that heard of the cancel through `gather`, or
// never awaited the cancelled task) is taken as well, its run starting
// once this one has settled.
ralo_runtime::Task<Outcome> session_prompt_body(std::shared_ptr<SdkSession> session, PromptArgs args,
                                                ralo_sdk::session::AskedPrompt asked,
                                                ralo_runtime::CancellationToken withdrawn) {
    (void)co_await session->prompt_asked(std::move(args), std::move(asked), std::move(withdrawn));
    co_return outcome_none();
}

PyObject* session_prompt(PyObject* self, PyObject* args, PyObject* kwargs) {
    PyObject* a[3];
    if (!bind_arguments("Session.prompt", args, kwargs, {"message", "images", "streaming_behavior"}, 1, a)) {
        return nullptr;
    }
    PromptArgs prompt;
    if (!read_message(a[0], prompt.message)) return nullptr;
    PyObject* images = a[1] == Py_None ? nullptr : a[1];
    std::optional<std::string> behavior;
    if (!read_behavior_text(a[2], behavior)) return nullptr;
    if (images != nullptr && !read_images(images, prompt.images)) return nullptr;
    if (!map_behavior(behavior, prompt.streaming_behavior)) return nullptr;
    // Accepted (or queued, or refused) now, as prompt_detached is: an abort
    // asked after this call returns stops this prompt, whether or not its
    // task has run yet. Only with a loop to report to, as any awaitable.
    PyRef loop(running_loop());
    if (!loop) return nullptr;
    auto session = session_of(self);
    ralo_runtime::CancellationToken withdrawn;
    std::optional<ralo_sdk::session::AskedPrompt> asked;
    if (!engine_call([&] { asked.emplace(session->ask_prompt(prompt, withdrawn)); })) return nullptr;
    if (!asked->run && !asked->refused) {
        // Queued behind the busy run: what is left is the caller's view of
        // the queue entry, with no work for the runtime. A session gone
        // meanwhile sends nothing any more.
        std::weak_ptr<SdkSession> weak = session;
        return new_queued_prompt_future(loop.get(), [weak, ticket = asked->queued] {
            auto s = weak.lock();
            return !s || s->withdraw_queued(ticket);
        });
    }
    // Given up before its run has taken it, the prompt never reaches the
    // model and cancel() answers True; once taken, the giving up aborts the
    // run and cancel() answers False. The run and the caller decide this
    // together, at one point (Take). A refused prompt has nothing to
    // decide.
    std::function<Withdrawal()> withdraw = [] { return Withdrawal::Withdrawn; };
    if (asked->run) withdraw = [take = asked->run->take()] { return withdrawal_of(take.withdraw(), true); };
    return start_awaitable_winding_down(
        session_prompt_body(std::move(session), std::move(prompt), std::move(*asked), withdrawn), withdrawn,
        std::move(withdraw));
}

PyObject* session_prompt_detached(PyObject* self, PyObject* args, PyObject* kwargs) {
    PyObject* a[2];
    if (!bind_arguments("Session.prompt_detached", args, kwargs, {"message", "streaming_behavior"}, 1, a)) {
        return nullptr;
    }
    PromptArgs prompt;
    if (!read_message(a[0], prompt.message)) return nullptr;
    std::optional<std::string> behavior;
    if (!read_behavior_text(a[1], behavior) || !map_behavior(behavior, prompt.streaming_behavior)) return nullptr;
    auto session = session_of(self);
    if (!engine_call([&] { session->prompt_detached(std::move(prompt)); })) return nullptr;
    Py_RETURN_NONE;
}

PyObject* queue_message(PyObject* self, PyObject* args, PyObject* kwargs, bool steer) {
    PyObject* a[1];
    if (!bind_arguments(steer ? "Session.steer" : "Session.follow_up", args, kwargs, {"message"}, 1, a)) {
        return nullptr;
    }
    PromptArgs prompt;
    if (!read_message(a[0], prompt.message)) return nullptr;
    if (ralo_ai::unicode::is_blank(prompt.message)) {
        return raise_ralo_error(steer ? "steering message is empty" : "follow-up message is empty");
    }
    auto session = session_of(self);
    const bool ok = engine_call([&] {
        auto message = ralo_sdk::session::user_message(prompt);
        using ralo_coding::session_runner::PromptMode;
        if (steer) {
            session->agent()->queue_steering_with_mode(std::move(message), PromptMode::Normal);
        } else {
            session->agent()->queue_follow_up_with_mode(std::move(message), PromptMode::Normal);
        }
    });
    if (!ok) return nullptr;
    Py_RETURN_NONE;
}

PyObject* session_steer(PyObject* self, PyObject* args, PyObject* kwargs) {
    return queue_message(self, args, kwargs, true);
}

PyObject* session_follow_up(PyObject* self, PyObject* args, PyObject* kwargs) {
    return queue_message(self, args, kwargs, false);
}

PyObject* session_abort(PyObject* self, PyObject*) {
    auto session = session_of(self);
    if (!engine_call([&] { session->abort(); })) return nullptr;
    Py_RETURN_NONE;
}

// Whether the calling thread runs an asyncio loop: true with `loop` set (a
// coroutine or a callback of it calls); false, no error set, on any other
// thread.
bool loop_runs_here(PyRef& loop) {
    loop = PyRef(running_loop());
    if (loop) return true;
    if (!PyErr_ExceptionMatches(PyExc_RuntimeError)) return false;
    PyErr_Clear();
    return false;
}

PyObject* session_close(PyObject* self, PyObject*) {
    auto session = session_of(self);
    PyRef loop;
    if (loop_runs_here(loop)) {
        // On a loop's thread the wait would hold up every other callback
        // of the loop, every other session's among them: the stops are
        // made now, and what they stopped is stored a moment later, off
        // the loop (aclose() awaits that).
        if (!engine_call([&] { (void)session->close_in_background(kCloseStoreWait); })) return nullptr;
        Py_RETURN_NONE;
    }
    if (PyErr_Occurred()) return nullptr;
    // The wait runs with the interpreter let go of: the stopped work may
    // need it meanwhile (an awaitable handing its outcome over).
    if (!engine_call([&] { session->close(kCloseStoreWait); })) return nullptr;
    Py_RETURN_NONE;
}

ralo_runtime::Task<Outcome> session_aclose_body(ralo_runtime::Task<void> closing) {
    try {
        co_await std::move(closing);
    } catch (const SdkError& e) {
        co_return outcome_ralo_error(e.text());
    }
    co_return outcome_none();
}

// The stops are made at the call, as close() makes them; the future
// resolves once what they stopped is stored. Cancelling it gives up only
// the waiting: the close goes on.
PyObject* session_aclose(PyObject* self, PyObject*) {
    PyRef loop(running_loop());
    if (!loop) return nullptr;
    auto session = session_of(self);
    std::optional<ralo_runtime::Task<void>> closing;
    if (!engine_call([&] { closing.emplace(session->close_in_background(kCloseStoreWait)); })) return nullptr;
    return start_awaitable(session_aclose_body(std::move(*closing)));
}

// A future of the running loop that already holds `result`: what
// `async with` awaits on entering and leaving the block.
PyObject* settled_future(PyObject* result) {
    PyRef loop(running_loop());
    if (!loop) return nullptr;
    PyRef future(PyObject_CallMethod(loop.get(), "create_future", nullptr));
    if (!future) return nullptr;
    PyRef set(PyObject_CallMethod(future.get(), "set_result", "O", result));
    if (!set) return nullptr;
    return future.release();
}

// `with` and `async with` close the session at the end of the block, as
// close() does, whether the block raised or not; an exception of the block
// goes on.
bool exit_arguments(const char* display, PyObject* args) {
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    return PyArg_UnpackTuple(args, display, 3, 3, &type, &value, &traceback) != 0;
}

PyObject* session_enter(PyObject* self, PyObject*) { return Py_NewRef(self); }

PyObject* session_exit(PyObject* self, PyObject* args) {
    if (!exit_arguments("__exit__", args)) return nullptr;
    return session_close(self, nullptr);
}

PyObject* session_aenter(PyObject* self, PyObject*) { return settled_future(self); }

PyObject* session_aexit(PyObject* self, PyObject* args) {
    if (!exit_arguments("__aexit__", args)) return nullptr;
    return session_aclose(self, nullptr);
}

ralo_runtime::Task<Outcome> session_wait_idle_body(std::shared_ptr<SdkSession> session) {
    co_await session->wait_idle();
    co_return outcome_none();
}

PyObject* session_wait_idle(PyObject* self, PyObject*) {
    return start_awaitable(session_wait_idle_body(session_of(self)));
}

ralo_runtime::Task<Outcome> session_execute_body(std::shared_ptr<SdkSession> session,
                                                 ralo_sdk::protocol::Command command,
                                                 ralo_runtime::CancellationToken withdrawn,
                                                 ralo_sdk::session::AskedCommand asked) {
    auto response = co_await session->execute(std::move(command), std::move(withdrawn), std::move(asked));
    auto envelope = std::make_shared<Json>(std::move(response).to_json());
    Outcome o;
    o.build = [envelope] { return json_to_py(*envelope); };
    co_return o;
}

PyObject* session_execute(PyObject* self, PyObject* args, PyObject* kwargs) {
    PyObject* a[1];
    if (!bind_arguments("Session.execute", args, kwargs, {"command"}, 1, a)) return nullptr;
    auto json = py_to_json(a[0]);
    if (!json) return nullptr;
    std::optional<ralo_sdk::protocol::Command> command;
    try {
        command.emplace(ralo_sdk::protocol::Command::read(*json));
    } catch (const ralo_runtime::json::ReadError& e) {
        return raise_text(PyExc_ValueError, "invalid command: " + e.text());
    }
    if (auto fault = command_images_fault(*command)) return raise_text(PyExc_ValueError, "invalid command: " + *fault);
    // Given up, the command and the caller decide once, on the engine's
    // side, whether it took effect (AskedCommand::take, or the queue for a
    // message it queued): withdrawn, it leaves no trace and cancel()
    // answers True, what it has in progress that can be stopped (a shell
    // command, a compaction's model calls) stopping as its own abort stops
    // it, and the CancelledError follows its ending; taken, cancel()
    // answers False and the await gives the outcome.
    ralo_runtime::CancellationToken withdrawn;
    // What the command does when asked is done now, in the order the
    // caller asks: a "prompt" is accepted, as by the prompt methods, and an
    // "abort" stops what was asked before it, not a prompt asked after it.
    PyRef loop(running_loop());
    if (!loop) return nullptr;
    auto session = session_of(self);
    ralo_sdk::session::AskedCommand asked;
    if (!engine_call([&] { asked = session->ask_command(*command, withdrawn); })) return nullptr;
    std::weak_ptr<SdkSession> weak = session;
    std::function<Withdrawal()> withdraw = [weak, take = asked.take.value_or(ralo_runtime::Take()),
                                            queued = asked.queued] {
        // A session gone meanwhile takes nothing any more.
        auto s = weak.lock();
        return withdrawal_of(s ? s->withdraw_command(take, queued) : take.withdraw(), false);
    };
    auto body = session_execute_body(std::move(session), std::move(*command), withdrawn, std::move(asked));
    return start_awaitable_winding_down(std::move(body), std::move(withdrawn), std::move(withdraw));
}

PyObject* session_events(PyObject* self, PyObject*) {
    if (refused_in_forked_child()) return nullptr;
    return new_event_stream(session_of(self)->events());
}

template <auto Fn>
PyCFunction with_keywords() {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Fn));
}

PyMethodDef session_methods[] = {
    {"create", with_keywords<&session_create>(), METH_VARARGS | METH_KEYWORDS | METH_STATIC,
     "create(options)\n--\n\nStart a session. Called from Python as `ralo_sdk.Session.create(...)`."},
    {"execute", with_keywords<&session_execute>(), METH_VARARGS | METH_KEYWORDS,
     "execute($self, command)\n--\n\nRun one protocol command and return its response as a dictionary.\n\nThis is "
     "the escape hatch: anything the typed methods do not expose can\nbe reached by building the command "
     "dictionary yourself."},
    {"events", session_events, METH_NOARGS,
     "events($self)\n--\n\nSubscribe to events. Each call returns an independent stream."},
    {"prompt", with_keywords<&session_prompt>(), METH_VARARGS | METH_KEYWORDS,
     "prompt($self, message, images=None, streaming_behavior=None)\n--\n\nSend a prompt and wait for the whole run "
     "to finish."},
    {"prompt_detached", with_keywords<&session_prompt_detached>(), METH_VARARGS | METH_KEYWORDS,
     "prompt_detached($self, message, streaming_behavior=None)\n--\n\nSend a prompt and return as soon as it is "
     "accepted or queued."},
    {"steer", with_keywords<&session_steer>(), METH_VARARGS | METH_KEYWORDS,
     "steer($self, message)\n--\n\nQueue a message for delivery after the current turn's tool calls."},
    {"follow_up", with_keywords<&session_follow_up>(), METH_VARARGS | METH_KEYWORDS,
     "follow_up($self, message)\n--\n\nQueue a message for delivery once the agent stops."},
    {"abort", session_abort, METH_NOARGS, "abort($self)\n--\n\nCancel the current run and any direct shell command."},
    {"wait_idle", session_wait_idle, METH_NOARGS, "wait_idle($self)\n--\n\nWait until no prompt run is in flight."},
    {"close", session_close, METH_NOARGS, "close($self)\n--\n\nRelease the event stream and stop any running work."},
    {"aclose", session_aclose, METH_NOARGS,
     "aclose($self)\n--\n\nStop what close() stops, and return an awaitable of None that resolves once\nwhat "
     "it stopped is stored."},
    {"__enter__", session_enter, METH_NOARGS, "__enter__($self, /)\n--\n\nThe session itself."},
    {"__exit__", session_exit, METH_VARARGS,
     "__exit__($self, exc_type, exc_value, traceback, /)\n--\n\nClose the session, as close() does."},
    {"__aenter__", session_aenter, METH_NOARGS,
     "__aenter__($self, /)\n--\n\nAn awaitable that gives the session itself."},
    {"__aexit__", session_aexit, METH_VARARGS,
     "__aexit__($self, exc_type, exc_value, traceback, /)\n--\n\nClose the session, as aclose() does, and return "
     "its awaitable."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot session_slots[] = {
    {Py_tp_doc, const_cast<char*>("One embeddable conversation with the agent.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc_instance<SessionPayload>)},
    {Py_tp_methods, session_methods},
    {0, nullptr},
};

PyType_Spec session_spec = {
    "ralo_sdk._ralo.Session",
    static_cast<int>(sizeof(Instance<SessionPayload>)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    session_slots,
};

}  // namespace

PyObject* session_type() {
    static std::atomic<PyObject*> slot{nullptr};
    return once_type(slot, session_spec);
}

}  // namespace ralo_py
