// Each service takes images of the media types it documents, each within
// its size for one image and all within its total for one request, and
// refuses any other request; a conversation keeps its images, so one
// refused image would make every later request refused. On fakes of the
// eight APIs that check every request as their service does: an image of
// each kind (a type every service takes, GIF, BMP, SVG, a size just over
// the service's limit) on each path an image takes (a prompt, a read tool
// result, the history after a switch from another API, the kept part
// after a compaction, a child's forked context, a resumed session) leaves
// every request accepted, the next prompts too; the session keeps the
// image, and the service that takes it gets it, again after a switch back.

#include "adapter_session.hpp"

#include "ralo_ai/auth/jwt.hpp"
#include "ralo_ai/tests/env_home.hpp"
#include "ralo_ai/tests/service_images.hpp"
#include "ralo_ai/tests/stream_events.hpp"
#include "ralo_coding/subagents/runtime.hpp"
#include "ralo_sdk/queries.hpp"
#include "ralo_runtime/base64.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace ralo_sdk::service_images_testing {

using namespace ralo_sdk::cut_reply_testing;
using namespace ralo_sdk::session;
using ralo_ai::testing::ServiceImages;
using ralo_runtime::json::Value;

// One image a request carries, as its API writes it.
struct WireImage {
    std::string type;
    std::string data;  // base64, as sent
};

std::optional<std::pair<std::string, std::string>> data_url(const Value& url) {
    if (!url.is_string()) return std::nullopt;
    const auto text = url.get<std::string>();
    const auto mark = text.find(";base64,");
    if (text.rfind("data:", 0) != 0 || mark == std::string::npos) return std::nullopt;
    return std::pair{text.substr(5, mark - 5), text.substr(mark + 8)};
}

// The type Bedrock's "format" names, when the bytes are of that format:
// the service reads the bytes, so a BMP sent as "png" is refused too.
std::string bedrock_type(const std::string& format, const std::string& data) {
    const std::string type = "image/" + format;
    const auto bytes = ralo_ai::auth::base64_decode(data, ralo_ai::auth::Base64Alphabet::standard,
                                                    ralo_ai::auth::Base64Padding::required);
    const std::string magic = ralo_ai::testing::image_magic(type);
    if (!bytes || magic.empty() || bytes->compare(0, magic.size(), magic) != 0) return "(bytes not " + format + ")";
    return type;
}

// Every image of a request body, in each API's form.
void collect(const Value& v, std::vector<WireImage>& out) {
    if (v.is_array()) {
        for (const auto& e : v) collect(e, out);
        return;
    }
    if (!v.is_object()) return;
    const auto str = [](const Value& o, const char* key) {
        return o.contains(key) && o[key].is_string() ? o[key].get<std::string>() : std::string();
    };
    const std::string type = str(v, "type");
    if (type == "image" && v.contains("source")) {  // Anthropic
        out.push_back({str(v["source"], "media_type"), str(v["source"], "data")});
    } else if (type == "image" && v.contains("mimeType")) {  // the gateway's own form
        out.push_back({str(v, "mimeType"), str(v, "data")});
    } else if (type == "image_url" && v.contains("image_url")) {  // chat completions
        if (auto d = data_url(v["image_url"]["url"])) out.push_back({d->first, d->second});
    } else if (type == "input_image") {  // Responses
        if (auto d = data_url(v["image_url"])) out.push_back({d->first, d->second});
    } else if (v.contains("inlineData")) {  // Gemini
        out.push_back({str(v["inlineData"], "mimeType"), str(v["inlineData"], "data")});
    } else if (v.contains("image") && v["image"].is_object() && v["image"].contains("format")) {  // Bedrock
        const auto data = str(v["image"]["source"], "bytes");
        out.push_back({bedrock_type(str(v["image"], "format"), data), data});
    }
    for (const auto& member : v) collect(member, out);
}

// Why the service of `api` refuses a request with `body`; nothing when it
// takes it.
std::optional<std::string> refusal(const std::string& api, const std::string& body) {
    const ServiceImages& s = ralo_ai::testing::service_images(api);
    const Value v = Value::parse(body, nullptr, false);
    if (v.is_discarded()) return std::nullopt;
    std::vector<WireImage> images;
    collect(v, images);
    std::uint64_t total = 0;
    for (const auto& image : images) {
        if (!ralo_ai::testing::takes_type(s, image.type)) return "unsupported image type " + image.type;
        const auto bytes = ralo_ai::auth::base64_decode(image.data, ralo_ai::auth::Base64Alphabet::standard,
                                                        ralo_ai::auth::Base64Padding::required);
        if (!bytes || bytes->empty()) return std::string("image data is not valid base64");
        const std::uint64_t size = s.per_image_as_sent ? image.data.size() : bytes->size();
        if (size > s.per_image) return fmt::format("image exceeds {} bytes: {}", s.per_image, size);
        total += image.data.size();
    }
    if (total > s.per_request) return fmt::format("request too large: {} bytes of images", total);
    return std::nullopt;
}

// The service's refusal: a 400 in its own error form (413 for a request
// over its total).
ralo_test::Reply refused(const Adapter& a, const std::string& why) {
    const std::string api = a.api;
    ralo_test::Reply r(why.rfind("request too large", 0) == 0 ? 413 : 400);
    r.header("content-type", "application/json");
    Value body;
    if (api == "anthropic-messages") {
        body = {{"type", "error"}, {"error", {{"type", "invalid_request_error"}, {"message", why}}}};
    } else if (api == "google-generative-ai" || api == "google-vertex") {
        body = {{"error", {{"code", 400}, {"message", why}, {"status", "INVALID_ARGUMENT"}}}};
    } else if (api == "bedrock-converse-stream") {
        r.header("x-amzn-errortype", "ValidationException:http://internal.amazon.com/coral/com.amazon.bedrock/");
        body = {{"message", why}};
    } else {
        body = {{"error", {{"message", why}, {"type", "invalid_request_error"}, {"code", "invalid_image"}}}};
    }
    r.chunk(ralo_runtime::json::to_compact(body));
    return r;
}

// One API's fake: refuses as its service does, else answers with the
// replies queued on it, then with its whole reply ("Done.").
class Fake {
public:
    explicit Fake(const Adapter& a) : a_(a) {
        server.set_handler([this](const ralo_test::RecordedRequest& request) {
            if (auto why = refusal(a_.api, request.body)) {
                std::lock_guard lock(mutex_);
                refusals_.push_back(*why);
                return refused(a_, *why);
            }
            auto r = head(a_);
            std::lock_guard lock(mutex_);
            if (!queued_.empty()) {
                r.chunked().chunk(queued_.front());
                queued_.pop_front();
            } else {
                r.chunked().chunk(a_.whole());
            }
            return r;
        });
    }
    void queue(std::string events) {
        std::lock_guard lock(mutex_);
        queued_.push_back(std::move(events));
    }
    std::vector<std::string> refusals() const {
        std::lock_guard lock(mutex_);
        return refusals_;
    }
    ralo_ai::model::Model model() const {
        auto m = ralo_ai::testing::completions_model(server.url(a_.path), a_.provider);
        m.api = a_.api;
        m.reasoning = true;
        m.input = {"text", "image"};
        return m;
    }

    ralo_test::LoopbackServer server;

private:
    const Adapter& a_;
    mutable std::mutex mutex_;
    std::deque<std::string> queued_;
    std::vector<std::string> refusals_;
};

std::string file_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The mock provider's catalog with a second model, "mock-2", that calls go
// to the other API for.
std::filesystem::path two_model_catalog(const mock::MockProvider& provider) {
    Value catalog = Value::parse(file_text(provider.catalog_path()));
    Value& models = catalog["providers"]["mock"]["models"];
    Value second = models[0];
    second["id"] = "mock-2";
    models.push_back(std::move(second));
    const auto path = provider.directory() / "two-models.json";
    std::ofstream(path) << ralo_runtime::json::to_compact(catalog);
    return path;
}

// A session whose calls go to `a`'s fake, or, for the model "mock-2", to
// `b`'s; child agents on; summaries go to the mock provider.
struct Bed {
    ralo_ai::testing::AwsFreeHome home;
    std::optional<mock::MockProvider> provider;
    Fake fake_a;
    Fake fake_b;
    std::shared_ptr<Session> session;

    Bed(const Adapter& a, const Adapter& b) : fake_a(a), fake_b(b) {
        for (const auto& [name, value] : a.variables) home.home.env().set(name, value);
        for (const auto& [name, value] : b.variables) home.home.env().set(name, value);
        provider.emplace(ralo_runtime::block_on(mock::MockProvider::start(
            home.home.path() / "mock", {{{std::string("Summary.")}, {std::string("Summary.")}}})));
        const auto model_a = fake_a.model();
        const auto model_b = fake_b.model();
        auto options = test_support::mock_options(*provider);
        std::filesystem::create_directories(options.cwd);
        options.models_file = two_model_catalog(*provider);
        options.session.value = options::SessionSource::Create{};
        options.session_dir = home.home.path() / "sessions";
        ralo_coding::settings::Settings settings;
        settings.retry.enabled = true;
        settings.retry.max_retries = 3;
        settings.retry.base_delay_ms = 1;
        // Keeps the last prompt and its answer through a compaction.
        settings.compaction.keep_recent_tokens = 5;
        settings.subagents.enabled = true;
        options.settings = settings;
        options.stream_fn = stream_to(model_a, model_b);
        session = Session::create(options);
    }
    ~Bed() {
        if (session) session->close();
    }
    Bed(const Bed&) = delete;
    Bed& operator=(const Bed&) = delete;

    std::filesystem::path cwd() const { return session->cwd(); }
};

// One image: its type and its size in bytes.
struct Kind {
    std::string name;
    std::string type;
    std::size_t bytes;
};

// A size just over the one-image limit of `a`'s service.
std::size_t just_over(const Adapter& a) {
    const auto& s = ralo_ai::testing::service_images(a.api);
    return (s.per_image_as_sent ? s.per_image / 4 * 3 : s.per_image) + 1;
}

// Under ThreadSanitizer every byte of an image of many megabytes is checked
// on each copy, which takes minutes per row; the sizes are the request
// step's own rule, held by its unit test in every build.
#if defined(__SANITIZE_THREAD__)
constexpr bool kImagesOverTheLimit = false;
#else
constexpr bool kImagesOverTheLimit = true;
#endif

std::vector<Kind> kinds(const Adapter& a) {
    std::vector<Kind> all{{"a small PNG", "image/png", 64},
                          {"a small GIF", "image/gif", 64},
                          {"a small BMP", "image/bmp", 64},
                          {"an SVG", "image/svg+xml", 64}};
    if (kImagesOverTheLimit) all.push_back({"a PNG just over the service's limit", "image/png", just_over(a)});
    return all;
}

Value command_on(Session& s, const std::string& command) { return test_support::run_command(s, command); }

void ask(Bed& bed, const std::string& text, const std::optional<std::string>& image, const Kind& kind) {
    std::vector<ImageInput> images;
    if (image) images.push_back(ImageInput{"image", *image, kind.type});
    ralo_runtime::block_on(bed.session->prompt_with(PromptArgs{text, std::move(images), std::nullopt}));
}

// A path an image takes: what is played on a session whose model is on
// `a` ("mock-2" on `b`), with `data` the image's base64.
struct Path {
    const char* name;
    void (*play)(Bed& bed, const Adapter& a, const Kind& kind, const std::string& data);
    // Whether the image can take it (the read tool recognises only the
    // image types it knows).
    bool (*fits)(const Kind& kind);
};

bool any_kind(const Kind&) { return true; }

const Path kPaths[] = {
    {"a prompt",
     [](Bed& bed, const Adapter&, const Kind& kind, const std::string& data) {
         ask(bed, "Look.", data, kind);
         ask(bed, "Next.", std::nullopt, kind);
     },
     any_kind},
    {"a read tool result",
     [](Bed& bed, const Adapter& a, const Kind& kind, const std::string&) {
         std::ofstream(bed.cwd() / "pic", std::ios::binary) << ralo_ai::testing::image_file(kind.type, kind.bytes);
         bed.fake_a.queue(call_reply(a, {{"call_read", "read", {{"path", "pic"}}}}));
         ask(bed, "Read it.", std::nullopt, kind);
         ask(bed, "Next.", std::nullopt, kind);
     },
     [](const Kind& kind) {
         for (const char* t : {"image/png", "image/jpeg", "image/gif", "image/webp"}) {
             if (kind.type == t) return true;
         }
         return false;
     }},
    {"the history after a switch from another API and back",
     [](Bed& bed, const Adapter&, const Kind& kind, const std::string& data) {
         bed.session->set_model("mock", "mock-2");
         ask(bed, "Look.", data, kind);
         bed.session->set_model("mock", "mock-1");
         ask(bed, "Next.", std::nullopt, kind);
         bed.session->set_model("mock", "mock-2");
         ask(bed, "Back.", std::nullopt, kind);
     },
     any_kind},
    {"the kept part after a compaction",
     [](Bed& bed, const Adapter&, const Kind& kind, const std::string& data) {
         ask(bed, "First.", std::nullopt, kind);
         ask(bed, "Look.", data, kind);
         const Value compacted = command_on(*bed.session, R"({"type":"compact"})");
         ASSERT_EQ(compacted["success"], true) << ralo_runtime::json::to_compact(compacted);
         ask(bed, "Again.", std::nullopt, kind);
     },
     any_kind},
    {"a child's forked context",
     [](Bed& bed, const Adapter& a, const Kind& kind, const std::string& data) {
         bed.fake_a.queue(call_reply(
             a, {{"call_spawn", "spawn_agent", {{"task_name", "child"}, {"prompt", "CHILD"}, {"fork_turns", "all"}}}}));
         ask(bed, "Look.", data, kind);
         // A refused first request spawns no child.
         EXPECT_NO_THROW(
             ralo_runtime::block_on(bed.session->agent()->subagent_runtime()->wait({"child"}, 30000, {})));
         ask(bed, "Next.", std::nullopt, kind);
     },
     any_kind},
    {"a resumed session",
     [](Bed& bed, const Adapter&, const Kind& kind, const std::string& data) {
         ask(bed, "Look.", data, kind);
         const auto file = bed.session->state().session_file;
         ASSERT_TRUE(file.has_value());
         Value resume = {{"type", "switch_session"}, {"sessionPath", file->string()}};
         command_on(*bed.session, ralo_runtime::json::to_compact(resume));
         ask(bed, "Resumed.", std::nullopt, kind);
     },
     any_kind},
};

// The other API a switch goes from and back to: Anthropic's, which takes
// GIF, or for Anthropic Google's, which does not.
const Adapter& other_than(const std::vector<Adapter>& all, const Adapter& a) {
    for (const auto& b : all) {
        if (std::string(b.api) == (std::string(a.api) == "anthropic-messages" ? "google-generative-ai"
                                                                              : "anthropic-messages")) {
            return b;
        }
    }
    return all.front();
}

// One test per adapter, so that each stays within a test's time limit.
class ImagesOnEachAdapter : public ::testing::TestWithParam<std::size_t> {};

TEST_P(ImagesOnEachAdapter, EveryRequestIsAcceptedWhateverImageTheConversationHolds) {
    const auto all = every_adapter();
    ASSERT_LT(GetParam(), all.size());
    {
        const Adapter& a = all[GetParam()];
        const Adapter& b = other_than(all, a);
        for (const auto& kind : kinds(a)) {
            const std::string data = ralo_runtime::base64_encode(ralo_ai::testing::image_file(kind.type, kind.bytes));
            for (const auto& path : kPaths) {
                if (!path.fits(kind)) continue;
                SCOPED_TRACE(fmt::format("{}, {}, {}", a.name, kind.name, path.name));
                Bed bed(a, b);
                path.play(bed, a, kind, data);

                EXPECT_EQ(bed.fake_a.refusals(), std::vector<std::string>{});
                EXPECT_EQ(bed.fake_b.refusals(), std::vector<std::string>{});
                // The last prompt was answered.
                const auto messages = bed.session->messages();
                ASSERT_FALSE(messages.empty());
                const std::string last = ralo_runtime::json::to_compact(messages.back().to_json());
                EXPECT_NE(last.find("Done."), std::string::npos) << last;
                // The session keeps the image.
                std::string stored;
                for (const auto& m : messages) stored += ralo_runtime::json::to_compact(m.to_json());
                EXPECT_NE(stored.find(data), std::string::npos);
                // A service that takes it gets it: on the path's own API
                // (not a read result where the API sends results as text),
                // and after a switch on both.
                const auto& s = ralo_ai::testing::service_images(a.api);
                const bool fits = ralo_ai::testing::takes_type(s, kind.type) && kind.bytes < just_over(a);
                const bool sent_there = std::string(path.name) != "a read tool result" || s.sends_result_images;
                bool reached = false;
                for (const auto& r : bed.fake_a.server.requests()) reached = reached || r.body.find(data) != std::string::npos;
                if (std::string(path.name).find("switch") != std::string::npos) {
                    const auto& sb = ralo_ai::testing::service_images(b.api);
                    bool reached_b = false;
                    const auto b_requests = bed.fake_b.server.requests();
                    ASSERT_EQ(b_requests.size(), 2u);
                    // The first and the last request on `b`, after the way
                    // through `a`.
                    reached_b = b_requests.back().body.find(data) != std::string::npos;
                    EXPECT_EQ(reached_b, ralo_ai::testing::takes_type(sb, kind.type) && kind.bytes < just_over(b));
                }
                EXPECT_EQ(reached, fits && sent_there);
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(EveryAdapter, ImagesOnEachAdapter,
                         ::testing::Range<std::size_t>(0, std::size(kAdapters) + 2));

}  // namespace ralo_sdk::service_images_testing
