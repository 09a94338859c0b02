#include "ralo_agent/tools/truncate.hpp"

#include "ralo_runtime/json/utf8.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <vector>

namespace ralo_agent::tools::truncate {

namespace {

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    for (;;) {
        const std::size_t nl = text.find('\n', start);
        if (nl == std::string_view::npos) {
            lines.push_back(text.substr(start));
            return lines;
        }
        lines.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
}

TruncationResult whole(std::string_view text, std::uint64_t lines) {
    TruncationResult r;
    r.content = std::string(text);
    r.totalLines = lines;
    r.totalBytes = text.size();
    r.outputLines = lines;
    r.outputBytes = text.size();
    return r;
}

// How many lines, taken in the given order, fit both limits.
template <class It>
std::uint64_t count_fitting(It first, It last, std::uint64_t max_lines, std::uint64_t max_bytes) {
    std::uint64_t k = 0;
    std::uint64_t size = 0;
    for (; first != last; ++first) {
        if (k == max_lines) break;
        size += first->size() + (k > 0 ? 1 : 0);
        if (size > max_bytes) break;
        ++k;
    }
    return k;
}

// The end of `bytes` that decides a tail cut, decoded: the last
// max_bytes + 1 bytes at least (a decoded text is never shorter than its
// bytes), from a point where decoding may start, and whether that is all.
// A first line the window starts inside is longer than the window, so it
// never fits: the cut of the window is the cut of the whole text.
std::pair<std::string, bool> tail_window(std::string_view bytes, std::uint64_t max_bytes) {
    if (bytes.size() <= max_bytes + 1) return {ralo_runtime::json::utf8_lossy(bytes), true};
    const std::size_t from = ralo_runtime::json::utf8_lossy_cut(bytes, bytes.size() - static_cast<std::size_t>(max_bytes) - 1);
    return {ralo_runtime::json::utf8_lossy(bytes.substr(from)), from == 0};
}

}  // namespace

ralo_runtime::json::Value TruncationResult::to_json() const {
    ralo_runtime::json::Value v = ralo_runtime::json::Value::object();
    v["content"] = content;
    v["truncated"] = truncated;
    if (truncatedBy)
        v["truncatedBy"] = *truncatedBy == TruncatedBy::Lines ? "lines" : "bytes";
    else
        v["truncatedBy"] = nullptr;
    v["totalLines"] = totalLines;
    v["totalBytes"] = totalBytes;
    v["outputLines"] = outputLines;
    v["outputBytes"] = outputBytes;
    v["lastLinePartial"] = lastLinePartial;
    v["firstLineExceedsLimit"] = firstLineExceedsLimit;
    return v;
}

TruncationResult truncate_head(std::string_view text, std::uint64_t max_lines, std::uint64_t max_bytes) {
    const auto lines = split_lines(text);
    TruncationResult r;
    r.totalLines = lines.size();
    r.totalBytes = text.size();
    if (lines.front().size() > max_bytes) {
        r.truncated = true;
        r.truncatedBy = TruncatedBy::Bytes;
        r.firstLineExceedsLimit = true;
        return r;
    }
    const std::uint64_t k = count_fitting(lines.begin(), lines.end(), max_lines, max_bytes);
    if (k == lines.size()) return whole(text, lines.size());
    // The kept lines are a prefix of the text: no copy of each line needed.
    std::size_t end = 0;
    if (k > 0) end = static_cast<std::size_t>(lines[k - 1].data() + lines[k - 1].size() - text.data());
    r.content = std::string(text.substr(0, end));
    r.truncated = true;
    r.truncatedBy = k == max_lines ? TruncatedBy::Lines : TruncatedBy::Bytes;
    r.outputLines = k;
    r.outputBytes = r.content.size();
    return r;
}

TruncationResult truncate_tail(std::string_view text, std::uint64_t max_lines, std::uint64_t max_bytes) {
    const auto lines = split_lines(text);
    TruncationResult r;
    r.totalLines = lines.size();
    r.totalBytes = text.size();
    const std::string_view last = lines.back();
    if (last.size() > max_bytes) {
        std::size_t start = last.size() - static_cast<std::size_t>(max_bytes);
        while (start < last.size() && (static_cast<unsigned char>(last[start]) & 0xC0) == 0x80) ++start;
        r.content = std::string(last.substr(start));
        r.truncated = true;
        r.truncatedBy = TruncatedBy::Bytes;
        r.outputLines = 1;
        r.outputBytes = r.content.size();
        r.lastLinePartial = true;
        return r;
    }
    const std::uint64_t k = count_fitting(lines.rbegin(), lines.rend(), max_lines, max_bytes);
    if (k == lines.size()) return whole(text, lines.size());
    std::size_t begin = text.size();
    if (k > 0) begin = static_cast<std::size_t>(lines[lines.size() - k].data() - text.data());
    r.content = std::string(text.substr(begin));
    r.truncated = true;
    r.truncatedBy = k == max_lines ? TruncatedBy::Lines : TruncatedBy::Bytes;
    r.outputLines = k;
    r.outputBytes = r.content.size();
    return r;
}

std::string tail_content(std::string_view bytes, std::uint64_t max_lines, std::uint64_t max_bytes) {
    return truncate_tail(tail_window(bytes, max_bytes).first, max_lines, max_bytes).content;
}

TruncationResult truncate_tail_lossy(std::string_view bytes, std::uint64_t max_lines, std::uint64_t max_bytes,
                                     std::optional<Preceding> before) {
    const auto [window, whole_text] = tail_window(bytes, max_bytes);
    TruncationResult r = truncate_tail(window, max_lines, max_bytes);
    if (!whole_text || before) {
        const Preceding b = before.value_or(Preceding{});
        r.totalLines = b.line_feeds + count_line_feeds(bytes) + 1;
        r.totalBytes = b.decoded_bytes + ralo_runtime::json::utf8_lossy_size(bytes);
    }
    return r;
}

std::uint64_t count_line_feeds(std::string_view bytes) {
    std::uint64_t n = 0;
    std::size_t i = 0;
#if defined(__SSE2__)
    // Sixteen bytes at a time: a line feed compares as 0xFF, that is -1, so
    // subtracting the comparison counts it in its byte lane. A lane holds
    // up to 255, so the lanes are summed (one instruction adds eight bytes)
    // at least every 255 steps. SSE2 is in every x86-64 processor.
    const __m128i feeds = _mm_set1_epi8('\n');
    while (i + 16 <= bytes.size()) {
        __m128i lanes = _mm_setzero_si128();
        const std::size_t steps = std::min<std::size_t>((bytes.size() - i) / 16, 255);
        for (std::size_t k = 0; k < steps; ++k, i += 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes.data() + i));
            lanes = _mm_sub_epi8(lanes, _mm_cmpeq_epi8(v, feeds));
        }
        const __m128i sums = _mm_sad_epu8(lanes, _mm_setzero_si128());
        n += static_cast<std::uint64_t>(_mm_cvtsi128_si64(sums)) +
             static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
    }
#else
    constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7FULL;
    constexpr std::uint64_t kFeeds = 0x0A0A0A0A0A0A0A0AULL;
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    for (; i + 8 <= bytes.size(); i += 8) {
        std::uint64_t word;
        std::memcpy(&word, bytes.data() + i, 8);
        word ^= kFeeds;  // a line feed becomes a zero byte
        // The high bit of each zero byte, and of no other.
        const std::uint64_t zero = ~(((word & kLow7) + kLow7) | word | kLow7);
        // Their sum, gathered in the top byte by one multiplication (a
        // population count may be a library call where the instruction set
        // has none).
        n += ((zero >> 7) * kOnes) >> 56;
    }
#endif
    for (; i < bytes.size(); ++i) n += bytes[i] == '\n' ? 1 : 0;
    return n;
}

std::pair<std::string, bool> truncate_line(std::string_view line, std::uint64_t max_chars) {
    std::uint64_t chars = 0;
    for (std::size_t i = 0; i < line.size(); ++i) {
        // Every byte that is not a continuation byte starts a character.
        if ((static_cast<unsigned char>(line[i]) & 0xC0) == 0x80) continue;
        if (chars == max_chars) return {std::string(line.substr(0, i)) + "\xE2\x80\xA6", true};
        ++chars;
    }
    return {std::string(line), false};
}

std::uint64_t turn_result_share(std::uint64_t context_window, std::size_t calls) {
    if (context_window == 0) return std::numeric_limits<std::uint64_t>::max();
    constexpr std::uint64_t kFloor = 1024;
    const std::uint64_t turn = context_window / 2 > std::numeric_limits<std::uint64_t>::max() / 4
                                   ? std::numeric_limits<std::uint64_t>::max()
                                   : context_window / 2 * 4;
    const std::uint64_t share = turn / std::max<std::uint64_t>(calls, 1);
    // Where the tools' own limit fits, theirs is the only one.
    if (share >= DEFAULT_MAX_BYTES) return std::numeric_limits<std::uint64_t>::max();
    return std::max(share, kFloor);
}

std::uint64_t common_cap(std::vector<std::uint64_t> sizes, std::uint64_t total) {
    std::sort(sizes.begin(), sizes.end());
    std::uint64_t below = 0;  // the sum of the sizes under the cap
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        const std::uint64_t even = (total - std::min(total, below)) / (sizes.size() - i);
        if (sizes[i] > even) return even;
        below += sizes[i];
    }
    return std::numeric_limits<std::uint64_t>::max();
}

std::string cut_middle(std::string_view text, std::uint64_t max_bytes) {
    if (text.size() <= max_bytes) return std::string(text);
    const std::size_t half = static_cast<std::size_t>(max_bytes / 2);
    // Never inside a character: the head ends before a continuation byte,
    // the tail starts at a lead byte.
    std::size_t head = half;
    while (head > 0 && (static_cast<unsigned char>(text[head]) & 0xC0) == 0x80) --head;
    std::size_t tail = text.size() - half;
    while (tail < text.size() && (static_cast<unsigned char>(text[tail]) & 0xC0) == 0x80) ++tail;
    std::string out(text.substr(0, head));
    out += fmt::format("\n\n[... {} cut from the middle of this output so that the turn's results fit the model's "
                       "context window ...]\n\n",
                       format_size(tail - head));
    out += text.substr(tail);
    return out;
}

std::string format_size(std::uint64_t n) {
    if (n < 1024) return fmt::format("{}B", n);
    if (n < 1048576) return fmt::format("{:.1f}KB", static_cast<double>(n) / 1024.0);
    return fmt::format("{:.1f}MB", static_cast<double>(n) / 1048576.0);
}

}  // namespace ralo_agent::tools::truncate
