/*
 * Checks which sections a session appends to its base system prompt, and in what order. Each case
 * builds a fresh in-memory session through one helper, varying the provider and two settings, then
 * reads the prompt from build_context_for. Exact comparisons cover the bash and subagent sections,
 * while the context file section is checked in pieces because it contains a path known only at run
 * time.
 */
#include "ralo_coding/session_runner.hpp"

#include "ralo_agent/tools/bash.hpp"

#include <gtest/gtest.h>

namespace ralo_coding::run_context_testing {

using namespace ralo_coding::session_runner;
using session::manager::SessionManager;

std::shared_ptr<AgentSession> run_context_session(std::string provider, bool context_file, bool subagents) {
    ralo_ai::model::Model model;
    model.provider = std::move(provider);
    model.context_window = 200000;
    settings::Settings s;
    s.experimental_context_file = context_file;
    s.subagents.enabled = subagents;
    auto session = AgentSession::create(AgentSession::Parts{
        SessionManager::in_memory("/w"), nullptr,
        {std::make_shared<ralo_agent::tools::bash::BashTool>(ralo_agent::tools::bash::BashTool::make("/w"))},
        std::move(s), "BASE", std::move(model), ThinkingLevel::Off, std::nullopt, [](SessionEvent) {}, true});
    // The single user message is what the messages.size() check of 1 counts.
    session->with_manager([](auto& m) { return m.append_message(AgentMessage::user("hi", 1)); });
    return session;
}

TEST(RunContext, SectionsInOrder) {
    // The description is taken from the tool itself, so rewording it does not break this test;
    // only the heading is fixed here.
    const std::string bash_note =
        "\n\nRALO shell tool (bash): " + ralo_agent::tools::bash::BashTool::make("/w").description();
    const std::string subagent_block =
        "\n\nSubagent coordination:\n- Subagents share this working directory. Give each child one bounded task.\n"
        "- Fresh child context is the default. Copy parent turns only when the task needs them.\n"
        "- Use wait_agent when a child result is required. Do not use repeated list calls as polling.\n"
        "- Check child findings and edits before you give the final answer.\n"
        "- Start subagents only when the user or the current task justifies delegation.";

    EXPECT_EQ(run_context_session("openai", false, false)->build_context_for(PromptMode::Normal).system_prompt,
              "BASE");
    const auto cursor = run_context_session("cursor", false, true)->build_context_for(PromptMode::Normal);
    // Equality on the whole string pins the order as well as the content: swapped sections or an
    // extra newline would fail.
    EXPECT_EQ(cursor.system_prompt, "BASE" + bash_note + subagent_block);
    EXPECT_EQ(cursor.messages.size(), 1u);
    EXPECT_EQ(cursor.tools.size(), 1u);

    // The live-context section appears once the file exists.
    auto live = run_context_session("openai", true, false);
    // The setting alone adds nothing; sync_context_file() has to run before the section shows up.
    EXPECT_EQ(live->build_context_for(PromptMode::Normal).system_prompt, "BASE");
    live->sync_context_file();
    const auto path = live->context_file_path();
    // Stops the test here if there is no path, since it is dereferenced below.
    ASSERT_TRUE(path);
    const std::string prompt = live->build_context_for(PromptMode::Normal).system_prompt;
    // rfind with position 0 can match only at the start, so a result of 0 means the prompt has
    // this prefix.
    EXPECT_EQ(prompt.rfind("BASE\n\nExperimental context file: " + path->string() +
                               "\nThis JSON array contains your live RALO conversation, without system instructions.",
                           0),
              0u);
    EXPECT_NE(prompt.find("A user note has the form {\"role\":\"user\",\"content\":\"Notes here\",\"timestamp\":0}. "),
              std::string::npos);
    // The 200000 is the context_window the helper sets on the model.
    EXPECT_NE(prompt.find("Your model context window is 200000 tokens. Manage"), std::string::npos);
    EXPECT_TRUE(prompt.ends_with("The full session record remains separate from this editable file."));
}

}  // namespace ralo_coding::run_context_testing
