// Registry::load with a user models file: merge rules, the one warning, the
// choice of file, and the GitHub Copilot narrowing.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "env_home.hpp"
#include "ralo_ai/registry.hpp"

namespace registry_models_file_test {
namespace {

using ralo_ai::model::Model;
using ralo_ai::registry::Registry;
using ralo_ai::testing::TempHome;

// The tests write models files and stored logins into a temporary home, load a registry from them,
// and compare its model list, keys and stderr text with what is expected. A helper captures stderr
// around a load and hands back registry and text together, and two look-ups then find a model or
// its place in the list. Within one test the files and environment settings stay from one load to
// the next, so the order of writes and loads matters. The constant is the length of the list with
// nothing added or narrowed; adding or removing a built-in model means changing it.
constexpr std::size_t kBuiltins = 1568;

// The warning is the whole stderr text of the load, so an empty string means the load printed
// nothing at all.
struct Loaded {
    Registry registry;
    std::string warning;
};

// GoogleTest builds a new fixture for each test, so no test sees the files of another. Within a
// test, a second write to the same path takes the place of the first.
class ModelsFile : public ::testing::Test {
protected:
    // Loads with `text` as the default models file.
    Loaded load_text(const std::string& text) {
        const auto path = home.write(".ralo/agent/models.json", text);
        // No path is passed on purpose: the file must be found by the default rule, as in a load
        // without an argument.
        return load(std::nullopt);
    }
    // The capture has to start before the load and end right after it. GoogleTest allows one
    // stderr capture at a time, so a second load could not start its own while this one is open.
    Loaded load(const std::optional<std::filesystem::path>& path) {
        ::testing::internal::CaptureStderr();
        Registry r = Registry::load(path);
        return {std::move(r), ::testing::internal::GetCapturedStderr()};
    }
    std::string default_path() const { return (home.agent_dir() / "models.json").string(); }

    TempHome home;
};

// The pointer leads into the registry's own list: it holds only while that registry lives and is
// not changed. A missing model gives nullptr.
const Model* find(const Registry& r, const std::string& provider, const std::string& id) {
    for (const auto& m : r.models()) {
        if (m.provider == provider && m.id == id) return &m;
    }
    return nullptr;
}

// Gives the index in list order, or -1 when the model is missing, which no real index can be.
std::ptrdiff_t position(const Registry& r, const std::string& provider, const std::string& id) {
    const auto& ms = r.models();
    const auto it = std::find_if(ms.begin(), ms.end(), [&](const Model& m) { return m.provider == provider && m.id == id; });
    return it == ms.end() ? -1 : it - ms.begin();
}

TEST_F(ModelsFile, NoFileMeansBuiltinsOnlyAndSilence) {
    const Loaded l = load(std::nullopt);
    EXPECT_EQ(l.registry.models().size(), kBuiltins);
    EXPECT_EQ(l.warning, "");
    EXPECT_TRUE(l.registry.api_keys().empty());
}

// A refused file is dropped whole: the built-in count stays and no key is taken. One case has a
// valid provider `ok` with a model before the faulty `p`, and even that model must not appear.
TEST_F(ModelsFile, RejectedFilesWarnOnceAndChangeNothing) {
    struct Case {
        std::string text;
        std::string error;  // the reader's part of the warning, without position unless given
    };
    // Null is an error for `headers`, `models` and `thinkingLevelMap`, although other optional
    // members accept it. An empty error text checks only the fixed start of the warning, leaving
    // the wording for broken JSON open.
    const std::vector<Case> cases = {
        {"{}", "missing field `providers` at line 1 column 2"},
        {"{\n  \"providers\": {\n    \"p\": {\"baseUrl\": \"u\"}\n  }\n}", "missing field `api` at line 3 column"},
        {R"({"providers":{"p":{"models":[]}}})", "missing field `baseUrl`"},
        {R"({"providers":{"ok":{"baseUrl":"u","api":"openai-completions","models":[{"id":"fine"}]},"p":{"baseUrl":"u","api":"openai-completions","models":[{"name":"x"}]}}})",
         "missing field `id`"},
        {R"({"providers":{"p":{"baseUrl":"u","api":"openai-completions","headers":null}}})", "invalid type: null, expected a map"},
        {R"({"providers":{"p":{"baseUrl":"u","api":"openai-completions","models":null}}})", "invalid type: null, expected a sequence"},
        {R"({"providers":{"p":{"baseUrl":"u","api":"openai-completions","api":"anthropic-messages"}}})", "duplicate field `api`"},
        {R"({"providers":{"p":{"baseUrl":"u","api":"openai-completions","models":[{"id":"m","cost":{"input":1,"input":2,"output":3}}]}}})",
         "duplicate field `input`"},
        {R"({"providers":{"p":{"baseUrl":"u","api":"openai-completions","models":[{"id":"m","contextWindow":-5}]}}})",
         "invalid value: integer `-5`"},
        {R"({"providers":{"p":{"baseUrl":"u","api":"openai-completions","models":[{"id":"m","thinkingLevelMap":null}]}}})",
         "invalid type: null"},
        {R"({"providers":{}} trailing)", ""},
        {"[1, 2", ""},
    };
    for (const auto& c : cases) {
        const Loaded l = load_text(c.text);
        const std::string prefix = "warning: ignoring invalid " + default_path() + ": parse model catalog: ";
        // Only the start is compared, because most cases leave out the position that follows the
        // error.
        EXPECT_TRUE(l.warning.starts_with(prefix + c.error)) << c.text << "\n  got: " << l.warning;
        // One newline in total, together with the check that it comes last, proves that the
        // warning is a single line.
        EXPECT_EQ(std::count(l.warning.begin(), l.warning.end(), '\n'), 1) << l.warning;
        EXPECT_TRUE(l.warning.ends_with("\n"));
        EXPECT_EQ(l.registry.models().size(), kBuiltins) << c.text;
        EXPECT_TRUE(l.registry.api_keys().empty());
    }
}

TEST_F(ModelsFile, WarningNamesTheKindOfAStringValueNeverTheValue) {
    const Loaded l = load_text(
        R"({"providers":{"p":{"baseUrl":"u","api":"openai-completions","apiKey":"sk-live-1","models":[{"id":"m","reasoning":"sk-live-\"2"}]}}})");
    // The position follows directly after the expected type, so this match leaves no room for the
    // value between them.
    EXPECT_NE(l.warning.find("invalid type: string, expected a boolean at line 1 column"), std::string::npos)
        << l.warning;
    // One search covers both secrets, since the api key and the wrongly typed `reasoning` value
    // start with the same text.
    EXPECT_EQ(l.warning.find("sk-live"), std::string::npos) << l.warning;
}

// An api no adapter serves would fail every call of the model: the file is
// refused when read, with the ids that work, wherever the api is written.
TEST_F(ModelsFile, AnApiWithoutAnAdapterIsRefusedNamingTheValidOnes) {
    struct Case {
        const char* text;
        const char* position;
    };
    // The column is that of the closing quote of the api value, counted from 1. In the last case
    // 39 characters come before the value and the value with its quotes takes 11, which gives 50.
    // The cases also show that case matters, that a model's own api is checked, and that a
    // provider without models is checked too.
    static constexpr Case kCases[] = {
        {R"({"providers":{"mock":{"baseUrl":"http://127.0.0.1:9/v1","api":"openai","models":[{"id":"m"}]}}})",
         "line 1 column 70"},
        {R"({"providers":{"p":{"baseUrl":"u","api":"openai-completions","models":[{"id":"m","api":"OpenAI-completions"}]}}})",
         "line 1 column 106"},
        {R"({"providers":{"p":{"baseUrl":"u","api":"mistral-conversations"}}})", "line 1 column 62"},
        {R"({"providers":{"p":{"baseUrl":"u","api":"sk-live-3","apiKey":"k"}}})", "line 1 column 50"},
    };
    for (const auto& c : kCases) {
        const Loaded l = load_text(c.text);
        // The whole text is compared, so the refused value cannot appear in it, and a change to
        // the list of apis or its order has to be made here as well.
        EXPECT_EQ(l.warning, "warning: ignoring invalid " + default_path() +
                                 ": parse model catalog: unknown api, expected one of `openai-completions`, "
                                 "`openai-responses`, `openai-codex-responses`, `azure-openai-responses`, "
                                 "`anthropic-messages`, `google-generative-ai`, `google-vertex`, `vesk-messages`, "
                                 "`bedrock-converse-stream`, `cursor-agent` at " +
                                 c.position + "\n")
            << c.text;
        EXPECT_EQ(l.registry.models().size(), kBuiltins) << c.text;
        EXPECT_TRUE(l.registry.api_keys().empty()) << c.text;
    }
}

TEST_F(ModelsFile, UnreadableFilesAreIgnoredSilently) {
    // A directory under the file's name exists but cannot be read as a file.
    std::filesystem::create_directories(home.agent_dir() / "models.json");
    Loaded l = load(std::nullopt);
    EXPECT_EQ(l.warning, "");
    EXPECT_EQ(l.registry.models().size(), kBuiltins);

    // The byte 0xff never occurs in valid UTF-8. Passing the path explicitly keeps the load away
    // from the directory still standing at the default place.
    const auto bad_utf8 = home.write("bad.json", "{\"providers\": {\"\xff\": {}}}");
    l = load(bad_utf8);
    EXPECT_EQ(l.warning, "");
    EXPECT_EQ(l.registry.models().size(), kBuiltins);
}

TEST_F(ModelsFile, EmptyProvidersAndNullOptionalMembers) {
    Loaded l = load_text(R"({"providers":{}})");
    EXPECT_EQ(l.warning, "");
    EXPECT_EQ(l.registry.models().size(), kBuiltins);

    // Null counts as not given for these members, and unknown members are skipped at any depth.
    // The model's own `provider` member is one that has no effect: the key of the enclosing entry
    // decides.
    l = load_text(R"({"providers":{"p":{"baseUrl":"https://p","api":"openai-completions","name":null,"compat":null,
        "unknown":[1,{"x":null}],
        "models":[{"id":"m","provider":"elsewhere","reasoning":null,"contextWindow":null,"name":null,"compat":null,
                   "extra":{"deep":true}}]}}})");
    EXPECT_EQ(l.warning, "");
    // This must stop the test on failure, since the next line takes the last model to be the added
    // one.
    ASSERT_EQ(l.registry.models().size(), kBuiltins + 1);
    const Model& m = l.registry.models().back();
    EXPECT_EQ(m.provider, "p");
    EXPECT_EQ(m.id, "m");
    EXPECT_EQ(m.name, "");
    EXPECT_EQ(m.api, "openai-completions");
    EXPECT_EQ(m.base_url, "https://p");
    EXPECT_FALSE(m.reasoning);
    // From here on the values are the defaults for members that are null or left out.
    EXPECT_EQ(m.input, std::vector<std::string>{"text"});
    EXPECT_EQ(m.context_window, 128000u);
    EXPECT_EQ(m.max_tokens, 16384u);
    EXPECT_EQ(m.cost, ralo_ai::model::ModelCost{});
    EXPECT_FALSE(m.compat);
}

TEST_F(ModelsFile, MergeRules) {
    // The providers stand out of id order, and `dup` occurs twice, so that sorting and replacement
    // both show in the result.
    const Loaded l = load_text(R"({"providers":{
      "zz-new": {"baseUrl":"https://zz","api":"openai-completions","models":[{"id":"z1"}]},
      "aa-new": {"baseUrl":"https://aa","api":"openai-completions","name":"AA default",
                 "compat":{"supportsTemperature":true,"supportsStore":true,"thinkingFormat":"qwen"},
                 "headers":{"X-Shared":"provider","x-case":"provider","X-Only-Provider":"1"},
                 "models":[
                   {"id":"a1","name":"","baseUrl":"","compat":{"supportsTemperature":false,"vllmPriority":3},
                    "headers":{"X-Shared":"model","X-Case":"model"}},
                   {"id":"dup","name":"first"},
                   {"id":"a2"},
                   {"id":"dup","name":"second"}]},
      "anthropic": {"baseUrl":"https://elsewhere","api":"anthropic-messages","headers":{"h":"v"},"apiKey":"!cmd","authProvider":"openai"},
      "openai": {"baseUrl":"https://o","api":"openai-responses","models":[{"id":"gpt-5.4"}]}
    }})");
    EXPECT_EQ(l.warning, "");
    const Registry& r = l.registry;
    // Four models are new: `a1`, `dup` and `a2` of `aa-new`, and `z1` of `zz-new`. The `openai`
    // model replaces a built-in one, and the `anthropic` entry has no models.
    ASSERT_EQ(r.models().size(), kBuiltins + 4);

    // New providers are appended in ascending id order, models in file order,
    // a repeated id taking the first one's place.
    std::vector<std::string> appended;
    for (std::size_t i = kBuiltins; i < r.models().size(); ++i)
        appended.push_back(r.models()[i].provider + "/" + r.models()[i].id + "/" + r.models()[i].name);
    // The provider's name fills in only where a model gives none: `a2` takes it, while the empty
    // name of `a1` counts as given.
    EXPECT_EQ(appended, (std::vector<std::string>{"aa-new/a1/", "aa-new/dup/second", "aa-new/a2/AA default",
                                                  "zz-new/z1/"}));

    const Model* a1 = find(r, "aa-new", "a1");
    EXPECT_EQ(a1->base_url, "");  // given, though empty
    // Compat merges field by field with the model's value winning: temperature goes from true to
    // false, the thinking format comes from the provider, and the priority from the model.
    ralo_ai::model::OpenAICompat merged;
    merged.supports_temperature = false;
    merged.thinking_format = "qwen";
    merged.vllm_priority = 3;
    ASSERT_TRUE(a1->compat);
    EXPECT_EQ(*a1->compat, merged);
    // Header names are compared with case: the model's `X-Shared` replaces the provider's, but
    // `X-Case` and `x-case` remain two entries.
    EXPECT_EQ(a1->headers, (std::map<std::string, std::string>{{"X-Case", "model"},
                                                                {"X-Only-Provider", "1"},
                                                                {"X-Shared", "model"},
                                                                {"x-case", "provider"}}));
    ASSERT_TRUE(find(r, "aa-new", "a2")->compat);
    EXPECT_EQ(find(r, "aa-new", "a2")->compat->supports_temperature, true);
    EXPECT_FALSE(find(r, "zz-new", "z1")->compat);

    // A provider entry without models changes no built-in model.
    const Model* fable = find(r, "anthropic", "claude-fable-5");
    EXPECT_NE(fable->base_url, "https://elsewhere");
    EXPECT_TRUE(fable->headers.empty());
    // The entry still counts for its key and auth provider, which are kept under the provider id,
    // the key exactly as written in the file.
    EXPECT_EQ(r.api_keys(), (std::map<std::string, std::string>{{"anthropic", "!cmd"}}));
    EXPECT_EQ(r.auth_providers(), (std::map<std::string, std::string>{{"anthropic", "openai"}}));

    // A user model with a built-in key replaces it in place and takes nothing
    // from it.
    const Registry builtin = Registry::from_builtin();
    EXPECT_EQ(position(r, "openai", "gpt-5.4"), position(builtin, "openai", "gpt-5.4"));
    const Model* gpt = find(r, "openai", "gpt-5.4");
    // This is the default for a user model that gives no context window, not a value carried over
    // from the replaced model.
    EXPECT_EQ(gpt->context_window, 128000u);
    EXPECT_TRUE(gpt->cost.tiers.empty());
    EXPECT_EQ(gpt->base_url, "https://o");
}

TEST_F(ModelsFile, MockProviderFileForm) {
    const Loaded l = load_text(R"({
  "providers": {
    "mock": {
      "name": "Mock",
      "baseUrl": "http://127.0.0.1:5555/v1",
      "api": "openai-completions",
      "apiKey": "mock-key",
      "compat": {"supportsDeveloperRole": false, "supportsReasoningEffort": false, "supportsUsageInStreaming": false},
      "models": [{"id": "mock-model", "name": "Mock Model", "contextWindow": 32000, "maxTokens": 4096}]
    }
  }
})");
    EXPECT_EQ(l.warning, "");
    const Model* m = find(l.registry, "mock", "mock-model");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->api, "openai-completions");
    EXPECT_EQ(m->base_url, "http://127.0.0.1:5555/v1");
    EXPECT_EQ(m->name, "Mock Model");
    EXPECT_EQ(m->context_window, 32000u);
    ASSERT_TRUE(m->compat);
    EXPECT_EQ(m->compat->supports_usage_in_streaming, false);
    EXPECT_EQ(l.registry.api_keys().at("mock"), "mock-key");
}

TEST_F(ModelsFile, WhichFileIsRead) {
    // The three files share the model id and differ in the provider, so the provider found tells
    // which file was read.
    const std::string one = R"({"providers":{"one":{"baseUrl":"u","api":"openai-completions","models":[{"id":"m"}]}}})";
    const std::string two = R"({"providers":{"two":{"baseUrl":"u","api":"openai-completions","models":[{"id":"m"}]}}})";
    const std::string dflt = R"({"providers":{"dflt":{"baseUrl":"u","api":"openai-completions","models":[{"id":"m"}]}}})";
    const auto path_one = home.write("one.json", one);
    const auto path_two = home.write("two.json", two);
    home.write(".ralo/agent/models.json", dflt);

    // The registry is a temporary that ends with the statement, so the pointer may be compared
    // with nullptr here but not kept.
    EXPECT_NE(find(load(std::nullopt).registry, "dflt", "m"), nullptr);

    home.env().set("RALO_MODELS_FILE", path_two.string());
    EXPECT_NE(find(load(std::nullopt).registry, "two", "m"), nullptr);
    const Loaded argument = load(path_one);
    EXPECT_NE(find(argument.registry, "one", "m"), nullptr);
    // The argument wins over the variable, and the other file is not merged in.
    EXPECT_EQ(find(argument.registry, "two", "m"), nullptr);

    // Set but empty: no file at all, the default is not tried.
    home.env().set("RALO_MODELS_FILE", "");
    const Loaded none = load(std::nullopt);
    EXPECT_EQ(none.registry.models().size(), kBuiltins);
    EXPECT_EQ(none.warning, "");
}

TEST_F(ModelsFile, CopilotNarrowing) {
    const std::string user = R"({"providers":{"github-copilot":{"baseUrl":"u","api":"openai-completions","models":[{"id":"mine"}]}}})";
    auto copilot_ids = [](const Registry& r) {
        std::vector<std::string> ids;
        for (const auto& m : r.models())
            if (m.provider == "github-copilot") ids.push_back(m.id);
        return ids;
    };
    home.write(".ralo/agent/models.json", user);

    // Without a stored list every Copilot model stays.
    EXPECT_EQ(copilot_ids(load(std::nullopt).registry).size(), 34u);

    home.write(".ralo/agent/auth.json",
               R"({"github-copilot":{"type":"oauth","access":"a","refresh":"r","expires":1,"availableModelIds":["mine","claude-fable-5","nope"]}})");
    // The result follows the registry's order, not that of the stored list: the built-in model
    // comes before the appended user model. The unknown id `nope` adds nothing.
    EXPECT_EQ(copilot_ids(load(std::nullopt).registry), (std::vector<std::string>{"claude-fable-5", "mine"}));

    home.write(".ralo/agent/auth.json",
               R"({"github-copilot":{"type":"oauth","access":"a","refresh":"r","expires":1,"availableModelIds":[]}})");
    // An empty list is still a list: it removes the whole provider, the user's model included,
    // unlike a login without a list.
    EXPECT_TRUE(copilot_ids(load(std::nullopt).registry).empty());
    // The user model adds one and the narrowing removes 34, so the total is 33 below the built-in
    // count.
    EXPECT_EQ(load(std::nullopt).registry.models().size(), kBuiltins - 33);

    // A key entry carries no list.
    home.write(".ralo/agent/auth.json", R"({"github-copilot":"ghu_token_value_long_enough"})");
    EXPECT_EQ(copilot_ids(load(std::nullopt).registry).size(), 34u);
}

}  // namespace
}  // namespace registry_models_file_test
