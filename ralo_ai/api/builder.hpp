#pragma once

// The one object through which a provider adapter turns a provider's stream
// into the events of a model call: it keeps the partial message, sends each
// event as it happens, prices the finished message and ends the call with
// exactly one terminal event. The text and thinking it passes on hide what
// its sink hides, however the provider cut them into deltas.

#include "ralo_ai/event.hpp"
#include "ralo_ai/model.hpp"
#include "ralo_ai/types.hpp"

#include "ralo_runtime/secret_mask.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace ralo_ai::api {

// The most a reply may accumulate in text, thinking and tool-call argument
// deltas together. Past it the builder ends the call with an error, so a
// provider that never stops streaming cannot grow memory without end.
inline constexpr std::size_t kMaxReplyBytes = 64 * 1024 * 1024;

class PartialBuilder {
public:
    PartialBuilder(const model::Model& model, event::EventSink sink);
    // A moved-from builder is consumed: it sends nothing more.
    PartialBuilder(PartialBuilder&& other) noexcept;
    PartialBuilder& operator=(PartialBuilder&& other) noexcept;
    PartialBuilder(const PartialBuilder&) = delete;
    PartialBuilder& operator=(const PartialBuilder&) = delete;

    // The partial message. Adapters may set usage, response id and model,
    // raw stop reason, provider thinking level, signatures, the redacted
    // flag of existing blocks and the transient mark of a failure to come;
    // blocks are added only through begin_*.
    types::AssistantMessage& message() noexcept { return message_; }
    const types::AssistantMessage& message() const noexcept { return message_; }
    bool started() const noexcept { return started_; }
    // False once finish or fail has consumed the builder.
    bool active() const noexcept { return sink_.has_value(); }

    // Hides what `mask` hides as well, in what the call sends from here on:
    // the secrets of a request, known once it is built.
    void hide(const ralo_runtime::SecretMask& mask) {
        if (sink_) sink_ = sink_->hiding(mask);
    }

    // What the call hides: in what the builder shows, and in any text from
    // the other side an adapter makes its own.
    const ralo_runtime::SecretMask& hidden() const noexcept;

    // Sends the start event (a copy of the message) unless it was sent.
    void start();

    // Appending past the reply bound ends the call with the error "model
    // reply larger than {}" and throws that error to unwind the adapter;
    // each later append throws it again. A test may lower the bound.
    void set_max_reply_bytes(std::size_t bytes) noexcept { max_reply_bytes_ = bytes; }

    // The text, thinking and tool-call argument deltas of a reply are read
    // as one text, in the order they came, so that a secret spelled on from
    // one block into the next is hidden in both. A delta may therefore come
    // out later, or in other pieces, than it went in: what could still turn
    // out to be a secret is held back until a later delta (of this block or
    // the next) tells or the reply ends, and the events that came after it
    // (a block's end, the next block's start) wait with it, in their order.
    // The deltas sent for a block, joined, are its text.
    std::size_t begin_text();
    void append_text(std::size_t index, std::string_view delta);
    void end_text(std::size_t index);
    std::size_t begin_thinking();
    void append_thinking(std::size_t index, std::string_view delta);
    void end_thinking(std::size_t index);
    // A call with an empty id, or the id of an earlier call of this reply,
    // gets a fresh one ("call_" and 24 hexadecimal digits); the block and
    // its toolcall_start carry it.
    std::size_t begin_tool_call(std::string id, std::string name);
    void append_tool_args(std::size_t index, std::string_view delta);
    // Sets the call's arguments to `arguments`, or to its buffered argument
    // text read by the truncated-JSON repair ({} when that fails), and sends
    // toolcall_end. Arguments nesting deeper than the engine takes, given or
    // read, become {} with the call's arguments_error saying why; argument
    // text that is not one whole JSON value (cut off, or not JSON) keeps
    // what the repair reads, with arguments_error saying the call was not
    // run. A tool call is ended once: later ends send nothing.
    void end_tool_call(std::size_t index, std::optional<types::Json> arguments = std::nullopt);
    // The same, with the arguments read by the repair from `text`, the
    // call's whole argument text as the provider sent it at the end.
    void end_tool_call_from_text(std::size_t index, std::string_view text);
    // A signature may be a record of the provider's holding the reply's own
    // words (a reasoning item with its summary, kept to be sent back): what
    // the call hides is hidden in it too.
    void set_text_signature(std::size_t index, std::string signature);
    void set_thinking_signature(std::size_t index, std::string signature);

    // The price factor of the provider's service tier (providers "openai"
    // and "openai-codex" only): "flex" 0.5, "priority"/"fast" 2.0 (2.5 for
    // "gpt-5.5"), any other tier 1.0.
    void set_service_tier(std::string_view tier);
    void set_cost_multiplier(double factor) noexcept { multiplier_ = factor; }
    double cost_multiplier() const noexcept { return multiplier_; }

    // Ends every tool call not ended yet.
    void close_open_blocks();

    // Terminal operations; each consumes the builder (the sink is released).
    // stop becomes toolUse when the message holds a tool call.
    void finish(types::StopReason reason, const model::Model& model) &&;
    void fail(std::string message, bool aborted, const model::Model& model) &&;
    // fail for a failure that passes (see AssistantMessage::transient_failure):
    // a body cut before its end event, or an answer of 429 or 5xx.
    void fail_transient(std::string message, const model::Model& model) &&;

private:
    // Ends the tool call at `index` once, with `arguments`, else with what
    // the repair reads from `text`, else from its buffered argument text.
    void finish_tool_call(std::size_t index, std::optional<types::Json> arguments,
                          std::optional<std::string_view> text);
    struct ArgBuffer {
        std::size_t index;
        std::string text;
        bool ended = false;
    };

    // What a part of the reply's text is. A tool call's arguments are not
    // one: they are what the model asks a tool to do, kept as it wrote
    // them (a key it writes into the user's file is the key, not a mark).
    enum class Part : std::size_t { Text, Thinking };
    struct EndBlock {
        std::size_t index;
        bool thinking;
    };
    struct EndCall {
        std::size_t index;
        std::optional<types::Json> arguments;
        std::optional<std::string> text;
    };
    // What waits for the text before it to be shown: an event, or a block's
    // end (sent with the block's whole text or final arguments).
    struct Pending {
        std::uint64_t at;  // the reply's text that comes before it, in bytes
        std::variant<event::AssistantEvent, EndBlock, EndCall> what;
    };

    ArgBuffer* buffer_for(std::size_t index) noexcept;
    // Reads `delta` of the block at `index` into the reply's text and shows
    // what can be shown.
    void feed(std::size_t index, Part part, std::string_view delta);
    // Shows `pieces`, and each event that waited for the text before it.
    void show(ralo_runtime::SecretStream::Pieces pieces);
    void show_piece(const ralo_runtime::SecretStream::Piece& piece);
    // Sends or runs `what` once the text before it is shown.
    void after_text(std::variant<event::AssistantEvent, EndBlock, EndCall> what);
    void run_pending(std::uint64_t shown);
    void run(std::variant<event::AssistantEvent, EndBlock, EndCall>& what);
    // The thinking block's signature, where it is a record repeating the
    // block's text as sent, repeating it as shown instead.
    void show_in_signature(std::size_t index);
    // Sets the call's final arguments and sends its toolcall_end.
    void finish_tool_call_now(EndCall& end);
    void send(event::AssistantEvent event);
    void price(const model::Model& model);
    void release();
    // Counts `bytes` more of the reply; past the bound fails the call.
    void grow(std::size_t bytes);

    model::Model model_;  // for the failure a too large reply ends in
    types::AssistantMessage message_;
    std::vector<ArgBuffer> buffers_;
    std::optional<ralo_runtime::SecretStream> stream_;  // the reply's text, from its first delta
    // Each thinking block's text as the provider sent it: a record kept as
    // its signature may repeat it, to be shown as the block is.
    std::vector<std::pair<std::size_t, std::string>> sent_thinking_;
    std::vector<Pending> pending_;
    std::size_t part_ = 0;     // the part the last delta was of
    bool split_ = false;       // an event waits between it and the next delta
    std::optional<event::EventSink> sink_;
    double multiplier_ = 1.0;
    bool started_ = false;
    std::size_t reply_bytes_ = 0;
    std::size_t max_reply_bytes_ = kMaxReplyBytes;
};

}  // namespace ralo_ai::api
