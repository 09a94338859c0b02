#include "ralo_sdk/session.hpp"
#include "ralo_sdk/event_json.hpp"

#include "ralo_ai/auth/jwt.hpp"
#include "ralo_ai/unicode.hpp"
#include "ralo_coding/turn/prompt_attempts.hpp"
#include "ralo_runtime/runtime.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <chrono>

namespace ralo_sdk::session {

using ralo_coding::session_runner::AgentMessage;
using ralo_coding::session_runner::PromptMode;
using ralo_coding::session_runner::PromptModeCell;

namespace {

std::int64_t prompt_now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Whatever way a run ends (also by the cancellation of its awaitable), it
// clears the running mark it set, then gives back its share of the run
// activity (the busy flag, the unsettled count): a waiter the activity wakes
// finds the mark cleared.
struct PromptRunEnd {
    std::shared_ptr<AgentSession> agent;
    bool set_running = false;
    RunActivity::Run activity;
    PromptRunEnd(std::shared_ptr<AgentSession> a, RunActivity::Run act)
        : agent(std::move(a)), activity(std::move(act)) {}
    PromptRunEnd(const PromptRunEnd&) = delete;
    PromptRunEnd& operator=(const PromptRunEnd&) = delete;
    ~PromptRunEnd() {
        if (set_running) agent->set_running(false);
    }
};

}  // namespace

std::optional<std::string> image_input_fault(const ImageInput& image) {
    if (!ralo_ai::auth::base64_decode(image.data, ralo_ai::auth::Base64Alphabet::standard,
                                      ralo_ai::auth::Base64Padding::required)) {
        return std::string("data is not base64");
    }
    // "image/" (any case, as media types compare) and a subtype of the
    // characters a registered media type name may hold.
    const std::string_view type = image.mime_type;
    constexpr std::string_view kTop = "image/";
    const auto is_name_char = [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 || std::string_view("!#$&-^_.+").find(c) != std::string_view::npos;
    };
    const bool image_type = type.size() > kTop.size() &&
                            std::equal(kTop.begin(), kTop.end(), type.begin(),
                                       [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); }) &&
                            std::all_of(type.begin() + kTop.size(), type.end(), is_name_char);
    if (!image_type) {
        constexpr std::size_t kShown = 64;
        return fmt::format("media type \"{}{}\" is not an image type", type.substr(0, kShown),
                           type.size() > kShown ? "…" : "");
    }
    return std::nullopt;
}

AgentMessage user_message(const PromptArgs& args) {
    using ralo_ai::types::ContentBlock;
    using ralo_ai::types::UserContent;
    const auto now = prompt_now_ms();
    if (args.images.empty()) return AgentMessage::user(args.message, now);
    UserContent::Blocks blocks;
    if (!args.message.empty()) blocks.push_back(ContentBlock::text(args.message));
    for (const auto& image : args.images) blocks.push_back(ContentBlock::image(image.data, image.mime_type));
    return ralo_ai::types::UserMessage{UserContent(std::move(blocks)), now};
}

std::optional<RunActivity::Run> Session::accept_prompt(const PromptArgs& args, std::uint64_t* queued,
                                                       ralo_runtime::CancellationToken withdrawn) {
    if (ralo_ai::unicode::is_blank(args.message) && args.images.empty()) {
        throw SdkError::from_message("prompt message is empty");
    }
    // A running agent takes no prompt afresh; the run of a given-up or
    // aborted prompt is taken over all the same. That run may end between
    // the look at the agent and the take-over (its busy flag cleared): the
    // prompt is then accepted afresh, never refused or queued for a run
    // that has ended.
    std::optional<RunActivity::Run> started =
        agent_->is_running() ? RunActivity::try_take_over(shared_activity(), withdrawn)
                             : RunActivity::try_accept(shared_activity(), withdrawn);
    if (!started && !agent_->is_running()) started = RunActivity::try_accept(shared_activity(), std::move(withdrawn));
    if (!started) {
        if (!args.streaming_behavior) {
            throw SdkError::from_message(
                "agent is streaming: pass streamingBehavior \"steer\" or \"followUp\"");
        }
        const std::uint64_t ticket = *args.streaming_behavior == StreamingBehavior::Steer
                                         ? agent_->queue_steering_with_mode(user_message(args), PromptMode::Normal)
                                         : agent_->queue_follow_up_with_mode(user_message(args), PromptMode::Normal);
        if (queued != nullptr) *queued = ticket;
    }
    return started;
}

AskedPrompt Session::ask_prompt(const PromptArgs& args, ralo_runtime::CancellationToken withdrawn) {
    AskedPrompt asked;
    try {
        asked.run = accept_prompt(args, &asked.queued, std::move(withdrawn));
    } catch (const SdkError& e) {
        asked.refused = e.text();
    }
    return asked;
}

ralo_runtime::Task<std::uint64_t> Session::prompt_asked(PromptArgs args, AskedPrompt asked,
                                                        ralo_runtime::CancellationToken withdrawn) {
    if (asked.refused) throw SdkError::from_message(std::move(*asked.refused));
    if (!asked.run) co_return asked.queued;
    auto run = run_prompt(std::move(args), std::move(*asked.run), std::move(withdrawn));
    co_await std::move(run);
    co_return 0;
}

ralo_runtime::Task<std::uint64_t> Session::prompt_with(PromptArgs args, ralo_runtime::CancellationToken withdrawn) {
    if (withdrawn.is_cancelled()) co_return 0;
    auto asked = ask_prompt(args, withdrawn);
    auto run = prompt_asked(std::move(args), std::move(asked), std::move(withdrawn));
    co_return co_await std::move(run);
}

// The accepted share goes into the task at once: a task that never runs its
// first step (the spawn fails, its executor is gone) gives the flag back when
// it is dropped.
void Session::prompt_detached(PromptArgs args) {
    auto accepted = accept_prompt(args);
    if (!accepted) return;
    auto run = run_prompt(std::move(args), std::move(*accepted));
    ralo_runtime::spawn(std::move(run));
}

ralo_runtime::Task<void> Session::run_prompt(PromptArgs args, RunActivity::Run accepted,
                                             ralo_runtime::CancellationToken withdrawn) {
    auto self = shared_from_this();
    const auto& agent = agent_;
    PromptRunEnd end{agent, std::move(accepted)};
    {
        // Taken over from a given-up prompt: its run ends first, and its
        // "agent_settled" comes before anything of this run.
        auto before = end.activity.predecessor_settled();
        co_await std::move(before);
        auto guard = co_await ralo_runtime::AsyncMutex::lock_owned(run_lock_);
        // Given up while it waited for its turn: the prompt never enters the
        // conversation, and the run only settles, so a reader waiting for
        // the end of this prompt sees it. Past this one decision the prompt
        // is the run's: a caller giving it up later aborts the run instead.
        if (withdrawn.is_cancelled() || !end.activity.take().take()) {
            (void)end.activity.take().withdraw();
            end.activity.clear_busy();
            guard.reset();
            emit(events::agent_settled());
            end.activity.settled();
            co_return;
        }
        auto message = user_message(args);
        const PromptMode mode = agent->prompt_mode_for(args.message);
        agent->cancel_warming();

        // Runs of this session are serialised by the run lock, so a set mark
        // means a run that does not go through it; the prompt joins that one.
        // One test-and-set: a child turn marking the session at the same
        // moment cannot slip between the test and the set.
        const bool was_running = !agent->try_set_running();
        if (was_running) {
            agent->queue_steering_with_mode(std::move(message), mode);
        } else {
            end.set_running = true;
            // Giving the prompt up from here on aborts this run (and only
            // this one: the next run's token is not a child of it).
            const auto token = agent->fresh_run_token(withdrawn);
            // An abort since the prompt was accepted cancelled the previous
            // run token only; it stops this run as well.
            if (end.activity.aborted()) agent->abort();
            agent->with_manager([&](auto& manager) {
                try {
                    manager.append_message(message);
                } catch (const std::exception& e) {
                    // The run goes on with the prompt in memory.
                    agent->report_write_error(e);
                }
            });
            auto attempts = ralo_coding::session_runner::run_prompt_attempts(
                agent, token, std::make_shared<PromptModeCell>(mode));
            co_await std::move(attempts);
            agent->set_running(false);
            end.set_running = false;
            if (agent->settings().cache_warming == ralo_coding::settings::CacheWarmingMode::Streaming) {
                agent->cancel_warming();
            }
        }
        end.activity.clear_busy();
    }
    emit(events::agent_settled());
    end.activity.settled();
    end.activity.take().ended();
}

}  // namespace ralo_sdk::session
