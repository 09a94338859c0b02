// An image goes only to a model that takes images. On the loopback fake of
// every API, an image in each place a conversation holds one (the user's
// message, a steer, a tool result, a child's forked context, the kept part
// after a compaction) reaches a model whose input kinds name "image", and
// reaches a model that takes text only as a short text saying it was left
// out, in every request that would carry it; the session keeps the image.

#include "adapter_session.hpp"

#include "ralo_ai/api/image_input.hpp"
#include "ralo_coding/subagents/runtime.hpp"
#include "ralo_runtime/base64.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

namespace ralo_sdk::text_only_model_testing {

using namespace ralo_sdk::cut_reply_testing;
using namespace ralo_sdk::session;
using ralo_runtime::json::Value;

// The bytes of a PNG file as the read tool finds it, and as base64.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "IMAGE-OF-A-CAT";
std::string png_data() { return ralo_runtime::base64_encode(kPng); }

std::string image_json() {
    return ralo_runtime::json::to_compact(Value{{"type", "image"}, {"data", png_data()}, {"mimeType", "image/png"}});
}

void prompt(Bed& bed, const std::string& text, bool with_image) {
    std::vector<ImageInput> images;
    if (with_image) images.push_back(ImageInput{"image", png_data(), "image/png"});
    ralo_runtime::block_on(bed.session->prompt_with(PromptArgs{text, std::move(images), std::nullopt}));
}

// One place an image takes in a conversation: how it gets there, a text
// that only the requests made with it in the context hold, and whether an
// API sends an image there at all.
struct Placement {
    const char* name;
    void (*play)(Bed& bed, const Adapter& a);
    const char* mark;
    bool (*sent_by)(const Adapter& a);
};

bool every_api(const Adapter&) { return true; }

// The APIs whose tool results carry images; the others say "[image
// attached]" in the result's text, or nothing.
bool sends_result_images(const Adapter& a) {
    const std::string api = a.api;
    return api == "anthropic-messages" || api == "vesk-messages";
}

const Placement kPlacements[] = {
    {"a user message", [](Bed& bed, const Adapter&) { prompt(bed, "Look.", true); }, "Look.", every_api},
    {"a steer",
     [](Bed& bed, const Adapter& a) {
         const auto gate = bed.dir() / "gate";
         ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
         bed.server.enqueue(std::move(
             head(a).chunked().chunk(call_reply(a, {{"call_gate", "bash", {{"command", "read line < " + gate.string()}}}}))));
         auto events = bed.session->events();
         bed.session->prompt_detached(PromptArgs{"Run it.", {}, std::nullopt});
         ASSERT_TRUE(test_support::wait_for_event(events, "tool_execution_start"));
         test_support::run_command(*bed.session, R"({"type":"steer","message":"Steered.","images":[)" + image_json() + "]}");
         // Opening for writing waits for the command to open the FIFO.
         std::ofstream(gate) << "go\n";
         ralo_runtime::block_on(bed.session->wait_idle());
     },
     "Steered.", every_api},
    {"a tool result",
     [](Bed& bed, const Adapter& a) {
         { std::ofstream(bed.cwd() / "pic.png", std::ios::binary) << kPng; }
         bed.server.enqueue(
             std::move(head(a).chunked().chunk(call_reply(a, {{"call_read", "read", {{"path", "pic.png"}}}}))));
         prompt(bed, "Read it.", false);
     },
     "Read image file", sends_result_images},
    {"a child's forked context",
     [](Bed& bed, const Adapter& a) {
         bed.server.enqueue(std::move(head(a).chunked().chunk(call_reply(
             a, {{"call_spawn", "spawn_agent", {{"task_name", "child"}, {"prompt", "CHILD"}, {"fork_turns", "all"}}}}))));
         prompt(bed, "Look.", true);
         ralo_runtime::block_on(bed.session->agent()->subagent_runtime()->wait({"child"}, 30000, {}));
     },
     "You are child agent /root/child", every_api},
    {"the kept part after a compaction",
     [](Bed& bed, const Adapter&) {
         prompt(bed, "First.", false);
         prompt(bed, "Look.", true);
         const Value compacted = test_support::run_command(*bed.session, R"({"type":"compact"})");
         ASSERT_EQ(compacted["success"], true) << ralo_runtime::json::to_compact(compacted);
         prompt(bed, "Again.", false);
     },
     "compacted into this summary", every_api},
};

TEST(TextOnlyModel, AnImageReachesOnlyAModelThatTakesImages) {
    const std::string data = png_data();
    const std::string left_out(ralo_ai::api::kImageLeftOut);
    for (const auto& adapter : every_adapter()) {
        for (const bool takes_images : {true, false}) {
            for (const auto& placement : kPlacements) {
                SCOPED_TRACE(fmt::format("{}, {}, a model that takes {}", adapter.name, placement.name,
                                         takes_images ? "images" : "text only"));
                BedSetup setup;
                if (takes_images) setup.input = {"text", "image"};
                // Keeps the last prompt and its answer through a compaction.
                setup.keep_recent_tokens = 5;
                Bed bed(adapter, setup);
                placement.play(bed, adapter);

                std::size_t carrying = 0;
                for (const auto& request : bed.server.requests()) {
                    if (request.body.find(placement.mark) == std::string::npos) {
                        if (!takes_images) {
                            EXPECT_EQ(request.body.find(data), std::string::npos) << request.body;
                        }
                        continue;
                    }
                    ++carrying;
                    if (takes_images) {
                        EXPECT_EQ(request.body.find(data) != std::string::npos, placement.sent_by(adapter))
                            << request.body;
                        EXPECT_EQ(request.body.find(left_out), std::string::npos) << request.body;
                    } else {
                        EXPECT_EQ(request.body.find(data), std::string::npos) << request.body;
                        EXPECT_NE(request.body.find(left_out), std::string::npos) << request.body;
                    }
                }
                EXPECT_GE(carrying, 1u);
                // The session keeps the image either way.
                std::string stored;
                for (const auto& m : bed.session->messages()) stored += ralo_runtime::json::to_compact(m.to_json());
                EXPECT_NE(stored.find(data), std::string::npos);
            }
        }
    }
}

}  // namespace ralo_sdk::text_only_model_testing
