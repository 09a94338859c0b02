#include "ralo_agent/diff.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cassert>
#include <climits>
#include <cstring>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

namespace ralo_agent::diff {

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n' || (text[i] == '\r' && (i + 1 == text.size() || text[i + 1] != '\n'))) {
            lines.push_back(text.substr(start, i + 1 - start));
            start = i + 1;
        }
    }
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

namespace {

// Myers' divide and conquer over line ids: each step finds the middle snake
// of the remaining box, so memory stays linear in the input.
class Myers {
public:
    Myers(const std::vector<int>& a, const std::vector<int>& b, const Bound& bound)
        : a_(a), b_(b), fd_(a.size() + b.size() + 3), bd_(a.size() + b.size() + 3),
          off_(static_cast<long>(b.size()) + 1), del_(a.size(), false), ins_(b.size(), false), bound_(bound) {}

    void run() { compare(0, static_cast<long>(a_.size()), 0, static_cast<long>(b_.size())); }
    const std::vector<bool>& deleted() const { return del_; }
    const std::vector<bool>& inserted() const { return ins_; }

private:
    long& fd(long d) { return fd_[static_cast<std::size_t>(d + off_)]; }
    long& bd(long d) { return bd_[static_cast<std::size_t>(d + off_)]; }
    int av(long i) const { return a_[static_cast<std::size_t>(i)]; }
    int bv(long i) const { return b_[static_cast<std::size_t>(i)]; }

    void compare(long xoff, long xlim, long yoff, long ylim) {
        // Iterates on the second half instead of recursing, so the depth of
        // the recursion is the logarithm of the edit distance.
        for (;;) {
            while (xoff < xlim && yoff < ylim && av(xoff) == bv(yoff)) ++xoff, ++yoff;
            while (xoff < xlim && yoff < ylim && av(xlim - 1) == bv(ylim - 1)) --xlim, --ylim;
            if (xoff == xlim) {
                for (long y = yoff; y < ylim; ++y) ins_[static_cast<std::size_t>(y)] = true;
                return;
            }
            if (yoff == ylim) {
                for (long x = xoff; x < xlim; ++x) del_[static_cast<std::size_t>(x)] = true;
                return;
            }
            const auto mid = middle(xoff, xlim, yoff, ylim);
            if (!mid) {
                // Over the bound: the whole box is one change.
                for (long x = xoff; x < xlim; ++x) del_[static_cast<std::size_t>(x)] = true;
                for (long y = yoff; y < ylim; ++y) ins_[static_cast<std::size_t>(y)] = true;
                return;
            }
            compare(xoff, mid->first, yoff, mid->second);
            xoff = mid->first;
            yoff = mid->second;
        }
    }

    // Counts `n` steps; false once the bound is spent. The stop question is
    // asked every 2^16 steps, often enough for a prompt abort.
    bool spend(std::uint64_t n) {
        const std::uint64_t before = steps_;
        steps_ += n;
        if (bound_.stop && (before >> 16) != (steps_ >> 16) && bound_.stop()) throw Stopped();
        return steps_ <= bound_.max_steps;
    }

    // A point on a shortest path through the box whose first and last lines
    // differ; none once the bound is spent.
    std::optional<std::pair<long, long>> middle(long xoff, long xlim, long yoff, long ylim) {
        if (steps_ > bound_.max_steps) return std::nullopt;
        const long dmin = xoff - ylim, dmax = xlim - yoff;
        const long fmid = xoff - yoff, bmid = xlim - ylim;
        const bool odd = ((fmid - bmid) & 1) != 0;
        long fmin = fmid, fmax = fmid, bmin = bmid, bmax = bmid;
        fd(fmid) = xoff;
        bd(bmid) = xlim;
        for (;;) {
            if (fmin > dmin) fd(--fmin - 1) = -1;
            else ++fmin;
            if (fmax < dmax) fd(++fmax + 1) = -1;
            else --fmax;
            for (long d = fmax; d >= fmin; d -= 2) {
                const long tlo = fd(d - 1), thi = fd(d + 1);
                long x = tlo >= thi ? tlo + 1 : thi;
                long y = x - d;
                const long from = x;
                while (x < xlim && y < ylim && av(x) == bv(y)) ++x, ++y;
                fd(d) = x;
                if (odd && bmin <= d && d <= bmax && bd(d) <= x) return std::pair{x, y};
                if (!spend(1 + static_cast<std::uint64_t>(x - from))) return std::nullopt;
            }
            if (bmin > dmin) bd(--bmin - 1) = LONG_MAX;
            else ++bmin;
            if (bmax < dmax) bd(++bmax + 1) = LONG_MAX;
            else --bmax;
            for (long d = bmax; d >= bmin; d -= 2) {
                const long tlo = bd(d - 1), thi = bd(d + 1);
                long x = tlo < thi ? tlo : thi - 1;
                long y = x - d;
                const long from = x;
                while (xoff < x && yoff < y && av(x - 1) == bv(y - 1)) --x, --y;
                bd(d) = x;
                if (!odd && fmin <= d && d <= fmax && x <= fd(d)) return std::pair{x, y};
                if (!spend(1 + static_cast<std::uint64_t>(from - x))) return std::nullopt;
            }
        }
    }

    const std::vector<int>& a_;
    const std::vector<int>& b_;
    std::vector<long> fd_, bd_;
    long off_;
    std::vector<bool> del_, ins_;
    const Bound& bound_;
    std::uint64_t steps_ = 0;
};

// Just past the ending of the line that starts at `pos`, or the text's end.
// Each search stops at the line's own end, so walking lines stays linear.
std::size_t line_end(std::string_view t, std::size_t pos) {
    const char* const base = t.data();
    const auto* nl = static_cast<const char*>(std::memchr(base + pos, '\n', t.size() - pos));
    const std::size_t stop = nl ? static_cast<std::size_t>(nl - base) : t.size();
    const auto* cr = static_cast<const char*>(std::memchr(base + pos, '\r', stop - pos));
    if (cr && cr + 1 != nl) return static_cast<std::size_t>(cr - base) + 1;
    return nl ? stop + 1 : t.size();
}

// The start of the line that ends at `end`; `floor` < `end` and both are
// line boundaries, so the line starts at `floor` or later.
std::size_t line_start(std::string_view t, std::size_t end, std::size_t floor) {
    std::size_t c = end;
    if (t[c - 1] == '\n') {
        --c;
        if (c > floor && t[c - 1] == '\r') --c;
    } else if (t[c - 1] == '\r') {
        --c;
    }
    const char* const base = t.data();
    const auto* nl = static_cast<const char*>(::memrchr(base + floor, '\n', c - floor));
    const std::size_t from = nl ? static_cast<std::size_t>(nl - base) + 1 : floor;
    const auto* cr = static_cast<const char*>(::memrchr(base + from, '\r', c - from));
    return cr ? static_cast<std::size_t>(cr - base) + 1 : from;
}

// The two texts less their common first lines, then less their common last
// lines among the rest: what the search takes off before it begins.
struct Trimmed {
    std::size_t head_lines = 0, tail_lines = 0;
    std::size_t a_begin = 0, a_end = 0, b_begin = 0, b_end = 0;  // byte ranges of the rest
};

Trimmed trim_common_lines(std::string_view a, std::string_view b) {
    Trimmed t;
    std::size_t p = 0;
    while (p < a.size() && p < b.size()) {
        const std::size_t ea = line_end(a, p), eb = line_end(b, p);
        if (a.substr(p, ea - p) != b.substr(p, eb - p)) break;
        p = ea;
        ++t.head_lines;
    }
    t.a_begin = t.b_begin = p;
    t.a_end = a.size();
    t.b_end = b.size();
    while (t.a_end > t.a_begin && t.b_end > t.b_begin) {
        const std::size_t sa = line_start(a, t.a_end, t.a_begin), sb = line_start(b, t.b_end, t.b_begin);
        if (a.substr(sa, t.a_end - sa) != b.substr(sb, t.b_end - sb)) break;
        t.a_end = sa;
        t.b_end = sb;
        ++t.tail_lines;
    }
    return t;
}

// The changes between the rest of two trimmed texts, numbered in the whole
// texts.
std::vector<Change> middle_changes(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b,
                                   std::size_t head_lines, const Bound& bound) {
    std::vector<Change> changes = diff_lines(a, b, bound);
    for (Change& c : changes) {
        c.old_begin += head_lines;
        c.old_end += head_lines;
        c.new_begin += head_lines;
        c.new_end += head_lines;
    }
    return changes;
}

std::string range_text(std::size_t begin, std::size_t end) {
    const std::size_t count = end - begin;
    if (count == 1) return fmt::format("{}", begin + 1);
    if (count == 0) return fmt::format("{},0", begin);
    return fmt::format("{},{}", begin + 1, count);
}

void append_line(std::string& out, char mark, std::string_view line) {
    out += mark;
    out += line;
    if (line.empty() || (line.back() != '\n' && line.back() != '\r')) out += "\n\\ No newline at end of file\n";
}

}  // namespace

std::vector<Change> diff_lines(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b,
                               const Bound& bound) {
    // Equal lines get equal ids, so the algorithm compares integers.
    std::unordered_map<std::string_view, int> ids;
    const auto to_ids = [&ids](const std::vector<std::string_view>& lines) {
        std::vector<int> out;
        out.reserve(lines.size());
        for (auto l : lines) out.push_back(ids.try_emplace(l, static_cast<int>(ids.size())).first->second);
        return out;
    };
    const std::vector<int> ai = to_ids(a), bi = to_ids(b);
    Myers m(ai, bi, bound);
    m.run();
    std::vector<Change> changes;
    std::size_t i = 0, j = 0;
    while (i < a.size() || j < b.size()) {
        const bool d = i < a.size() && m.deleted()[i];
        const bool n = j < b.size() && m.inserted()[j];
        if (!d && !n) {
            ++i, ++j;
            continue;
        }
        Change c{i, i, j, j};
        while (c.old_end < a.size() && m.deleted()[c.old_end]) ++c.old_end;
        while (c.new_end < b.size() && m.inserted()[c.new_end]) ++c.new_end;
        changes.push_back(c);
        i = c.old_end;
        j = c.new_end;
    }
    return changes;
}

std::vector<Change> diff_texts(std::string_view old_text, std::string_view new_text, const Bound& bound) {
    const Trimmed t = trim_common_lines(old_text, new_text);
    const auto a = split_lines(old_text.substr(t.a_begin, t.a_end - t.a_begin));
    const auto b = split_lines(new_text.substr(t.b_begin, t.b_end - t.b_begin));
    auto changes = middle_changes(a, b, t.head_lines, bound);
#ifndef NDEBUG
    // The shortcut gives what the search over every line gives.
    if (old_text.size() + new_text.size() <= 4096) {
        Bound plain;
        plain.max_steps = bound.max_steps;
        assert(changes == diff_lines(split_lines(old_text), split_lines(new_text), plain));
    }
#endif
    return changes;
}

UnifiedDiff unified(std::string_view old_text, std::string_view new_text, std::string_view old_name,
                    std::string_view new_name, std::size_t context, const Bound& bound) {
    const Trimmed t = trim_common_lines(old_text, new_text);
    const auto b = split_lines(new_text.substr(t.b_begin, t.b_end - t.b_begin));
    // The old lines a hunk may show: the changed region with up to `context`
    // common lines on each side; `first` is the number of the first one.
    std::vector<std::string_view> a;
    std::size_t before = 0;
    for (std::size_t pos = t.a_begin; before < context && pos > 0; ++before) {
        const std::size_t start = line_start(old_text, pos, 0);
        a.push_back(old_text.substr(start, pos - start));
        pos = start;
    }
    std::reverse(a.begin(), a.end());
    const auto middle = split_lines(old_text.substr(t.a_begin, t.a_end - t.a_begin));
    a.insert(a.end(), middle.begin(), middle.end());
    for (std::size_t pos = t.a_end, n = 0; n < context && pos < old_text.size(); ++n) {
        const std::size_t end = line_end(old_text, pos);
        a.push_back(old_text.substr(pos, end - pos));
        pos = end;
    }
    const std::size_t first = t.head_lines - before;
    const std::size_t old_lines = t.head_lines + middle.size() + t.tail_lines;
    const auto old_line = [&](std::size_t i) { return a[i - first]; };
    const auto new_line = [&](std::size_t i) { return b[i - t.head_lines]; };

    const auto changes = middle_changes(middle, b, t.head_lines, bound);
    UnifiedDiff out;
    if (changes.empty()) return out;
    out.first_changed_line = changes.front().new_begin + 1;
    out.text = fmt::format("--- {}\n+++ {}\n", old_name, new_name);
    std::size_t k = 0;
    while (k < changes.size()) {
        // Changes whose gap of equal lines fits both contexts share a hunk.
        std::size_t last = k;
        while (last + 1 < changes.size() && changes[last + 1].old_begin - changes[last].old_end <= 2 * context)
            ++last;
        const Change& first_change = changes[k];
        const Change& end = changes[last];
        const std::size_t lead = std::min(context, first_change.old_begin);
        const std::size_t trail = std::min(context, old_lines - end.old_end);
        const std::size_t ob = first_change.old_begin - lead, oe = end.old_end + trail;
        const std::size_t nb = first_change.new_begin - lead, ne = end.new_end + trail;
        out.text += fmt::format("@@ -{} +{} @@\n", range_text(ob, oe), range_text(nb, ne));
        std::size_t i = ob;
        for (std::size_t c = k; c <= last; ++c) {
            for (; i < changes[c].old_begin; ++i) append_line(out.text, ' ', old_line(i));
            for (std::size_t x = changes[c].old_begin; x < changes[c].old_end; ++x)
                append_line(out.text, '-', old_line(x));
            for (std::size_t y = changes[c].new_begin; y < changes[c].new_end; ++y)
                append_line(out.text, '+', new_line(y));
            i = changes[c].old_end;
        }
        for (; i < oe; ++i) append_line(out.text, ' ', old_line(i));
        k = last + 1;
    }
    return out;
}

}  // namespace ralo_agent::diff
