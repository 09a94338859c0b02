/*
 * Keeps the output of a shell command within bounded memory and turns it into the text and details
 * a tool result shows. Bytes gather in OutputBuffer; spill_batch moves older ones through
 * SpillWriter to a file and keeps running counts of them, so that a later cut of the held end
 * still reports totals for the whole output. show makes the cut, saves the held end and closes the
 * text with a notice built from the Spill. Each SpillWriter takes its room from one process-wide
 * budget, and saving ends the file, so it comes after the last append.
 */
#include "ralo_agent/tools/bash_output.hpp"

#include "ralo_agent/tools/bash.hpp"
#include "ralo_agent/tools/spill_budget.hpp"
#include "ralo_runtime/error.hpp"
#include "ralo_runtime/fs.hpp"
#include "ralo_runtime/json/utf8.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <system_error>

namespace ralo_agent::tools::bash_output {

namespace {

// Where the bytes after the last line feed of `bytes` begin, if any. A line
// feed is never part of an invalid sequence, so decoding may start there.
std::string_view after_last_feed(std::string_view bytes, bool& found) {
    const void* nl = bytes.empty() ? nullptr : ::memrchr(bytes.data(), '\n', bytes.size());
    // Tells a tail that begins after a feed from a piece without one, whose line began in earlier
    // bytes.
    found = nl != nullptr;
    if (!found) return bytes;
    return bytes.substr(static_cast<std::size_t>(static_cast<const char*>(nl) - bytes.data()) + 1);
}

// The line that closes a cut output: which of its lines (or which part of
// its last line) are shown, and where the whole output is.
std::string notice(const truncate::TruncationResult& cut, std::size_t last_len, std::uint64_t max_bytes,
                   const std::string& saved) {
    // Counted from 1 and inclusive: 5000 lines with 2000 kept give 3001-5000.
    const std::uint64_t first = cut.totalLines - cut.outputLines + 1;
    const std::uint64_t last = cut.totalLines;
    if (cut.lastLinePartial) {
        return fmt::format("[Showing last {} of line {} (line is {}). {}]", truncate::format_size(cut.outputBytes),
                           last, truncate::format_size(last_len), saved);
    }
    if (cut.truncatedBy == truncate::TruncatedBy::Lines)
        return fmt::format("[Showing lines {}-{} of {}. {}]", first, last, cut.totalLines, saved);
    return fmt::format("[Showing lines {}-{} of {} ({} limit). {}]", first, last, cut.totalLines,
                       truncate::format_size(max_bytes), saved);
}

}  // namespace

// An empty `incomplete` means success; otherwise the path decides between nothing saved and a
// first part saved.
std::string saved_text(const Spill& spill) {
    if (spill.incomplete.empty()) return "Full output: " + spill.path.string();
    if (spill.path.empty()) return "Full output not saved: " + spill.incomplete;
    return "Full output not saved whole: its first " + truncate::format_size(spill.saved) + " are in " +
           spill.path.string() + " (" + spill.incomplete + ")";
}

// The source is left with descriptor -1 and id 0, so its destructor cannot close or release the
// file that now belongs here.
SpillWriter::SpillWriter(SpillWriter&& other) noexcept
    : open_(other.open_),
      max_spill_(other.max_spill_),
      opened_(other.opened_),
      fd_(std::exchange(other.fd_, -1)),
      budget_id_(std::exchange(other.budget_id_, 0)),
      spill_(std::move(other.spill_)) {}

SpillWriter& SpillWriter::operator=(SpillWriter&& other) noexcept {
    if (this != &other) {
        // The file held so far is closed and its budget entry released before both are
        // overwritten, or they would leak.
        close_file();
        spill_budget::SpillBudget::process().release(budget_id_);
        open_ = other.open_;
        max_spill_ = other.max_spill_;
        opened_ = other.opened_;
        fd_ = std::exchange(other.fd_, -1);
        budget_id_ = std::exchange(other.budget_id_, 0);
        spill_ = std::move(other.spill_);
    }
    return *this;
}

SpillWriter::~SpillWriter() {
    close_file();
    // The result that names the file is made by now: it may go to make room.
    spill_budget::SpillBudget::process().release(budget_id_);
}

void SpillWriter::close_file() noexcept {
    if (fd_ < 0) return;
    // The budget is told while the descriptor is still open; once closed, its number may be reused
    // by another thread.
    spill_budget::SpillBudget::process().close(budget_id_, fd_);
    ::close(fd_);
    fd_ = -1;
}

void SpillWriter::write(std::string_view bytes) {
    auto& budget = spill_budget::SpillBudget::process();
    if (!opened_) {
        // Set before the attempt, so a failed one is not repeated: later writes return at the
        // descriptor check.
        opened_ = true;
        auto [path, fd] = open_();
        if (fd < 0) {
            spill_.incomplete = "no spill file could be made in the temporary folder";
            return;
        }
        spill_.path = std::move(path);
        fd_ = fd;
        budget_id_ = budget.open(spill_.path, fd_);
    }
    if (fd_ < 0) return;
    // `saved` grows only by what was written, so it stays within the bound and the subtraction
    // does not wrap. With 64 MiB allowed and 63.5 MiB saved, a 1 MiB batch asks for 512 KiB.
    const std::uint64_t want = std::min<std::uint64_t>(max_spill_ - spill_.saved, bytes.size());
    bool by_setting = false;
    const std::uint64_t granted = budget.reserve(budget_id_, want, &by_setting);
    std::size_t written = 0;
    try {
        ralo_runtime::write_all(fd_, bytes.substr(0, static_cast<std::size_t>(granted)), &written);
    } catch (const ralo_runtime::Error& e) {
        spill_.incomplete = "writing failed: " + e.message();
    }
    budget.settle(budget_id_, granted, written);
    spill_.saved += written;
    // A write error keeps its own reason. A grant below `want` is the budget's doing; a grant
    // equal to `want` but short of the batch means the file's own bound.
    if (spill_.incomplete.empty() && granted < bytes.size()) {
        if (granted < want && by_setting) {
            spill_.incomplete = spill_.saved > 0
                                    ? "the rest would have gone past the budget for full-output files"
                                    : "it would have gone past the budget for full-output files";
        } else if (granted < want) {
            spill_.incomplete = spill_.saved > 0 ? "the rest would have filled the temporary folder"
                                                 : "it would have filled the temporary folder";
        } else {
            spill_.incomplete = "spill files stop at " + truncate::format_size(max_spill_);
        }
    }
    // Closing at the first shortfall keeps the file an unbroken start of the output, and the first
    // reason stands.
    if (!spill_.incomplete.empty()) close_file();
}

Spill SpillWriter::finish() {
    close_file();
    opened_ = true;
    // An empty output that was saved whole has no reason set, so its empty file stays.
    if (spill_.saved == 0 && !spill_.path.empty() && !spill_.incomplete.empty()) {
        std::error_code ignored;
        std::filesystem::remove(spill_.path, ignored);
        spill_.path.clear();
    }
    return spill_;
}

OutputBuffer::OutputBuffer(std::uint64_t max_spill) : file_(bash::open_spill, max_spill) {}

void OutputBuffer::spill_batch() {
    // Also keeps the subtraction below from wrapping.
    if (held_.size() <= kKeep) return;
    spilled_ = true;
    // At 1 MiB held, at most 983040 bytes move.
    const std::size_t end = ralo_runtime::json::utf8_lossy_cut(held_, held_.size() - kKeep);
    const std::string_view moved(held_.data(), end);
    // The bytes leave memory even when the file has stopped; the counts below go on regardless, so
    // totals stay those of the whole output.
    file_.write(moved);
    before_.line_feeds += truncate::count_line_feeds(moved);
    before_.decoded_bytes += ralo_runtime::json::utf8_lossy_size(moved);
    bool feed = false;
    const std::string_view open = after_last_feed(moved, feed);
    // A feed starts the open line anew; without one it grows across batches.
    open_line_before_ = (feed ? 0 : open_line_before_) + ralo_runtime::json::utf8_lossy_size(open);
    // The capacity stays: the next batch fills memory already in use.
    held_.erase(0, end);
}

truncate::TruncationResult OutputBuffer::cut(std::uint64_t max_lines, std::uint64_t max_bytes) const {
    if (!spilled_) return truncate::truncate_tail_lossy(held_, max_lines, max_bytes);
    return truncate::truncate_tail_lossy(held_, max_lines, max_bytes, before_);
}

std::size_t OutputBuffer::last_line_size(const truncate::TruncationResult& cut) const {
    if (!cut.lastLinePartial) return 0;
    bool feed = false;
    const std::string_view open = after_last_feed(held_, feed);
    // When the held end has no feed, its line began in moved bytes: 65536 held and 983040 moved
    // ASCII bytes make 1048576.
    return ralo_runtime::json::utf8_lossy_size(open) + (feed ? 0 : open_line_before_);
}

Spill OutputBuffer::save() {
    file_.write(held_);
    return file_.finish();
}

Shown OutputBuffer::show(std::uint64_t max_lines, std::uint64_t max_bytes) {
    const truncate::TruncationResult kept = cut(max_lines, max_bytes);
    Shown shown{kept.content, nullptr};
    // Uncut output returns before save.
    if (!kept.truncated) return shown;
    const std::size_t last_len = last_line_size(kept);
    Spill spill;
    try {
        spill = save();
    } catch (const std::exception& e) {
        // `spill` is still empty here, so the notice says the output was not saved, and the cut
        // text is shown all the same.
        spill.incomplete = e.what();
    }
    shown.text += "\n\n" + notice(kept, last_len, max_bytes, saved_text(spill));
    shown.details = ralo_runtime::json::Value::object();
    shown.details["truncation"] = kept.to_json();
    if (!spill.path.empty()) shown.details["fullOutputPath"] = spill.path.string();
    if (!spill.incomplete.empty()) shown.details["fullOutputIncomplete"] = spill.incomplete;
    return shown;
}

Shown show_text(std::string_view text, std::uint64_t max_lines, std::uint64_t max_bytes) {
    // A text within the limits is shown as it is, with nothing copied into
    // a buffer first.
    if (text.size() <= max_bytes && truncate::count_line_feeds(text) < max_lines) {
        // Fewer feeds than `max_lines` means at most `max_lines` lines, even when the last has no
        // feed.
        return Shown{std::string(text), nullptr};
    }
    OutputBuffer output;
    // A 2.5 MiB text goes in as 1, 1 and 0.5 MiB. The first two pieces each trigger a batch; the
    // last stays held until show saves it.
    for (std::size_t at = 0; at < text.size(); at += kBatch) {
        output.append(text.substr(at, kBatch));
        if (output.batch_ready()) output.spill_batch();
    }
    return output.show(max_lines, max_bytes);
}

}  // namespace ralo_agent::tools::bash_output
