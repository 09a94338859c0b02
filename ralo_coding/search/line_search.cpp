#include "ralo_coding/search/line_search.hpp"

#include "ralo_agent/tools/truncate.hpp"
#include "ralo_runtime/fs.hpp"
#include "ralo_runtime/json/utf8.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace ralo_coding::line_search {

namespace truncate = ralo_agent::tools::truncate;

using ralo_runtime::json::append_code_point;

namespace {

constexpr std::size_t kBlock = 256 * 1024;

}  // namespace

std::string utf16_to_utf8(std::string_view bytes, bool big_endian) {
    std::string out;
    out.reserve(bytes.size());
    const auto unit = [&](std::size_t i) -> char16_t {
        const auto a = static_cast<unsigned char>(bytes[i]), b = static_cast<unsigned char>(bytes[i + 1]);
        return static_cast<char16_t>(big_endian ? (a << 8) | b : (b << 8) | a);
    };
    std::size_t i = 0;
    while (i + 1 < bytes.size()) {
        const char16_t u = unit(i);
        i += 2;
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < bytes.size()) {
            const char16_t lo = unit(i);
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
                i += 2;
                append_code_point(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (lo - 0xDC00));
                continue;
            }
        }
        if (u >= 0xD800 && u <= 0xDFFF) append_code_point(out, 0xFFFD);
        else append_code_point(out, u);
    }
    if (i < bytes.size()) append_code_point(out, 0xFFFD);
    return out;
}

void LineSearcher::reset() {
    cancelled_ = false;
    failure_.clear();
    filled_ = 0;
    scan_ = 0;
    scan_line_ = 1;
    reported_end_ = 0;
    after_left_ = 0;
}

std::size_t LineSearcher::line_end(std::size_t from, std::size_t end) const {
    const void* nl = std::memchr(buf_.data() + from, '\n', end - from);
    return nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - buf_.data()) + 1 : end;
}

bool LineSearcher::report(std::size_t begin, std::size_t end, std::uint64_t number, bool is_match,
                          const LineSink& sink) {
    return sink(number, std::string_view(buf_.data() + begin, end - begin), is_match);
}

bool LineSearcher::line_matches(std::string_view line, const SkippedSink& skipped) const {
    try {
        return re_.find(line, 0).has_value();
    } catch (const regex::MatchLimitError&) {
        if (skipped) skipped(scan_line_, LineSkip::too_complex);
        return false;
    }
}

bool LineSearcher::process(std::size_t end, bool eof, const LineSink& sink, const SkippedSink& skipped) {
    const std::string_view all(buf_.data(), end);
    // A final line without terminator is a line only at the end of the file.
    const bool open_last = eof && end > 0 && buf_[end - 1] != '\n';
    while (scan_ < end) {
        if (after_left_ > 0) {
            const std::size_t le = line_end(scan_, end);
            const bool m = line_matches(all.substr(scan_, le - scan_), skipped);
            if (!report(scan_, le, scan_line_, m, sink)) return false;
            after_left_ = m ? context_ : after_left_ - 1;
            reported_end_ = scan_ = le;
            ++scan_line_;
            continue;
        }
        std::optional<std::size_t> at;
        bool limited = false;
        try {
            at = re_.find(all, scan_);
        } catch (const regex::MatchLimitError&) {
            limited = true;
        }
        std::size_t ls = scan_;
        if (limited) {
            // The block was too much for the engine's limits: go on line by
            // line, each line on its own.
            at = scan_;
        } else if (!at || *at > end || (*at == end && !open_last)) {
            // Most blocks hold no match: counting their lines is most of
            // the work of a search, so it goes through the wide count.
            scan_line_ += truncate::count_line_feeds(all.substr(scan_));
            scan_ = end;
            return true;
        } else {
            const std::string_view before = all.substr(scan_, *at - scan_);
            const auto nl = before.rfind('\n');
            if (nl != std::string_view::npos) ls = scan_ + nl + 1;
            scan_line_ += truncate::count_line_feeds(before.substr(0, ls - scan_));
            scan_ = ls;
        }
        const std::size_t le = line_end(ls, end);
        if (!line_matches(all.substr(ls, le - ls), skipped)) {
            scan_ = le;
            ++scan_line_;
            continue;
        }
        // Up to `context` unreported lines before the match.
        std::vector<std::size_t> starts;
        std::size_t p = ls;
        while (starts.size() < context_ && p > reported_end_) {
            std::size_t q = p - 1;  // the "\n" ending the previous line
            while (q > reported_end_ && buf_[q - 1] != '\n') --q;
            starts.push_back(q);
            p = q;
        }
        for (std::size_t k = starts.size(); k-- > 0;) {
            const std::size_t b = starts[k];
            const std::size_t e = k == 0 ? ls : starts[k - 1];
            if (!report(b, e, scan_line_ - (k + 1), false, sink)) return false;
        }
        if (!report(ls, le, scan_line_, true, sink)) return false;
        after_left_ = context_;
        reported_end_ = scan_ = le;
        ++scan_line_;
    }
    return true;
}

void LineSearcher::compact() {
    // Keep the lines that may still be shown as context before a match.
    std::size_t keep = scan_;
    for (std::uint64_t n = 0; n < context_ && keep > reported_end_; ++n) {
        --keep;
        while (keep > reported_end_ && buf_[keep - 1] != '\n') --keep;
    }
    if (keep > 0) {
        std::memmove(buf_.data(), buf_.data() + keep, filled_ - keep);
        filled_ -= keep;
        scan_ -= keep;
        reported_end_ = reported_end_ > keep ? reported_end_ - keep : 0;
    }
}

bool LineSearcher::search_fd(int fd, const LineSink& sink, const ralo_runtime::CancellationToken* token,
                             const SkippedSink& skipped) {
    const auto read = [fd](char* dst, std::size_t n) -> long {
        ssize_t got;
        do {
            got = ::read(fd, dst, n);
        } while (got < 0 && errno == EINTR);
        return static_cast<long>(got);
    };
    return scan(read, fd, sink, token, skipped);
}

bool LineSearcher::scan_text(std::string_view text, const LineSink& sink,
                             const ralo_runtime::CancellationToken* token, const SkippedSink& skipped) {
    const auto read = [&text](char* dst, std::size_t n) -> long {
        n = std::min(n, text.size());
        std::memcpy(dst, text.data(), n);
        text.remove_prefix(n);
        return static_cast<long>(n);
    };
    return scan(read, -1, sink, token, skipped);
}

bool LineSearcher::scan(const Reader& read, int fd, const LineSink& sink,
                        const ralo_runtime::CancellationToken* token, const SkippedSink& skipped) {
    reset();
    bool first = true;
    // Inside a line longer than `max_line_`: its bytes are dropped as they
    // come, up to its line feed.
    bool skipping = false;
    for (;;) {
        if (token && token->is_cancelled()) {
            cancelled_ = true;
            return true;
        }
        // [scan_, filled_) is the start of one line, without its line feed.
        // Past the bound it is too long: drop what there is of it and the
        // rest as it comes.
        if (!skipping && filled_ - scan_ > max_line_) {
            filled_ = scan_;
            skipping = true;
            if (skipped) skipped(scan_line_, LineSkip::too_long);
        }
        compact();
        if (buf_.size() < filled_ + kBlock) buf_.resize(std::max(buf_.size() * 2, filled_ + kBlock));
        // At most one byte past the bound: a line feed within reach ends a
        // line short enough to search, and none means the line is too long.
        // So no line longer than the bound is ever complete in the buffer.
        const std::size_t room = std::min(buf_.size() - filled_, max_line_ + 1 - (filled_ - scan_));
        const long n = read(buf_.data() + filled_, room);
        if (n < 0) {
            failure_ = "reading failed: " + ralo_runtime::os_error_text(errno);
            return false;
        }
        const std::size_t fresh = filled_;
        filled_ += static_cast<std::size_t>(n);
        if (skipping) {
            const void* nl = std::memchr(buf_.data() + fresh, '\n', filled_ - fresh);
            if (!nl) {
                filled_ = fresh;
                if (n == 0) return true;
                continue;
            }
            const std::size_t after = static_cast<std::size_t>(static_cast<const char*>(nl) - buf_.data()) + 1;
            std::memmove(buf_.data() + fresh, buf_.data() + after, filled_ - after);
            filled_ -= after - fresh;
            skipping = false;
            ++scan_line_;
            // The dropped line stands between what was shown and what
            // follows: no context reaches across it, and it used up one line
            // of a pending after-context.
            reported_end_ = scan_;
            if (after_left_ > 0) --after_left_;
        }
        if (first && filled_ >= 2) {
            first = false;
            const auto b0 = static_cast<unsigned char>(buf_[0]), b1 = static_cast<unsigned char>(buf_[1]);
            if (fd >= 0 && ((b0 == 0xFF && b1 == 0xFE) || (b0 == 0xFE && b1 == 0xFF))) {
                // UTF-16: decode the whole file, then search the text.
                std::string raw(buf_.data() + 2, filled_ - 2);
                char chunk[65536];
                for (;;) {
                    if (token && token->is_cancelled()) {
                        cancelled_ = true;
                        return true;
                    }
                    ssize_t r = ::read(fd, chunk, sizeof chunk);
                    if (r < 0 && errno == EINTR) continue;
                    if (r < 0) {
                        failure_ = "reading failed: " + ralo_runtime::os_error_text(errno);
                        return false;
                    }
                    if (r == 0) break;
                    raw.append(chunk, static_cast<std::size_t>(r));
                    if (raw.size() / 4 > max_line_) {
                        failure_ = "it is UTF-16 text larger than " + truncate::format_size(4 * max_line_) +
                                   ", which is not searched";
                        return false;
                    }
                }
                return scan_text(utf16_to_utf8(raw, b0 == 0xFE), sink, token, skipped);
            }
            if (filled_ >= 3 && b0 == 0xEF && b1 == 0xBB && static_cast<unsigned char>(buf_[2]) == 0xBF) {
                std::memmove(buf_.data(), buf_.data() + 3, filled_ - 3);
                filled_ -= 3;
            }
        } else if (n > 0 && first && filled_ < 2) {
            continue;
        }
        const bool eof = n == 0;
        std::size_t end = filled_;
        if (!eof) {
            // Only complete lines; the rest waits for the next block.
            const std::string_view tail(buf_.data() + scan_, filled_ - scan_);
            const auto nl = tail.rfind('\n');
            if (nl == std::string_view::npos) continue;
            end = scan_ + nl + 1;
        }
        if (!process(end, eof, sink, skipped)) return true;
        if (eof) return true;
    }
}

void LineSearcher::search_bytes(std::string_view bytes, const LineSink& sink) {
    scan_text(bytes, sink, nullptr, {});
}

}  // namespace ralo_coding::line_search
