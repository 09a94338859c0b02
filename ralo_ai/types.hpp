#pragma once

// The conversation vocabulary: content blocks, tool calls, user content,
// messages, request context, usage and cost, stop reasons and thinking
// levels, with their JSON forms.

#include "ralo_ai/optional_box.hpp"
#include "ralo_ai/shared_value.hpp"
#include "ralo_runtime/json/read.hpp"
#include "ralo_runtime/json/value.hpp"
#include "ralo_runtime/json/write.hpp"

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <ranges>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace ralo_ai::types {

using Json = ralo_runtime::json::Value;

// How much reasoning the engine asks of a model, from least to most; levels
// compare by this order.
class ThinkingLevel {
public:
    enum Value : std::uint8_t { Off, Minimal, Low, Medium, High, XHigh, Max };

    constexpr ThinkingLevel() noexcept = default;
    constexpr ThinkingLevel(Value v) noexcept : v_(v) {}  // NOLINT: a level is its value
    constexpr operator Value() const noexcept { return v_; }

    // The level whose name equals `text` byte for byte; nothing else (no
    // trimming, no case folding, no aliases).
    static std::optional<ThinkingLevel> parse(std::string_view text) noexcept;

    // "off", "minimal", "low", "medium", "high", "xhigh", "max".
    std::string_view name() const noexcept;

    static constexpr std::array<Value, 7> all() noexcept { return {Off, Minimal, Low, Medium, High, XHigh, Max}; }
    static const std::array<std::string_view, 7>& names() noexcept;

    Json to_json() const { return Json(std::string(name())); }

private:
    Value v_ = Off;
};

// How a model reply ended; "pending" while it is being built.
class StopReason {
public:
    enum Value : std::uint8_t { Pending, Stop, Length, ToolUse, Error, Aborted };

    constexpr StopReason() noexcept = default;
    constexpr StopReason(Value v) noexcept : v_(v) {}  // NOLINT
    constexpr operator Value() const noexcept { return v_; }

    static std::optional<StopReason> parse(std::string_view text) noexcept;
    // "pending", "stop", "length", "toolUse", "error", "aborted".
    std::string_view name() const noexcept;
    static const std::array<std::string_view, 6>& names() noexcept;

    Json to_json() const { return Json(std::string(name())); }

private:
    Value v_ = Pending;
};


// ---------------------------------------------------------------- usage

// Prices of the counts of a Usage, in US dollars.
struct Cost {
    double input = 0.0;
    double output = 0.0;
    double cache_read = 0.0;
    double cache_write = 0.0;  // one-hour writes included
    double total = 0.0;

    // {"input","output","cacheRead","cacheWrite","total"}; a part that is not
    // a finite number is written as 0.0 so the record always reads back.
    Json to_json() const;
    // Parts compare as doubles: 0.0 == -0.0, NaN never equal.
    friend bool operator==(const Cost&, const Cost&) = default;
};

// Token counts of one model call (or a sum of calls) and their price.
struct Usage {
    std::uint64_t input = 0;
    std::uint64_t output = 0;
    std::uint64_t cache_read = 0;
    std::uint64_t cache_write = 0;
    std::uint64_t cache_write_1h = 0;  // part of cache_write
    bool cache_read_available = false;
    std::optional<std::uint64_t> reasoning;  // part of output
    std::uint64_t total_tokens = 0;
    Cost cost;

    // Adds `other` into this record: counters and cost parts summed (counters
    // saturate at the 64-bit maximum), the flag ORed, reasoning summed when
    // `other` has one. total_tokens and cost.total are summed, not recomputed.
    void add(const Usage& other) noexcept;

    // Seven to nine keys: "cacheReadAvailable" only when true, "reasoning"
    // only when present.
    Json to_json() const;
    friend bool operator==(const Usage&, const Usage&) = default;
};

// Adds with saturation at the 64-bit maximum.
constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
    return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// ---------------------------------------------------------------- content

// One tool call of an assistant reply.
struct ToolCall {
    std::string id;
    std::string name;
    // Any JSON value, as the model sent it: a call whose arguments are not
    // an object is answered that way instead of running, and requests to a
    // service that takes only an object send {} in its place.
    Json arguments;
    // The two below are rarely set and boxed, so that a call, and with it
    // every content block (a block takes the room of its largest kind),
    // stays small.
    OptionalBox<std::string> thought_signature;
    // Why the arguments the provider sent could not be taken (`arguments`
    // is then {}, or what the repair read of cut-off text): the call is
    // answered with this as its error instead of running. Held in memory
    // only; no JSON form carries it.
    OptionalBox<std::string> arguments_error;

    ToolCall() = default;
    ToolCall(std::string id, std::string name, Json arguments, std::optional<std::string> thought_signature)
        : id(std::move(id)),
          name(std::move(name)),
          arguments(std::move(arguments)),
          thought_signature(std::move(thought_signature)) {}
    // Copies take the arguments without recursion, so arguments of any depth
    // copy safely.
    ToolCall(const ToolCall& other);
    ToolCall& operator=(const ToolCall& other);
    ToolCall(ToolCall&&) noexcept = default;
    ToolCall& operator=(ToolCall&&) noexcept = default;
    ~ToolCall() = default;

    // {"type":"toolCall", ...} is written by ContentBlock; this is the bare
    // four-key form {"id","name","arguments","thoughtSignature"?}.
    Json to_json() const;
    // Arguments compare as JSON values: member order ignored, 1 != 1.0.
    friend bool operator==(const ToolCall& a, const ToolCall& b);
};

// One block of message content, tagged by "type" in JSON.
class ContentBlock {
public:
    struct Text {
        std::string text;
        std::optional<std::string> text_signature;
        friend bool operator==(const Text&, const Text&) = default;
    };
    struct Thinking {
        std::string thinking;
        std::optional<std::string> thinking_signature;
        bool redacted = false;
        friend bool operator==(const Thinking&, const Thinking&) = default;
    };
    struct Image {
        std::string data;  // base64, stored unchanged
        std::string mime_type;
        friend bool operator==(const Image&, const Image&) = default;
    };
    using ToolCall = types::ToolCall;
    using Variant = std::variant<Text, Thinking, Image, ToolCall>;

    ContentBlock() = default;
    ContentBlock(Text b) : v_(std::move(b)) {}          // NOLINT: a block is its variant
    ContentBlock(Thinking b) : v_(std::move(b)) {}      // NOLINT
    ContentBlock(Image b) : v_(std::move(b)) {}         // NOLINT
    ContentBlock(ToolCall b) : v_(std::move(b)) {}      // NOLINT

    static ContentBlock text(std::string text) { return Text{std::move(text), std::nullopt}; }
    static ContentBlock image(std::string data, std::string mime_type) {
        return Image{std::move(data), std::move(mime_type)};
    }

    const Variant& variant() const noexcept { return v_; }
    Variant& variant() noexcept { return v_; }
    template <class T>
    bool is() const noexcept {
        return std::holds_alternative<T>(v_);
    }
    template <class T>
    const T* get_if() const noexcept {
        return std::get_if<T>(&v_);
    }
    template <class T>
    T* get_if() noexcept {
        return std::get_if<T>(&v_);
    }

    // "text", "thinking", "image" or "toolCall".
    std::string_view type() const noexcept;
    static const std::array<std::string_view, 4>& type_names() noexcept;

    // "type" first, then the variant's keys; absent signatures and a false
    // "redacted" are left out.
    Json to_json() const;
    friend bool operator==(const ContentBlock&, const ContentBlock&) = default;

private:
    Variant v_;
};

Json to_json(const std::vector<ContentBlock>& blocks);

// The content of a user message: a plain string or a list of blocks. The
// two forms stay distinct (a string never equals a list of one text block).
class UserContent {
public:
    using Blocks = std::vector<ContentBlock>;

    UserContent() = default;
    UserContent(std::string text) : v_(std::move(text)) {}   // NOLINT
    UserContent(const char* text) : v_(std::string(text)) {}  // NOLINT
    UserContent(Blocks blocks) : v_(std::move(blocks)) {}    // NOLINT

    bool is_text() const noexcept { return v_.index() == 0; }
    const std::string* text_if() const noexcept { return std::get_if<std::string>(&v_); }
    const Blocks* blocks_if() const noexcept { return std::get_if<Blocks>(&v_); }
    const std::variant<std::string, Blocks>& variant() const noexcept { return v_; }

    // The string itself, or the text of every text block joined by "\n"
    // (other blocks skipped; empty text blocks still take part).
    std::string as_text() const;

    // A JSON string or an array of blocks.
    Json to_json() const;
    friend bool operator==(const UserContent&, const UserContent&) = default;

private:
    std::variant<std::string, Blocks> v_;
};

// ---------------------------------------------------------------- messages

// Milliseconds since the Unix epoch, now (sub-millisecond part dropped).
std::int64_t now_millis() noexcept;

struct UserMessage {
    UserContent content;
    std::int64_t timestamp = 0;

    // {"content","timestamp"}
    Json to_json() const;
    friend bool operator==(const UserMessage&, const UserMessage&) = default;
};

struct AssistantMessage {
    std::vector<ContentBlock> content;
    std::string api;
    std::string provider;
    std::string model;
    // Fields most replies leave out are boxed (see optional_box.hpp): a
    // long conversation holds one record per reply.
    OptionalBox<std::string> response_model;
    std::optional<std::string> response_id;
    OptionalBox<std::string> provider_thinking_level;
    Usage usage;
    StopReason stop_reason;
    OptionalBox<std::string> error_message;
    OptionalBox<std::string> raw_stop_reason;
    std::int64_t timestamp = 0;
    // Set by an adapter on a failed reply whose failure passes: the body was
    // cut before its end event, or the server answered 429 or 5xx. Making
    // the call again may then succeed. Kept in memory only: never written
    // with the message nor read back, so stored files stay as they were.
    bool transient_failure = false;
    // Set by an adapter on a failed reply whose answer said how long to
    // wait before the same request is made again ("retry-after",
    // "retry-after-ms"), in milliseconds. In memory only, like the flag
    // above.
    std::optional<std::uint64_t> retry_after_ms;

    // No content, zero usage, stop reason pending, optional fields absent,
    // timestamp now.
    static AssistantMessage empty(std::string api, std::string provider, std::string model);

    // The text blocks' texts concatenated, no separator.
    std::string text() const;

    // The tool calls of the tool-call blocks, in content order.
    auto tool_calls() const {
        return content | std::views::filter([](const ContentBlock& b) { return b.is<ToolCall>(); }) |
               std::views::transform([](const ContentBlock& b) -> const ToolCall& { return *b.get_if<ToolCall>(); });
    }

    // Keys in field order; absent optional fields left out.
    Json to_json() const;
    friend bool operator==(const AssistantMessage&, const AssistantMessage&) = default;
};

// The content blocks of a tool result, shared by the copies of the result
// until one of them changes its blocks (see shared_value.hpp): a result's
// text is often large, and a request that sends the result under another
// call id changes only the id, so that copy keeps the stored blocks. Read
// as the vector it holds; the non-const accessors give this copy's own.
class SharedBlocks {
public:
    using Blocks = std::vector<ContentBlock>;
    using value_type = ContentBlock;
    using size_type = Blocks::size_type;
    using iterator = Blocks::iterator;
    using const_iterator = Blocks::const_iterator;

    SharedBlocks() = default;
    SharedBlocks(Blocks blocks) : blocks_(std::move(blocks)) {}  // NOLINT: the blocks are its value
    SharedBlocks(std::initializer_list<ContentBlock> blocks) : blocks_(Blocks(blocks)) {}
    SharedBlocks& operator=(Blocks blocks) {
        blocks_ = Shared<Blocks>(std::move(blocks));
        return *this;
    }
    SharedBlocks& operator=(std::initializer_list<ContentBlock> blocks) { return *this = Blocks(blocks); }

    const Blocks& get() const noexcept { return blocks_.get(); }
    operator const Blocks&() const noexcept { return get(); }  // NOLINT: read as the vector
    Blocks& edit() { return blocks_.mutate(); }

    const_iterator begin() const noexcept { return get().begin(); }
    const_iterator end() const noexcept { return get().end(); }
    iterator begin() { return edit().begin(); }
    iterator end() { return edit().end(); }
    size_type size() const noexcept { return get().size(); }
    bool empty() const noexcept { return get().empty(); }
    const ContentBlock& operator[](size_type i) const { return get()[i]; }
    ContentBlock& operator[](size_type i) { return edit()[i]; }
    const ContentBlock& front() const { return get().front(); }
    const ContentBlock& back() const { return get().back(); }
    void push_back(ContentBlock block) { edit().push_back(std::move(block)); }
    template <class... A>
    ContentBlock& emplace_back(A&&... args) {
        return edit().emplace_back(std::forward<A>(args)...);
    }
    void clear() { blocks_ = Shared<Blocks>(); }

    friend bool operator==(const SharedBlocks& a, const SharedBlocks& b) { return a.blocks_ == b.blocks_; }

private:
    Shared<Blocks> blocks_;
};

struct ToolResultMessage {
    std::string tool_call_id;
    std::string tool_name;
    SharedBlocks content;
    std::optional<Json> details;
    OptionalBox<Usage> usage;  // rarely set: boxed, as the reply's fields above
    bool is_error = false;
    std::int64_t timestamp = 0;

    Json to_json() const;
    friend bool operator==(const ToolResultMessage& a, const ToolResultMessage& b);
};

// The provider-facing union of the three messages, tagged by "role". Its
// copies share the message (see shared_value.hpp): the non-const accessors
// give this copy's own, to change before the message is handed on.
class Message {
public:
    using User = UserMessage;
    using Assistant = AssistantMessage;
    using ToolResult = ToolResultMessage;

    Message(User m) : v_(std::in_place_index<0>, std::move(m)) {}        // NOLINT
    Message(Assistant m) : v_(std::in_place_index<1>, std::move(m)) {}   // NOLINT
    Message(ToolResult m) : v_(std::in_place_index<2>, std::move(m)) {}  // NOLINT
    // Shares a message held elsewhere (an agent message's).
    template <class T>
    explicit Message(const Shared<T>& shared) : v_(shared) {}

    // Calls `f` with the message as its record (const).
    template <class F>
    decltype(auto) visit(F&& f) const {
        return std::visit([&](const auto& s) -> decltype(auto) { return f(s.get()); }, v_);
    }
    template <class T>
    bool is() const noexcept {
        return std::holds_alternative<Shared<T>>(v_);
    }
    template <class T>
    const T* get_if() const noexcept {
        const auto* s = std::get_if<Shared<T>>(&v_);
        return s != nullptr ? &s->get() : nullptr;
    }
    template <class T>
    T* edit_if() {
        auto* s = std::get_if<Shared<T>>(&v_);
        return s != nullptr ? &s->mutate() : nullptr;
    }

    // "user", "assistant" or "toolResult".
    std::string_view role() const noexcept;

    // {"role": ..., then the record's keys}.
    Json to_json() const;
    friend bool operator==(const Message&, const Message&) = default;

private:
    std::variant<Shared<User>, Shared<Assistant>, Shared<ToolResult>> v_;
};

struct ToolDef {
    std::string name;
    std::string description;
    Json parameters;  // JSON Schema of the arguments

    // {"name","description","parameters"}
    Json to_json() const;
    friend bool operator==(const ToolDef& a, const ToolDef& b);
};

// What the builder of one conversation's requests vouches for about the
// messages of one request it made: they continue, unchanged, the messages
// of every earlier request of the same lineage (a sequence the builder
// only appends to), their request bytes add up to `message_bytes`
// (api::message_request_bytes of each) and their images to `images`
// (api::message_image_tally of each). The memo of a call and the window
// check read it instead of walking the whole history again.
// The images of some messages as each service counts them (see
// api/image_tokens.hpp), summed as the messages join: those of tool
// results apart, since some services send a note in their place. The
// token arrays are indexed by api::ImageRule.
struct ImageTally {
    std::uint64_t count = 0;         // outside tool results
    std::uint64_t result_count = 0;  // in tool results
    std::array<std::uint64_t, 4> tokens{};
    std::array<std::uint64_t, 4> result_tokens{};
    friend bool operator==(const ImageTally&, const ImageTally&) = default;
};

struct MessageLedger {
    std::uint64_t lineage = 0;
    std::size_t count = 0;  // the request's messages it covers: all of them
    std::uint64_t message_bytes = 0;
    ImageTally images;  // of the same messages
    // The request bytes of the request's tool definitions, counted when the
    // builder set them; none where it did not.
    std::optional<std::uint64_t> tool_bytes;
    // A lineage that went on from part of an earlier one (the conversation
    // moved to another branch, which shares its start): its first
    // `base_count` messages are the first `base_count` of every request of
    // lineage `base` that had that many, unchanged. 0: none.
    std::uint64_t base = 0;
    std::size_t base_count = 0;
};

// Holds a request's ledger. A copy of a request holds none (its messages
// may be changed afterwards); a move takes it along with the messages.
class LedgerSlot {
public:
    LedgerSlot() = default;
    LedgerSlot(const LedgerSlot&) noexcept {}
    LedgerSlot& operator=(const LedgerSlot&) noexcept {
        value_.reset();
        return *this;
    }
    LedgerSlot(LedgerSlot&& other) noexcept : value_(std::exchange(other.value_, std::nullopt)) {}
    LedgerSlot& operator=(LedgerSlot&& other) noexcept {
        value_ = std::exchange(other.value_, std::nullopt);
        return *this;
    }
    ~LedgerSlot() = default;

    void set(MessageLedger ledger) noexcept { value_ = ledger; }
    const std::optional<MessageLedger>& get() const noexcept { return value_; }

private:
    std::optional<MessageLedger> value_;
};

// One model request.
struct Context {
    std::optional<std::string> system_prompt;
    // Provider-native items placed before the messages (only the OpenAI
    // Responses adapter reads them).
    std::optional<std::vector<Json>> replacement_history;
    std::vector<Message> messages;
    std::vector<ToolDef> tools;
    LedgerSlot ledger;  // set only by the request builder

    // The ledger when it covers exactly these messages, else none.
    const MessageLedger* vouched() const noexcept {
        const auto& l = ledger.get();
        return l && l->count == messages.size() ? &*l : nullptr;
    }
};

}  // namespace ralo_ai::types

namespace ralo_runtime::json {

// Exactly the names; another string fails with
// "unknown variant `x`, expected one of ...".
template <>
struct Decode<ralo_ai::types::ThinkingLevel> {
    static ralo_ai::types::ThinkingLevel read(const Node& n);
};
template <>
struct Decode<ralo_ai::types::StopReason> {
    static ralo_ai::types::StopReason read(const Node& n);
};


// Record readers. A value of the wrong kind fails with "invalid type: ...,
// expected struct Usage" (and so on); content blocks describe null as
// "unit value".
template <>
struct Decode<ralo_ai::types::Cost> {
    static ralo_ai::types::Cost read(const Node& n);
};
template <>
struct Decode<ralo_ai::types::Usage> {
    static ralo_ai::types::Usage read(const Node& n);
};
template <>
struct Decode<ralo_ai::types::ToolCall> {
    static ralo_ai::types::ToolCall read(const Node& n);
};
template <>
struct Decode<ralo_ai::types::ContentBlock> {
    static ralo_ai::types::ContentBlock read(const Node& n);
};
// A block list describes null as the blocks do ("unit value").
template <>
struct Decode<std::vector<ralo_ai::types::ContentBlock>> {
    static std::vector<ralo_ai::types::ContentBlock> read(const Node& n);
};
template <>
struct Decode<ralo_ai::types::SharedBlocks> {
    static ralo_ai::types::SharedBlocks read(const Node& n) {
        return Decode<std::vector<ralo_ai::types::ContentBlock>>::read(n);
    }
};
template <>
struct Decode<ralo_ai::types::UserContent> {
    static ralo_ai::types::UserContent read(const Node& n);
};
template <>
struct Decode<ralo_ai::types::UserMessage> {
    static ralo_ai::types::UserMessage read(const Node& n);
};
template <>
struct Decode<ralo_ai::types::AssistantMessage> {
    static ralo_ai::types::AssistantMessage read(const Node& n);
};
template <>
struct Decode<ralo_ai::types::ToolResultMessage> {
    static ralo_ai::types::ToolResultMessage read(const Node& n);
};

}  // namespace ralo_runtime::json

namespace ralo_ai::types {

// Reads a value of one of the types above from JSON text (errors carry
// " at line {} column {}") or from an in-memory value.
template <class T>
T from_json_text(std::string_view text) {
    return ralo_runtime::json::read_text(text, ralo_runtime::json::read<T>);
}
template <class T>
T from_json(const Json& value) {
    return ralo_runtime::json::read<T>(ralo_runtime::json::Node(value));
}

}  // namespace ralo_ai::types
