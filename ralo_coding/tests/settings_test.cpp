/*
 * Pins down how settings JSON becomes a Settings value, first from a single document and then from
 * a global file layered with a project file. The read tests pass text through settings_read, which
 * turns a rejected document into an empty optional, and compare the fields, the defaults and the
 * unknown keys kept in extra. The load tests write real files under a temporary home, call
 * Settings::load and check what each layer contributed, what an unusable file does to the result
 * and what is printed to stderr. The last test calls deep_merge directly, since the order and
 * replacement rules it checks underlie the layering cases.
 */
#include "ralo_coding/settings/settings.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "ralo_coding/context/project_look.hpp"
#include "ralo_runtime/json/parse.hpp"
#include "ralo_runtime/json/write.hpp"
#include "session_test_env.hpp"

namespace json = ralo_runtime::json;
using namespace ralo_coding::settings;
using ralo_coding::session_testing::TempHome;
using ralo_coding::session_testing::write_text;

namespace {

// Parsing and conversion share one try block, so malformed JSON and well-formed JSON of the wrong
// shape both come back as nullopt if they raise ReadError. Another exception type would escape and
// fail the calling test.
std::optional<Settings> settings_read(const std::string& text) {
    try {
        return Settings::from_json(json::parse(text));
    } catch (const json::ReadError&) {
        return std::nullopt;
    }
}

TEST(SettingsRead, Defaults) {
    const Settings d;
    EXPECT_EQ(d.transport, Transport::Auto);
    EXPECT_EQ(d.default_project_trust, ProjectTrustDefault::Ask);
    EXPECT_TRUE(d.compaction.enabled);
    EXPECT_EQ(d.compaction.mode, CompactionMode::Summary);
    EXPECT_EQ(d.compaction.reserve_tokens, 16384u);
    EXPECT_EQ(d.compaction.keep_recent_tokens, 20000u);
    // The braces fill fields by position: the first is enabled and the second max_retries, as the
    // partial reads in the tables below confirm.
    EXPECT_EQ(d.retry, (RetrySettings{true, 3, 2000, 60000}));
    EXPECT_EQ(d.cache_warming, CacheWarmingMode::Streaming);
    EXPECT_FALSE(d.subagents.enabled);
    EXPECT_EQ(d.workflows, (WorkflowSettings{true, true, true, WorkflowSize::Medium}));
    EXPECT_EQ(d.steering_mode, QueueMode::OneAtATime);
    EXPECT_EQ(d.markdown.mermaid, MermaidRendering::Streaming);
    EXPECT_EQ(name(QueueMode::OneAtATime), "one-at-a-time");
    // Transport carries name() as a member, so the enumerator has to be wrapped in a Transport
    // value first, while QueueMode goes through a free function.
    EXPECT_EQ(Transport(Transport::WebSocketCached).name(), "web-socket-cached");
    // Ties the two sources of defaults together: a document without keys must equal a
    // default-constructed Settings, or the field checks above would say nothing about reading.
    EXPECT_EQ(settings_read("{}"), Settings{});
}

struct ReadCase {
    // Doubles as the trace text, so a failing row is identified by its own JSON.
    const char* doc;
    // Null: the whole read must fail.
    std::function<void(const Settings&)> check;
};

TEST(SettingsRead, Table) {
    // Null is accepted only where a key may be unset, such as defaultProvider, and rejected for
    // retry, skills or hideThinkingBlock. Enum names are case-sensitive and may also be written as
    // an object with that one name mapped to null; a second name or a non-null payload fails.
    // Integers must be written as integers, so 16384.0 is refused despite being whole. The retry
    // count is bounded at 32 bits: 4294967295 is read, 4294967296 fails the whole document.
    const std::vector<ReadCase> cases = {
        {R"({"retry": {"maxRetries": 5}})",
         [](const Settings& s) { EXPECT_EQ(s.retry, (RetrySettings{true, 5, 2000, 60000})); }},
        {R"({"retry": null})", nullptr},
        {R"({"hideThinkingBlock": null})", nullptr},
        {R"({"skills": null})", nullptr},
        {R"({"hideThinkingBlock": 1})", nullptr},
        {R"({"hideThinkingBlock": "true"})", nullptr},
        {R"({"defaultProvider": null, "enabledModels": null, "autoRecap": null})",
         [](const Settings& s) { EXPECT_EQ(s, Settings{}); }},
        {R"({"transport": "SSE"})", nullptr},
        {R"({"transport": "sse"})", [](const Settings& s) { EXPECT_EQ(s.transport, Transport::Sse); }},
        {R"({"transport": {"sse": null}})", [](const Settings& s) { EXPECT_EQ(s.transport, Transport::Sse); }},
        {R"({"transport": {"sse": 1}})", nullptr},
        {R"({"transport": {"sse": null, "auto": null}})", nullptr},
        {R"({"steeringMode": "all", "followUpMode": "one-at-a-time"})",
         [](const Settings& s) { EXPECT_EQ(s.steering_mode, QueueMode::All); }},
        {R"({"compaction": [false]})",
         [](const Settings& s) {
             // An array fills the struct by position, so [false] sets only enabled and the fields
             // after it keep their defaults.
             EXPECT_FALSE(s.compaction.enabled);
             EXPECT_EQ(s.compaction.mode, CompactionMode::Summary);
             EXPECT_EQ(s.compaction.reserve_tokens, 16384u);
             EXPECT_EQ(s.compaction.keep_recent_tokens, 20000u);
         }},
        {R"({"compaction": [true, "tolm", 1, 2, {}, 6]})", nullptr},
        {R"({"compaction": {"reserveTokens": 16384.0}})", nullptr},
        {R"({"compaction": {"reserveTokens": -1}})", nullptr},
        {R"({"compaction": {"enabled": "no"}})", nullptr},
        {R"({"retry": {"maxRetries": 4294967296}})", nullptr},
        {R"({"retry": {"maxRetries": 4294967295}})",
         [](const Settings& s) { EXPECT_EQ(s.retry.max_retries, 4294967295u); }},
        {R"({"retry": {"baseDelayMs": 20000.0}})", nullptr},
        {R"({"fullOutputMaxBytes": 1048576})",
         [](const Settings& s) { EXPECT_EQ(s.full_output_max_bytes, std::optional<std::uint64_t>(1048576)); }},
        {R"({"fullOutputMaxBytes": null})", [](const Settings& s) { EXPECT_EQ(s, Settings{}); }},
        {R"({"fullOutputMaxBytes": "1G"})", nullptr},
        {R"({"fullOutputMaxBytes": -1})", nullptr},
        {R"({"compaction": {"bogus": [1, 2], "mode": "tolm"}, "bogus": {"a": null}, "theme": "dark"})",
         [](const Settings& s) {
             EXPECT_EQ(s.compaction.mode, CompactionMode::Tolm);
             // Unknown keys survive only at the top level: the bogus key inside compaction is
             // dropped, while the outer one lands in extra. Comparing the serialized text also
             // checks key order, which follows the document, as zeta before alpha shows in the
             // next row.
             EXPECT_EQ(json::to_compact(s.extra), R"({"bogus":{"a":null}})");
             EXPECT_EQ(s.theme, "dark");
         }},
        {R"({"zeta": 1, "defaultModel": "m", "alpha": [true]})",
         [](const Settings& s) { EXPECT_EQ(json::to_compact(s.extra), R"({"zeta":1,"alpha":[true]})"); }},
        {R"({"defaultThinkingLevel": "enormous"})",
         [](const Settings& s) { EXPECT_EQ(s.default_thinking_level, "enormous"); }},
        {R"({"compaction": {"modelOverrides": {"p/b": {"reserveTokens": 7}, "p/a": [null, 9]}}})",
         [](const Settings& s) {
             // ASSERT stops this check before begin() is dereferenced on an empty map.
             ASSERT_EQ(s.compaction.model_overrides.size(), 2u);
             // The map is ordered by key, so p/a comes first although the document lists p/b
             // first.
             EXPECT_EQ(s.compaction.model_overrides.begin()->first, "p/a");
             // Overrides accept the positional form too: in [null, 9] the null leaves the reserve
             // unset and 9 goes to the second field.
             EXPECT_EQ(s.compaction.model_overrides.at("p/a"), (CompactionModelOverride{std::nullopt, 9}));
             EXPECT_EQ(s.compaction.model_overrides.at("p/b"), (CompactionModelOverride{7, std::nullopt}));
         }},
        {R"({"compaction": {"modelOverrides": {"p/a": {"reserveTokens": "7"}}}})", nullptr},
        {R"({"compaction": {"modelOverrides": []}})", nullptr},
        {R"({"webmcp": {"cdp": [1, {"x": "y"}]}})",
         [](const Settings& s) { EXPECT_EQ(json::to_compact(*s.webmcp.cdp), R"([1,{"x":"y"}])"); }},
        {R"({"webmcp": {"cdp": "ws://x"}})", [](const Settings& s) { EXPECT_EQ(*s.webmcp.cdp, "ws://x"); }},
        {R"({"webmcp": {"disallowedOrigins": null}})", nullptr},
        {R"({"webmcp": {"allowedOrigins": null}})",
         [](const Settings& s) { EXPECT_FALSE(s.webmcp.allowed_origins.has_value()); }},
        {R"({"skills": ["a", 1]})", nullptr},
        {R"({"workflows": {"size": "large", "confirm": false}, "markdown": {"mermaid": "off"}})",
         [](const Settings& s) {
             // Only confirm, the second slot, and size, the last, differ from the defaults; the
             // two untouched flags stay true.
             EXPECT_EQ(s.workflows, (WorkflowSettings{true, false, true, WorkflowSize::Large}));
             EXPECT_EQ(s.markdown.mermaid, MermaidRendering::Off);
         }},
        {R"({"defaultProjectTrust": "Always"})", nullptr},
        {R"([])", nullptr},
        {R"("text")", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.doc);
        const auto s = settings_read(c.doc);
        // An empty std::function tests false, which is how a nullptr in the table marks a document
        // that must be rejected.
        if (!c.check) {
            EXPECT_FALSE(s.has_value());
        } else {
            // Has to be an ASSERT, because the next line dereferences the optional.
            ASSERT_TRUE(s.has_value());
            c.check(*s);
        }
    }
}

TEST(SettingsRead, CopiesAreIndependent) {
    // The three keys cover different storage: a vector, an optional JSON value and the JSON object
    // of unknown keys. Editing each through the copy would show up in the source if any of them
    // shared its contents.
    auto a = *settings_read(R"({"skills": ["x"], "webmcp": {"cdp": {"k": 1}}, "extraKey": [1]})");
    Settings b = a;
    b.skills.push_back("y");
    (*b.webmcp.cdp)["k"] = 2;
    b.extra["extraKey"].push_back(2);
    EXPECT_EQ(a.skills.size(), 1u);
    EXPECT_EQ(json::to_compact(*a.webmcp.cdp), R"({"k":1})");
    EXPECT_EQ(json::to_compact(a.extra), R"({"extraKey":[1]})");
}

// ---------------------------------------------------------------- loading

struct LoadCase {
    const char* name;
    const char* global;   // null: no global file
    const char* project;  // null: no project file
    // There is no failure marker here as in ReadCase: load returns a Settings even for unusable
    // input, so such rows expect defaults or whatever the other layer supplies.
    std::function<void(const Settings&)> check;
};

// In the device ids row the global deviceId wins, and the project's remaining keys arrive as c
// before b. That order fits a removal that moves the last key into the freed slot, so a change in
// how the key is dropped would show here.
TEST(SettingsLoad, Layering) {
    // Objects merge key by key: enabled false from the global file and maxRetries 5 from the
    // project give {false, 5, 2000, 60000}. Arrays are replaced whole, so an empty project skills
    // list clears the global one. defaultTools is the exception, extending, replacing or keeping
    // the global list depending on the project's entries.
    const std::vector<LoadCase> cases = {
        {"neither file", nullptr, nullptr, [](const Settings& s) { EXPECT_EQ(s, Settings{}); }},
        {"nested merge", R"({"retry": {"enabled": false}})", R"({"retry": {"maxRetries": 5}})",
         [](const Settings& s) { EXPECT_EQ(s.retry, (RetrySettings{false, 5, 2000, 60000})); }},
        {"arrays replace", R"({"skills": ["a"]})", R"({"skills": []})",
         [](const Settings& s) { EXPECT_TRUE(s.skills.empty()); }},
        {"tool modifiers extend", R"({"defaultTools": ["read", "bash"]})", R"({"defaultTools": ["-bash", "+grep"]})",
         [](const Settings& s) {
             // When every project entry is a name prefixed with + or -, the entries are appended
             // as text, so bash and -bash both remain in the list. A plain name such as grep, or
             // an empty string, makes the project list replace the global one, and an empty list
             // leaves it alone.
             EXPECT_EQ(s.default_tools, (std::vector<std::string>{"read", "bash", "-bash", "+grep"}));
         }},
        {"tool list replaces", R"({"defaultTools": ["read", "bash"]})", R"({"defaultTools": ["grep", "+ls"]})",
         [](const Settings& s) { EXPECT_EQ(s.default_tools, (std::vector<std::string>{"grep", "+ls"})); }},
        {"modifiers without global list", R"({})", R"({"defaultTools": ["-bash"]})",
         [](const Settings& s) { EXPECT_EQ(s.default_tools, (std::vector<std::string>{"-bash"})); }},
        {"empty modifier replaces", R"({"defaultTools": ["read"]})", R"({"defaultTools": ["-bash", ""]})",
         [](const Settings& s) { EXPECT_EQ(s.default_tools, (std::vector<std::string>{"-bash", ""})); }},
        {"empty list keeps global", R"({"defaultTools": ["read"]})", R"({"defaultTools": []})",
         [](const Settings& s) { EXPECT_EQ(s.default_tools, (std::vector<std::string>{"read"})); }},
        {"empty list alone", R"({})", R"({"defaultTools": []})",
         [](const Settings& s) { EXPECT_EQ(s.default_tools, std::vector<std::string>{}); }},
        {"global-only keys ignored in project", R"({})",
         R"({"subagents": {"enabled": true}, "experimentalContextFile": true, "voiceBackend": "v",)"
         R"( "cacheWarming": "off"})",
         [](const Settings& s) {
             // The project's values for these keys have no effect, so each field still shows its
             // default.
             EXPECT_FALSE(s.subagents.enabled);
             EXPECT_FALSE(s.experimental_context_file);
             EXPECT_FALSE(s.voice_backend.has_value());
             EXPECT_EQ(s.cache_warming, CacheWarmingMode::Streaming);
         }},
        {"global-only keys from global",
         R"({"subagents": {"enabled": true}, "experimentalContextFile": true, "voiceBackend": "v",)"
         R"( "cacheWarming": {"idle": null}, "workflows": {"enabled": false}})",
         R"({"subagents": {"enabled": false}, "workflows": {"enabled": true}})",
         [](const Settings& s) {
             EXPECT_TRUE(s.subagents.enabled);
             EXPECT_TRUE(s.experimental_context_file);
             EXPECT_EQ(s.voice_backend, "v");
             EXPECT_EQ(s.cache_warming, CacheWarmingMode::Idle);
             // The project asks for true, yet the global false stands, because workflows.enabled
             // is taken from the global file alone.
             EXPECT_FALSE(s.workflows.enabled);
         }},
        {"workflow size from project", nullptr, R"({"workflows": {"enabled": false, "size": "large"}})",
         [](const Settings& s) {
             // The restriction covers enabled and not the whole workflows object: the project's
             // size is applied while its enabled false is ignored.
             EXPECT_TRUE(s.workflows.enabled);
             EXPECT_EQ(s.workflows.size, WorkflowSize::Large);
         }},
        {"ill-typed project value", R"({"cacheWarming": "idle", "theme": "t"})", R"({"cacheWarming": "OFF"})",
         [](const Settings& s) {
             // The badly typed project value costs the merged document, so the global theme is
             // lost too. The global cacheWarming still holds, since it does not depend on the
             // merged read succeeding.
             Settings expected;
             expected.cache_warming = CacheWarmingMode::Idle;
             EXPECT_EQ(s, expected);
         }},
        {"ill-typed global cacheWarming", R"({"cacheWarming": 3, "theme": "t"})", nullptr,
         [](const Settings& s) { EXPECT_EQ(s, Settings{}); }},
        {"project null", R"({"theme": "t", "voiceBackend": "v"})", "null",
         [](const Settings& s) {
             // A project document of null replaces the merged document instead of merging into it,
             // which loses theme, while the global-only voiceBackend survives.
             Settings expected;
             expected.voice_backend = "v";
             EXPECT_EQ(s, expected);
         }},
        {"global not an object", R"([1])", R"({"theme": "t"})", [](const Settings& s) { EXPECT_EQ(s.theme, "t"); }},
        {"global not an object alone", R"([1])", nullptr, [](const Settings& s) { EXPECT_EQ(s, Settings{}); }},
        {"device ids", R"({"deviceId": "g", "a": 1})", R"({"deviceId": "p", "b": 2, "c": 3})",
         [](const Settings& s) { EXPECT_EQ(json::to_compact(s.extra), R"({"deviceId":"g","a":1,"c":3,"b":2})"); }},
        {"blank file", "  \n", R"({"theme": "t"})", [](const Settings& s) { EXPECT_EQ(s.theme, "t"); }},
        {"trailing text", R"({"theme": "g"} x)", nullptr, [](const Settings& s) { EXPECT_EQ(s, Settings{}); }},
        {"invalid utf-8", "{\"theme\": \"\xff\"}", nullptr, [](const Settings& s) { EXPECT_EQ(s, Settings{}); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh home for each row keeps one case's files from the next. It must exist before the
        // load, which is given only cwd and has to find the global file through the home
        // directory.
        TempHome home;
        const auto cwd = home.path() / "work";
        // Rows without a project file would otherwise leave cwd missing.
        std::filesystem::create_directories(cwd);
        if (c.global) write_text(home.path() / ".ralo/agent/settings.json", c.global);
        if (c.project) write_text(cwd / ".ralo/settings.json", c.project);
        c.check(Settings::load(cwd, true, Unusable::quiet));
    }
}

TEST(SettingsLoad, ProjectFlagClearNeverReadsProject) {
    TempHome home;
    const auto cwd = home.path() / "work";
    write_text(home.path() / ".ralo/agent/settings.json", R"({"theme": "global"})");
    // The null retry makes this file invalid as settings, so reading it at all would lose the
    // global theme that the first load expects.
    write_text(cwd / ".ralo/settings.json", R"({"theme": "project", "retry": null})");
    EXPECT_EQ(Settings::load(cwd, false, Unusable::quiet).theme, "global");
    // With the flag the invalid project file discards the merged document.
    EXPECT_EQ(Settings::load(cwd, true, Unusable::quiet), Settings{});
}

// A settings file that is there but cannot be used counts as absent; asked
// to, the load names it and the reader's error, once. A blank file holds no
// settings, and a project file outside the trust decision is never read:
// neither is named.
TEST(SettingsLoad, UnusableFilesAreNamedWhenAsked) {
    struct Case {
        const char* name;
        const char* global;   // null: no file
        const char* project;  // null: no file
        // False stands for a project left out by the trust decision; that row's project file is
        // malformed, so an attempt to read it would produce a warning.
        bool include_project;
        const char* global_error;  // the reader's part of its warning; null: none
        const char* project_error;
    };
    // Columns count from 1 and point at the offending character. In the first row the comma is at
    // column 29 and the error names the closing brace after it at 30; in the trailing text row the
    // stray x is the 16th character.
    static constexpr Case kCases[] = {
        {"global trailing comma", R"({"retry": {"enabled": false},})", R"({"theme": "p"})", true,
         "trailing comma at line 1 column 30", nullptr},
        {"project trailing comma", R"({"theme": "g"})", "{\n  \"retry\": {\"enabled\": false},\n}", true, nullptr,
         "trailing comma at line 3 column 1"},
        {"both cut short", "{", "[1,", true, "EOF while parsing an object at line 1 column 1",
         "EOF while parsing a value at line 1 column 3"},
        {"trailing text", R"({"theme": "g"} x)", nullptr, true, "trailing characters at line 1 column 16", nullptr},
        {"invalid utf-8", "{\"theme\": \"\xff\"}", nullptr, true, "stream did not contain valid UTF-8", nullptr},
        {"project not included", R"({"theme": "g"})", "{,}", false, nullptr, nullptr},
        {"blank files", " \n", "\t\r\n", true, nullptr, nullptr},
        {"valid files", R"({"theme": "g"})", R"({"theme": "p"})", true, nullptr, nullptr},
        {"no files", nullptr, nullptr, true, nullptr, nullptr},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        TempHome home;
        const auto cwd = home.path() / "work";
        std::filesystem::create_directories(cwd);
        const auto global_path = home.path() / ".ralo/agent/settings.json";
        const auto project_path = cwd / ".ralo/settings.json";
        if (c.global) write_text(global_path, c.global);
        if (c.project) write_text(project_path, c.project);
        // The project file is read first, as the argument of the global
        // file's load.
        std::string expected;
        // Builds the complete line, newline included, so the equality check below also catches a
        // repeated warning or other output.
        const auto line = [](const std::filesystem::path& path, const char* error) {
            return "warning: ignoring invalid " + path.string() + ": " + error + "\n";
        };
        if (c.project_error) expected += line(project_path, c.project_error);
        if (c.global_error) expected += line(global_path, c.global_error);
        // Runs one load with stderr captured and returns both results. The look is taken inside
        // the capture and anew on each call, so it sees the files as they are at that moment and
        // its own output would be noticed.
        const auto load = [&](Unusable unusable, bool by_look) {
            ::testing::internal::CaptureStderr();
            const Settings s = by_look ? Settings::load(ralo_coding::project_look::ProjectLook::take(cwd),
                                                        c.include_project, unusable)
                                       : Settings::load(cwd, c.include_project, unusable);
            return std::make_pair(s, ::testing::internal::GetCapturedStderr());
        };
        // Both load overloads must agree on the settings and on the warnings.
        for (const bool by_look : {false, true}) {
            SCOPED_TRACE(by_look ? "through the look" : "by path");
            const auto [warned, warnings] = load(Unusable::warn, by_look);
            EXPECT_EQ(warnings, expected);
            const auto [quiet, nothing] = load(Unusable::quiet, by_look);
            EXPECT_EQ(nothing, "");
            // The Unusable argument may change only what is printed, not the settings that come
            // back.
            EXPECT_EQ(quiet, warned);
        }
        // What the broken files gave is what their absence gives.
        const auto [with_broken, _] = load(Unusable::quiet, false);
        // Only the files with an expected error are removed, so a valid partner still counts: with
        // the global file broken, the project theme p applies before and after. This differs from
        // a file that parses but has a badly typed value, which discards the merged document.
        if (c.global_error) std::filesystem::remove(global_path);
        if (c.project_error) std::filesystem::remove(project_path);
        EXPECT_EQ(with_broken, load(Unusable::quiet, false).first);
    }
}

TEST(SettingsLoad, DeepMergeKeepsBaseOrder) {
    auto base = json::parse(R"({"a": {"x": 1, "y": 2}, "b": [1, 2], "c": 3})");
    // Both values of a are objects, so the merge descends: x stays, y changes from 2 to an object,
    // and w is appended. A null inside is stored as a value and does not delete its key. The array
    // b is replaced, and d goes last although it comes first in the overlay, because existing keys
    // keep their places.
    deep_merge(base, json::parse(R"({"d": 4, "a": {"y": {"z": null}, "w": 5}, "b": [3]})"));
    EXPECT_EQ(json::to_compact(base), R"({"a":{"x":1,"y":{"z":null},"w":5},"b":[3],"c":3,"d":4})");
    // An overlay that is not an object replaces the whole base, the same rule that lets a project
    // file of null wipe the merged document.
    deep_merge(base, json::parse("7"));
    EXPECT_EQ(json::to_compact(base), "7");
}

}  // namespace
