/*
 * Writes question sets as compact JSON, posts them to the classifier and turns the reply into
 * typed answers. A caller passes the text from request_body to exchange, which returns the body of
 * a 2xx reply, and read_response then parses that body. Parsing checks the shape of the reply but
 * not its numbers: ranges, sums and allowed options are tested by vantle_probability and
 * validated_choice, so answers should be taken through those two. The character helpers at the end
 * work on UTF-8 text independently of the exchange.
 */
#include "ralo_coding/classifier/tolm.hpp"

#include "ralo_ai/hosts.hpp"
#include "ralo_ai/unicode.hpp"
#include "ralo_runtime/error.hpp"
#include "ralo_runtime/http.hpp"
#include "ralo_runtime/http_status.hpp"
#include "ralo_runtime/json/json.hpp"
#include "ralo_runtime/sent_secrets.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>

namespace ralo_coding::tolm {

namespace rj = ralo_runtime::json;
using ralo_runtime::Error;

namespace {

// Far above any real answer; a hostile server cannot make us buffer more.
constexpr std::size_t kTolmBodyLimit = 8 * 1024 * 1024;

// Leaves two objects open, the root and "questions"; tolm_body closes both after the last
// question.
void tolm_append_head(std::string& out, const Json& state, const std::string& model) {
    out += "{\"state\":";
    rj::append_compact(out, state);
    out += ",\"model\":";
    rj::append_quoted(out, model);
    out += ",\"questions\":{";
}

// Both ends count as valid, so exactly 0 and exactly 1 pass, while NaN and the infinities fail.
bool tolm_in_range(double p) { return std::isfinite(p) && p >= 0.0 && p <= 1.0; }

void tolm_read_usage(TolmUsage& usage, const rj::Node& n) {
    static const rj::Field<TolmUsage> kFields[] = {
        {"input_tokens", rj::Required, rj::bind<&TolmUsage::input_tokens>},
        {"output_tokens", rj::Required, rj::bind<&TolmUsage::output_tokens>},
    };
    rj::read_fields(n, usage, kFields, "struct TolmUsage");
}

// The option names are data, not fixed fields, so the members are walked instead of using a field
// table. A repeated option keeps its last value. Ranges are not tested here; validated_choice does
// that.
void tolm_read_probabilities(ChoiceAnswer& answer, const rj::Node& n) {
    if (!n.is_object()) n.fail_type("a map");
    n.for_each_member([&](std::size_t, std::string_view key, const rj::Node& value) {
        answer.probabilities.insert_or_assign(std::string(key), value.as_f64());
    });
}

TolmAnswer tolm_read_answer(const rj::Node& n) {
    static constexpr std::array<std::string_view, 2> kTypes{"vantle", "choice"};
    // The tag comes back as an index into kTypes, so 0 means "vantle" and the code after this
    // branch handles "choice". The order of kTypes and this comparison must change together, and a
    // third type would need its own branch.
    if (rj::read_tag(n, "type", kTypes, "internally tagged enum TolmAnswer") == 0) {
        static const rj::Field<VantleAnswer> kFields[] = {
            {"vantle", rj::Required, rj::bind<&VantleAnswer::vantle>},
        };
        VantleAnswer answer;
        rj::read_fields(n, answer, kFields, "struct variant TolmAnswer::Vantle");
        return answer;
    }
    static const rj::Field<ChoiceAnswer> kFields[] = {
        {"choice", rj::Required, rj::bind<&ChoiceAnswer::choice>},
        {"probabilities", rj::Required, tolm_read_probabilities},
        {"confidence", rj::Required, rj::bind<&ChoiceAnswer::confidence>},
    };
    ChoiceAnswer answer;
    rj::read_fields(n, answer, kFields, "struct variant TolmAnswer::Choice");
    return answer;
}

void tolm_read_answers(TolmResponse& response, const rj::Node& n) {
    if (!n.is_object()) n.fail_type("a map");
    // A repeated id keeps its last answer.
    n.for_each_member([&](std::size_t, std::string_view key, const rj::Node& value) {
        response.answers.insert_or_assign(std::string(key), tolm_read_answer(value));
    });
}

std::string tolm_join(std::span<const std::string> items) {
    std::string out;
    for (const auto& item : items) {
        if (!out.empty()) out += ", ";
        out += item;
    }
    return out;
}

}  // namespace

namespace {

// The request head, then each question as "id":{"type":"<type>",
// "instructions":"...", what `rest` appends}.
template <class Question, class Rest>
std::string tolm_body(const TolmRequest<Question>& request, std::string_view type, Rest rest) {
    std::string out;
    tolm_append_head(out, request.state, request.model);
    bool first = true;
    for (const auto& [id, question] : request.questions) {
        if (!first) out += ',';
        first = false;
        rj::append_quoted(out, id);
        // The type goes in without escaping, so it has to be a plain word such as the two literals
        // passed by request_body.
        out += ":{\"type\":\"";
        out += type;
        out += "\",\"instructions\":";
        rj::append_quoted(out, question.instructions);
        // Runs while the question's object is still open, so whatever it appends must start with
        // its own comma.
        rest(out, question);
        out += '}';
    }
    out += "}}";
    return out;
}

}  // namespace

// The callback adds nothing, as instructions are the whole question. One question "a" with
// instructions "x" and default state and model gives
// {"state":{},"model":"tolm-latest","questions":{"a":{"type":"vantle","instructions":"x"}}}.
std::string request_body(const TolmRequest<VantleQuestion>& request) {
    return tolm_body(request, "vantle", [](std::string&, const VantleQuestion&) {});
}

std::string request_body(const TolmRequest<ChoiceQuestion>& request) {
    return tolm_body(request, "choice", [](std::string& out, const ChoiceQuestion& question) {
        out += ",\"criteria\":{";
        bool first_option = true;
        for (const auto& [option, description] : question.criteria) {
            if (!first_option) out += ',';
            first_option = false;
            rj::append_quoted(out, option);
            out += ':';
            rj::append_quoted(out, description);
        }
        out += '}';
    });
}

TolmResponse read_response(std::string_view body) {
    return rj::read_text(body, [](const rj::Node& root) {
        static const rj::Field<TolmResponse> kFields[] = {
            {"answers", rj::Required, tolm_read_answers},
            {"usage", rj::Required, [](TolmResponse& r, const rj::Node& n) { tolm_read_usage(r.usage, n); }},
        };
        TolmResponse response;
        rj::read_fields(root, response, kFields, "struct TolmResponse");
        return response;
    });
}

// Fails on a missing id, then on the wrong answer type, then on the range. A value outside 0 to 1
// is rejected, not clamped.
double vantle_probability(const std::map<std::string, TolmAnswer>& answers, const std::string& id) {
    const auto it = answers.find(id);
    if (it == answers.end()) throw Error(fmt::format("Tolm response is missing {}", id));
    const auto* vantle = std::get_if<VantleAnswer>(&it->second);
    if (!vantle) throw Error(fmt::format("Tolm returned the wrong answer type for {}; expected vantle", id));
    if (!tolm_in_range(vantle->vantle)) {
        throw Error(fmt::format("Tolm returned an invalid probability for {}; expected a number from 0 to 1", id));
    }
    return vantle->vantle;
}

std::string validated_choice(const std::map<std::string, TolmAnswer>& answers, const std::string& id,
                             std::span<const std::string> allowed) {
    const auto it = answers.find(id);
    if (it == answers.end()) {
        throw Error(fmt::format("Tolm reasoning response is missing {}; expected effort and generations choices", id));
    }
    const auto* choice = std::get_if<ChoiceAnswer>(&it->second);
    if (!choice) throw Error(fmt::format("Tolm returned the wrong answer type for {}; expected choice", id));
    if (std::find(allowed.begin(), allowed.end(), choice->choice) == allowed.end()) {
        throw Error(fmt::format("Tolm selected invalid {} value '{}'; expected one of {}", id, choice->choice,
                                tolm_join(allowed)));
    }
    if (!tolm_in_range(choice->confidence)) {
        throw Error(fmt::format("Tolm returned invalid confidence for {}; expected a number from 0 to 1", id));
    }
    // Equal sizes, plus finding each allowed option below, rule out extra options as well as
    // absent ones. With "low" and "high" allowed, an answer that also lists "max" at 0 fails even
    // if the sum is 1. This relies on `allowed` having no duplicates.
    bool valid = choice->probabilities.size() == allowed.size();
    double sum = 0.0;
    for (const auto& option : allowed) {
        if (!valid) break;
        const auto p = choice->probabilities.find(option);
        if (p == choice->probabilities.end() || !tolm_in_range(p->second)) {
            valid = false;
        } else {
            sum += p->second;
        }
    }
    // The tolerance absorbs rounded values: three options at 0.333 sum to 0.999 and pass, three at
    // 0.3 sum to 0.9 and fail.
    if (!valid || std::fabs(sum - 1.0) > 0.01) {
        throw Error(fmt::format(
            "Tolm returned invalid probabilities for {}; expected every allowed option with values that sum to 1", id));
    }
    return choice->choice;
}

// Five neighbouring fields have the same type, so swapped texts would still compile; keep the
// order of ExchangeTexts. Only the status text is used as a format string.
const ExchangeTexts kPruningTexts{
    std::chrono::seconds(15),
    "Tolm compaction cancelled",
    "send Tolm compaction request",
    "read Tolm compaction response",
    "Tolm request failed with {}: {}",
    "parse Tolm response",
};

const ExchangeTexts kReasoningTexts{
    std::chrono::seconds(2),
    "Tolm reasoning selection was cancelled; retry the task or set Dynamic reasoning to fixed",
    "send Tolm reasoning selection request",
    "read Tolm reasoning selection response",
    "Tolm reasoning selection failed with {}: {}; retry with valid Corvalis credentials or set Dynamic reasoning to "
    "fixed",
    "parse Tolm reasoning selection response; expected Sorvex Choice JSON",
};

std::string endpoint_url() { return std::string(ralo_ai::hosts::TOLM_CLASSIFIER_API) + "/v1/sorvex"; }

// The body, key and token are held by value in the coroutine, but `texts` is a reference and must
// outlive the task. The two constants above do, having static storage.
ralo_runtime::Task<std::string> exchange(std::string body, std::string key, ralo_runtime::CancellationToken token,
                                         const ExchangeTexts& texts) {
    ralo_runtime::Request request;
    request.method = "POST";
    request.url = endpoint_url();
    request.headers.push_back({"Authorization", "Bearer " + key});
    request.headers.push_back({"Content-Type", "application/json"});
    request.body = std::move(body);
    request.timeout = texts.limit;

    // The transport's messages never carry header values, so the key stays
    // out of every error below; a refusal that repeats it does not show it.
    const ralo_runtime::SecretMask hidden = ralo_runtime::sent_secrets(request.url, request.headers);
    std::optional<ralo_runtime::Response> response;
    std::optional<Error> failure;
    try {
        // Moves the request away, so the mask above has to be built from its URL and headers
        // first.
        response = co_await ralo_runtime::http_client().send(std::move(request), token);
    } catch (const Error& e) {
        failure = e.context(std::string(texts.send));
    } catch (const std::exception& e) {
        failure = Error(std::string(texts.send), Error(e.what()));
    }
    if (failure) throw *failure;
    // No response and no failure means the token was cancelled. The failure test comes first
    // because a failed send leaves the response empty too.
    if (!response) throw Error(std::string(texts.cancelled));

    std::optional<std::string> text;
    try {
        // The body is read whatever the status, since the error for a non-2xx reply quotes it.
        text = co_await response->read_all(token, kTolmBodyLimit);
    } catch (const Error& e) {
        failure = e.context(std::string(texts.read));
    } catch (const std::exception& e) {
        failure = Error(std::string(texts.read), Error(e.what()));
    }
    if (failure) throw *failure;
    // An empty body is still a present value and passes; only an absent one counts as cancelled.
    if (!text) throw Error(std::string(texts.cancelled));
    std::string decoded = rj::utf8_lossy(*text);

    const auto status = response->status();
    if (status < 200 || status > 299) {
        // The template is picked at run time, hence fmt::runtime, and its placeholders must take
        // the status first and the body second. Braces inside the body are harmless because it is
        // an argument, not part of the template.
        throw Error(fmt::format(fmt::runtime(texts.status), ralo_runtime::status_text(status),
                                hidden.apply(ralo_ai::unicode::trim(decoded))));
    }
    co_return decoded;
}

// ------------------------------------------------------------ text helpers

namespace {
// Continuation bytes have the top bits 10. In "é", bytes C3 A9, A9 masks to 80 and matches, while
// C3 masks to C0 and does not.
bool tolm_is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }
}  // namespace

std::size_t char_count(std::string_view text) {
    std::size_t n = 0;
    for (char c : text) n += tolm_is_continuation(c) ? 0 : 1;
    return n;
}

std::string_view char_prefix(std::string_view text, std::size_t n) {
    std::size_t i = 0;
    std::size_t seen = 0;
    while (i < text.size()) {
        if (!tolm_is_continuation(text[i])) {
            // Stops at the start of character n + 1, not right after the first byte of character
            // n, so the last character keeps all its bytes. For "aéb" and n = 2 it stops at "b",
            // index 3, and returns "aé".
            if (seen == n) break;
            ++seen;
        }
        ++i;
    }
    return text.substr(0, i);
}

std::string_view char_suffix(std::string_view text, std::size_t n) {
    // Zero needs its own exit: the count below is raised before it is compared, so it would never
    // equal 0 and the whole text would come back.
    if (n == 0) return text.substr(text.size());
    std::size_t i = text.size();
    std::size_t seen = 0;
    while (i > 0) {
        --i;
        // Going backwards, a character is complete once its first byte is reached, so the cut
        // falls there. For "aéb" and n = 2, "b" counts one, A9 is passed over and C3 counts two,
        // giving "éb".
        if (!tolm_is_continuation(text[i]) && ++seen == n) return text.substr(i);
    }
    return text;
}

}  // namespace ralo_coding::tolm
