#include "ralo_coding/compaction/compaction_run.hpp"

#include "ralo_coding/compaction/compaction_pruning.hpp"

#include "ralo_coding/compaction/compaction.hpp"
#include "ralo_coding/session_runner.hpp"
#include "ralo_coding/turn/prompt_attempts.hpp"
#include "ralo_coding/turn/retry_policy.hpp"

#include "ralo_ai/api/reply_room.hpp"

#include "ralo_runtime/json/value.hpp"
#include "ralo_runtime/runtime.hpp"

#include <fmt/format.h>

namespace ralo_coding::session_runner {

namespace {

using ralo_ai::api::openai_compaction::RemoteCompactionResult;
using ralo_ai::types::Json;

using RemoteHalf = std::variant<RemoteCompactionResult, ralo_runtime::Error>;

// The halves of the joint wait turn their failures into values, so one
// failing never cuts the other short.
ralo_runtime::Task<LocalSummaryResult> compaction_local_half(
    std::optional<ralo_ai::stream::ResolvedCredential> credential, ralo_ai::model::Model model, std::string transcript,
    ralo_runtime::CancellationToken token, std::optional<std::string> previous, std::optional<std::string> custom,
    bool split_turn, std::optional<std::uint64_t> reply_cap, compaction::SummaryRetry retry) {
    try {
        auto call = compaction::generate_summary(std::move(credential), std::move(model), std::move(transcript),
                                                 std::move(token), std::move(previous), std::move(custom), split_turn,
                                                 reply_cap, std::move(retry));
        co_return LocalSummaryResult(co_await std::move(call));
    } catch (const ralo_runtime::Error& e) {
        co_return LocalSummaryResult(e);
    } catch (const std::exception& e) {
        co_return LocalSummaryResult(ralo_runtime::Error(e.what()));
    }
}

ralo_runtime::Task<RemoteHalf> compaction_remote_half(ralo_ai::model::Model model, ralo_ai::types::Context context,
                                                      ralo_ai::stream::StreamOptions options) {
    try {
        auto call = ralo_ai::api::openai_compaction::compact(std::move(model), std::move(context), std::move(options));
        co_return RemoteHalf(co_await std::move(call));
    } catch (const ralo_runtime::Error& e) {
        co_return RemoteHalf(e);
    } catch (const std::exception& e) {
        co_return RemoteHalf(ralo_runtime::Error(e.what()));
    }
}

std::optional<std::string> previous_compaction_summary(const std::vector<AgentMessage>& messages) {
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
        if (const auto* s = it->get_if<AgentMessage::CompactionSummary>()) return s->summary;
    }
    return std::nullopt;
}

std::string compaction_transcript(const compaction::CompactionPlan& plan) {
    // Each part is told what follows it, so that a failed reply at its end
    // goes as in the whole conversation (left out when a retry replaced it).
    std::vector<AgentMessage> after_summarized = plan.turn_prefix;
    after_summarized.insert(after_summarized.end(), plan.kept.begin(), plan.kept.end());
    std::string out = compaction::summary_transcript(plan.to_summarize, after_summarized);
    if (plan.split_turn) {
        out += "\n\n[The following is the earlier part of the still-active task turn:]\n\n";
        out += compaction::summary_transcript(plan.turn_prefix, plan.kept);
    }
    return out;
}

}  // namespace

CompactionOutcome select_compaction_outcome(const ralo_ai::model::Model& model, const LocalSummaryResult& local,
                                            const RemoteSummaryResult& remote) {
    const auto* summary = std::get_if<compaction::SummaryResult>(&local);
    const auto* result = remote ? std::get_if<RemoteCompactionResult>(&*remote) : nullptr;
    CompactionOutcome out;
    if (summary) {
        out.summary = summary->summary;
        out.local_usage = summary->usage;
        if (result) {
            out.remote_usage = result->usage;
            out.details = ralo_ai::api::openai_compaction::build_remote_compaction_details(model, *result);
        }
        return out;
    }
    const auto& local_error = std::get<ralo_runtime::Error>(local);
    if (!remote) throw local_error;
    if (!result) {
        throw ralo_runtime::Error(fmt::format("local compaction failed: {}. OpenAI remote compaction failed: {}",
                                              ralo_runtime::error_chain(local_error),
                                              ralo_runtime::error_chain(std::get<ralo_runtime::Error>(*remote))));
    }
    out.summary = fmt::format(
        "OpenAI server-side compaction was applied for {}/{}. The provider-native context is stored in this session, "
        "and this notice keeps the compaction boundary readable for other providers.",
        model.provider, model.id);
    out.remote_usage = result->usage;
    out.details = ralo_ai::api::openai_compaction::build_remote_compaction_details(model, *result);
    return out;
}

Json merge_compaction_details(Json base, const std::optional<Json>& extra) {
    if (!extra) return base;
    if (!base.is_object()) return ralo_runtime::json::deep_copy(*extra);
    if (!extra->is_object()) return base;
    for (const auto& [key, value] : extra->items()) base[key] = ralo_runtime::json::deep_copy(value);
    return base;
}

ralo_runtime::Task<std::optional<CompactionEnd>> AgentSession::compact(std::optional<std::string> custom_instructions,
                                                                       bool automatic,
                                                                       ralo_runtime::CancellationToken withdrawn,
                                                                       ralo_runtime::Take take,
                                                                       ralo_runtime::CancellationToken stop) {
    auto self = shared_from_this();  // the session outlives the run
    if (withdrawn.is_cancelled()) co_return std::nullopt;
    emit(CompactionStart{automatic});
    const std::vector<AgentMessage> messages =
        with_manager([](auto& manager) { return manager.build_session_context().messages; });
    const std::optional<std::string> previous = previous_compaction_summary(messages);
    const settings::Settings current_settings = settings();
    // Held to the window the service stated or showed, where smaller than
    // the catalog's: what is kept must fit the window the service holds to.
    const ralo_ai::model::Model current_model = service_count().held(model());
    // What is kept must leave room in the window for the summary, the
    // system prompt and what comes next: at most a quarter of it, cut
    // inside the turn when the turn alone is more.
    const std::uint64_t window_share = current_model.context_window / 4;
    std::uint64_t keep = current_settings.compaction.keep_recent_tokens_for(current_model.provider, current_model.id);
    if (window_share > 0) keep = std::min(keep, window_share);
    compaction::CompactionPlan plan = compaction::plan_compaction(messages, keep);
    // The latest prompt is never cut with the rest of the tail (see below).
    if (window_share > 0) {
        const auto prompt = compaction::latest_prompt(plan.kept);
        plan.kept = compaction::fit_kept(std::move(plan.kept), window_share, prompt);
    }
    if (plan.to_summarize.empty() && plan.turn_prefix.empty()) {
        CompactionEnd end{std::string(), plan.tokens_before, std::string(kNothingToCompact)};
        emit(end);
        co_return end;
    }

    // One token for every step from here on: `abort` (through the run
    // token, and through `stop` for one asked before it began) and the
    // caller giving up (`withdrawn`) each stop the whole compaction, the
    // latter without touching a run in progress. Between runs the run token
    // is that of the last run, cancelled when that run was aborted; a
    // requested compaction then gets a token of its own, which `abort`
    // still reaches.
    ralo_runtime::CancellationToken run = run_token();
    if (run.is_cancelled() && !is_running()) run = fresh_run_token();
    // Kept for as long as the compaction runs: a token reaches its children
    // only while they exist.
    const ralo_runtime::CancellationToken asked = withdrawn.child_token(stop);
    const ralo_runtime::CancellationToken token = run.child_token(asked);
    const auto cancelled = [&] {
        CompactionEnd end{std::string(), plan.tokens_before, std::string(kCompactionCancelled)};
        emit(end);
        return end;
    };
    // Stopped before it began: nothing is asked of anyone.
    if (token.is_cancelled()) {
        co_return cancelled();
    }

    if (current_settings.compaction.mode == settings::CompactionMode::Tolm) {
        // Only the messages before the kept tail are candidates; the list
        // is in the plan's order.
        std::vector<AgentMessage> ordered = plan.to_summarize;
        ordered.insert(ordered.end(), plan.turn_prefix.begin(), plan.turn_prefix.end());
        const std::size_t bound = ordered.size();
        ordered.insert(ordered.end(), plan.kept.begin(), plan.kept.end());
        auto pruning =
            compact_by_pruning(self, std::move(ordered), bound, plan.tokens_before, automatic, token, take);
        if (auto end = co_await std::move(pruning)) co_return end;
    }

    auto resolving = resolve_credential(current_model.provider);
    const std::optional<ralo_ai::stream::ResolvedCredential> credential = co_await std::move(resolving);
    // Stopped while pruning or resolving: no summary call is made.
    if (token.is_cancelled()) {
        co_return cancelled();
    }
    // What the summary is made of and the files it names are read against
    // the tail as planned: the copy of the prompt added below is no word of
    // the user's after them, and with it a failed reply that a retry
    // replaced at the end of the summarized part would look answered and
    // reach the summary request.
    std::string transcript = compaction_transcript(plan);
    std::vector<AgentMessage> folded = plan.to_summarize;
    folded.insert(folded.end(), plan.turn_prefix.begin(), plan.turn_prefix.end());
    const compaction::FileOps files = compaction::extract_file_ops(folded, plan.kept);
    // The latest prompt always reaches the model: a compaction that cuts
    // the conversation after it keeps a copy of it at the start of the
    // tail, so that the summary does not stand in for the task.
    std::optional<std::size_t> prompt_at = compaction::latest_prompt(plan.kept);
    if (!prompt_at) {
        std::optional<AgentMessage> prompt;
        for (const auto* part : {&plan.turn_prefix, &plan.to_summarize}) {
            if (const auto at = compaction::latest_prompt(*part)) {
                prompt = (*part)[*at];
                break;
            }
        }
        if (prompt) {
            plan.kept.insert(plan.kept.begin(), std::move(*prompt));
            prompt_at = 0;
        }
    }
    // What the next request holds beside the summary: the system prompt,
    // the tools and the tail. The summary is asked to leave the room that
    // takes (never less than a short summary), and the prompt is cut to
    // what the summary leaves once it is known.
    const std::uint64_t most_input = ralo_ai::api::max_input_tokens(current_model);
    std::uint64_t beside_summary = 0;
    std::optional<std::uint64_t> summary_cap;
    if (most_input > 0) {
        const auto fixed_context = build_context_for(PromptMode::Normal);
        beside_summary = estimate_request_tokens(fixed_context, std::span<const AgentMessage>(plan.kept));
        const std::uint64_t short_summary = std::min<std::uint64_t>(current_model.context_window / 8, 2048);
        summary_cap = std::max(short_summary, most_input > beside_summary ? most_input - beside_summary : 0);
    }

    std::optional<ralo_runtime::JoinHandle<RemoteHalf>> remote_task;
    if (ralo_ai::api::openai_compaction::supports_remote_compaction(current_model)) {
        const auto run_context = build_context_for(PromptMode::Normal);
        ralo_ai::types::Context context;
        context.system_prompt = run_context.system_prompt;
        // The history of an earlier server-side compaction stands for the
        // conversation before it; without it the provider would see only
        // the messages after that compaction.
        context.replacement_history = run_context.provider_items;
        context.messages = ralo_agent::message::convert_to_llm(run_context.messages);
        for (const auto& tool : run_context.tools) {
            if (tool) context.tools.push_back(tool->to_def());
        }
        ralo_ai::stream::StreamOptions options;
        options.credential = credential;
        options.session_id = with_manager([](auto& manager) { return manager.session_id(); });
        options.thinking_level = thinking_level();
        options.fast_mode = fast_mode();
        options.cancel_token = token;
        remote_task = ralo_runtime::spawn(compaction_remote_half(current_model, std::move(context), std::move(options)));
    }
    auto local_call = compaction_local_half(credential, current_model, std::move(transcript), token, previous,
                                            std::move(custom_instructions), plan.split_turn, summary_cap,
                                            summary_retry(self, token));
    const LocalSummaryResult local = co_await std::move(local_call);
    RemoteSummaryResult remote;
    if (remote_task) {
        auto joined = remote_task->join();
        remote = co_await std::move(joined);
    }

    // A run cancelled meanwhile stores nothing, whatever either half
    // brought back: a partial summary must never replace the history.
    if (token.is_cancelled()) {
        co_return cancelled();
    }
    CompactionOutcome outcome;
    try {
        outcome = select_compaction_outcome(current_model, local, remote);
    } catch (const std::exception& e) {
        CompactionEnd end{std::string(), plan.tokens_before, ralo_runtime::error_chain(e)};
        emit(end);
        co_return end;
    }
    {
        std::lock_guard lock(usage_mu_);
        if (outcome.local_usage) usage_totals_.add(*outcome.local_usage);
        if (outcome.remote_usage) usage_totals_.add(*outcome.remote_usage);
    }
    if (prompt_at && most_input > 0) {
        // Whole when it fits beside the summary with room for a reply; else
        // its beginning, with a note saying how much was cut.
        AgentMessage summary_message(
            AgentMessage::CompactionSummary{outcome.summary, plan.tokens_before, ralo_ai::types::now_millis()});
        const std::uint64_t prompt_tokens = compaction::estimate_message_tokens(plan.kept[*prompt_at]);
        const std::uint64_t others = beside_summary - std::min(beside_summary, prompt_tokens) +
                                     compaction::estimate_message_tokens(summary_message);
        compaction::fit_prompt(plan.kept[*prompt_at], most_input > others ? most_input - others : 0);
    }
    Json details = merge_compaction_details(compaction::file_ops_details(files.read, files.modified), outcome.details);

    // The one point where the compaction takes effect: given up before it,
    // it ends as cancelled.
    if (!take.take()) {
        co_return cancelled();
    }
    std::lock_guard store_lock(manager_mu_);
    auto& store = active_store();
    const std::uint64_t before = store.revision();
    try {
        store.append_compaction(outcome.summary, plan.tokens_before, plan.kept, outcome.local_usage,
                                   std::move(details));
    } catch (const std::exception& e) {
        if (store.revision() == before) {
            // Reported, never passed off as a success: the history is unchanged.
            CompactionEnd end{std::string(), plan.tokens_before, ralo_runtime::error_chain(e)};
            listener_(SessionEvent(end));
            co_return end;
        }
        // Compacted in memory; the file gets the entry with the next append.
        report_write_error(e);
    }
    // Sent under the store lock, so nothing is appended between the entry
    // and the report of it.
    CompactionEnd end{outcome.summary, plan.tokens_before, std::nullopt};
    listener_(SessionEvent(end));
    co_return end;
}

}  // namespace ralo_coding::session_runner
