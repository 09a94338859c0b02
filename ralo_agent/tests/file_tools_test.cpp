// The read, write and edit tools against temporary directories: line and
// byte windows with their notices, images, offsets, writes through links and
// into new directories, edit matching rules, line endings and byte order
// marks, and the unified diff of an edit.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <grp.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ralo_agent/tests/file_tool_run.hpp"
#include "ralo_agent/tools/edit.hpp"
#include "ralo_agent/tools/truncate.hpp"
#include "ralo_agent/tools/mutation_queue.hpp"
#include "ralo_agent/tools/path.hpp"
#include "ralo_agent/tools/read.hpp"
#include "ralo_agent/tools/write.hpp"
#include "ralo_runtime/fs.hpp"
#include "ralo_runtime/json/write.hpp"
#include "ralo_runtime/runtime.hpp"
#include "ralo_runtime/tests/support/fifo.hpp"
#include "ralo_runtime/tests/support/held_reads.hpp"
#include "ralo_runtime/tests/support/scoped_home.hpp"
#include "ralo_runtime/tests/support/other_user.hpp"
#include "ralo_runtime/tests/support/test_file_systems.hpp"

namespace file_tools_test {

namespace stdfs = std::filesystem;
using ralo_agent::tool::AgentTool;
using ralo_agent::tool::Json;
using ralo_agent::tool::ToolResult;
constexpr std::uint64_t tr_max_bytes = ralo_agent::tools::truncate::DEFAULT_MAX_BYTES;

using ralo_agent::tests::Outcome;
using ralo_agent::tests::put;
using ralo_agent::tests::run_tool;
using ralo_agent::tests::slurp;

class FileTools : public ::testing::Test {
protected:
    ralo_runtime::TempDir dir = ralo_runtime::TempDir::create("ralo-file-tools-");
    stdfs::path cwd = dir.path();
    ralo_agent::tools::read::ReadTool read{dir.path()};
    ralo_agent::tools::write::WriteTool write{dir.path()};
    ralo_agent::tools::edit::EditTool edit{dir.path()};
};

std::string numbered_lines(int n, bool final_newline) {
    std::string s;
    for (int i = 1; i <= n; ++i) {
        s += "line" + std::to_string(i);
        if (i < n || final_newline) s += '\n';
    }
    return s;
}

TEST_F(FileTools, ReadWindowsAndNotices) {
    put(cwd / "abc.txt", "a\nb\nc");
    put(cwd / "abcn.txt", "a\nb\nc\n");
    put(cwd / "crlf.txt", "a\r\nb");
    put(cwd / "empty.txt", "");
    put(cwd / "long.txt", numbered_lines(2500, true));
    put(cwd / "exact.txt", numbered_lines(2000, true));
    struct Case {
        Json args;
        std::string want;
        bool details;
    } cases[] = {
        {{{"path", "abcn.txt"}}, "a\nb\nc\n", false},
        {{{"path", "crlf.txt"}}, "a\nb", false},
        {{{"path", "empty.txt"}}, "", false},
        {{{"path", "empty.txt"}, {"offset", 1}}, "", false},
        {{{"path", "abc.txt"}, {"limit", 2}}, "a\nb\n\n[More lines remain. Use offset=3 to continue.]", false},
        {{{"path", "abc.txt"}, {"limit", 3}}, "a\nb\nc", false},
        {{{"path", "abcn.txt"}, {"limit", 3}}, "a\nb\nc\n", false},
        {{{"path", "abcn.txt"}, {"limit", 2}}, "a\nb\n\n[More lines remain. Use offset=3 to continue.]", false},
        {{{"path", "abc.txt"}, {"limit", 0}}, "\n\n[More lines remain. Use offset=1 to continue.]", false},
        {{{"path", "abc.txt"}, {"offset", 2.9}}, "b\nc", false},
        {{{"path", "abc.txt"}, {"offset", -5}, {"limit", nullptr}}, "a\nb\nc", false},
        {{{"path", "long.txt"}, {"offset", 2001}}, numbered_lines(2500, true).substr(numbered_lines(2000, true).size()),
         false},
    };
    for (const auto& c : cases) {
        const auto o = run_tool(read, c.args);
        ASSERT_TRUE(o.result) << o.error;
        EXPECT_EQ(o.text(), c.want) << ralo_runtime::json::to_compact(c.args);
        EXPECT_EQ(!o.result->details.is_null(), c.details);
    }

    auto o = run_tool(read, {{"path", "long.txt"}});
    EXPECT_TRUE(o.text().ends_with("line2000\n\n[Showing lines 1-2000. Use offset=2001 to continue.]"));
    EXPECT_EQ(o.result->details["truncation"]["truncatedBy"], "lines");
    EXPECT_EQ(o.result->details["truncation"]["totalLines"], 2001);
    o = run_tool(read, {{"path", "exact.txt"}});
    EXPECT_EQ(o.text(), numbered_lines(2000, true));

    const std::vector<std::pair<Json, std::string>> failures = {
        {{{"path", "exact.txt"}, {"offset", 2001}}, "Offset 2001 is beyond end of file (2000 lines total)"},
        {{{"path", "empty.txt"}, {"offset", 2}}, "Offset 2 is beyond end of file (0 lines total)"},
        {{{"path", "nope.txt"}}, "Could not read file: nope.txt. No such file or directory (os error 2)"},
        {{{"path", "."}}, "Could not read file: .. Is a directory (os error 21)"},
    };
    for (const auto& [args, want] : failures) EXPECT_EQ(run_tool(read, args).error, want);
}

TEST_F(FileTools, ReadByteLimits) {
    const std::string big(30000, 'x');
    put(cwd / "three.txt", big + "\n" + big + "\n" + big);
    auto o = run_tool(read, {{"path", "three.txt"}});
    EXPECT_EQ(o.text(), big + "\n\n[Showing lines 1-1 (50.0KB limit). Use offset=2 to continue.]");

    put(cwd / "big.txt", std::string(60000, 'y') + "\nz\n");
    o = run_tool(read, {{"path", "big.txt"}});
    EXPECT_EQ(o.text(), "[Line 1 is 58.6KB, exceeds 50.0KB limit. Use bash: sed -n '1p' big.txt | head -c 51200]");
    EXPECT_EQ(o.result->details["truncation"]["firstLineExceedsLimit"], true);
    EXPECT_EQ(o.result->details["truncation"]["content"], "");
}

// Pages whose text is just under, at and just over the byte limit, in LF and
// CRLF files, from the first line or an offset, without a limit or with one
// above or at the page's line count, with the file ending right after the
// page, after a final line feed, or with lines after it. Whenever a line is
// left unshown the page says so and where to continue, and only then (a page
// that ends at a final line feed shows it); a byte cut carries details that
// count the line it stopped at.
TEST_F(FileTools, ReadPagesAtTheByteLimit) {
    constexpr int kLines = 512;  // 511 lines of 99 bytes, then one of 99 to 101
    enum class After { nothing, line_feed, lines };
    // How the page ends: the whole text, a byte cut after `lines`, or the
    // notice of a limit.
    enum class Want { whole, bytes, more };
    struct Case {
        std::uint64_t kept;  // bytes of the page's lines joined with "\n"
        After after;
        std::optional<int> limit;
        Want want;
        int lines;  // lines shown
    } cases[] = {
        {51199, After::nothing, {}, Want::whole, 512},
        {51199, After::line_feed, {}, Want::whole, 512},
        {51199, After::lines, {}, Want::bytes, 512},
        {51200, After::nothing, {}, Want::whole, 512},
        {51200, After::line_feed, {}, Want::whole, 512},
        {51200, After::lines, {}, Want::bytes, 512},
        {51201, After::nothing, {}, Want::bytes, 511},
        {51201, After::line_feed, {}, Want::bytes, 511},
        {51201, After::lines, {}, Want::bytes, 511},
        {51200, After::nothing, 1000, Want::whole, 512},
        {51200, After::line_feed, 1000, Want::whole, 512},
        {51200, After::lines, 1000, Want::bytes, 512},
        {51199, After::line_feed, kLines, Want::whole, 512},
        {51199, After::lines, kLines, Want::more, 512},
        {51200, After::nothing, kLines, Want::whole, 512},
        {51200, After::line_feed, kLines, Want::whole, 512},
        {51200, After::lines, kLines, Want::more, 512},
        {51201, After::lines, kLines, Want::bytes, 511},
    };
    for (const char* eol : {"\n", "\r\n"}) {
        for (const int skip : {0, 3}) {
            for (const auto& c : cases) {
                std::vector<std::string> page;
                for (int i = 0; i < kLines - 1; ++i) page.push_back(fmt::format("{:0>99}", i));
                page.push_back(std::string(c.kept - (kLines - 1) * 100, 'z'));
                std::string file;
                for (int i = 0; i < skip; ++i) file += "skipped" + std::string(eol);
                for (std::size_t i = 0; i < page.size(); ++i) file += (i > 0 ? eol : "") + page[i];
                if (c.after != After::nothing) file += eol;
                if (c.after == After::lines) file += std::string("tail") + eol + "end";
                put(cwd / "page.txt", file);

                Json args = {{"path", "page.txt"}};
                if (skip > 0) args["offset"] = skip + 1;
                if (c.limit) args["limit"] = *c.limit;
                const std::string label = fmt::format("{} kept, after {}, eol {}, {}", c.kept,
                                                      static_cast<int>(c.after), eol[0] == '\r' ? "CRLF" : "LF",
                                                      ralo_runtime::json::to_compact(args));
                const auto o = run_tool(read, args);
                ASSERT_TRUE(o.result) << o.error << label;
                std::string shown;
                for (int i = 0; i < c.lines; ++i) shown += (i > 0 ? "\n" : "") + page[static_cast<std::size_t>(i)];
                const int start = skip + 1, next = start + c.lines;
                switch (c.want) {
                case Want::whole:
                    EXPECT_EQ(o.text(), shown + (c.after == After::line_feed ? "\n" : "")) << label;
                    EXPECT_TRUE(o.result->details.is_null()) << label;
                    break;
                case Want::more:
                    EXPECT_EQ(o.text(), fmt::format("{}\n\n[More lines remain. Use offset={} to continue.]", shown, next))
                        << label;
                    EXPECT_TRUE(o.result->details.is_null()) << label;
                    break;
                case Want::bytes: {
                    EXPECT_EQ(o.text(), fmt::format("{}\n\n[Showing lines {}-{} (50.0KB limit). Use offset={} to continue.]",
                                                    shown, start, next - 1, next))
                        << label;
                    if (!o.result->details.is_object()) {
                        ADD_FAILURE() << "no details: " << label;
                        break;
                    }
                    const Json& t = o.result->details["truncation"];
                    EXPECT_EQ(t["content"], shown) << label;
                    EXPECT_EQ(t["truncated"], true) << label;
                    EXPECT_EQ(t["truncatedBy"], "bytes") << label;
                    EXPECT_EQ(t["outputLines"], c.lines) << label;
                    EXPECT_EQ(t["outputBytes"], shown.size()) << label;
                    // The line the page stopped at is counted, never more.
                    EXPECT_EQ(t["totalLines"], c.lines + 1) << label;
                    EXPECT_GT(t["totalBytes"].get<std::uint64_t>(), tr_max_bytes) << label;
                    break;
                }
                }
            }
        }
    }
}

// A model pages through a file by following each notice's offset until a
// page has none: the pages joined again are the whole file (CR LF shown as
// LF), also when every page is exactly at the byte limit (9 lines of 5688
// bytes joined make 51200 bytes).
TEST_F(FileTools, ReadPagingReassemblesTheFile) {
    struct Case {
        std::string name;
        int lines;
        std::size_t width;
        const char* eol;
        bool final_eol;
    } cases[] = {
        {"exact pages, LF", 90, 5688, "\n", true},
        {"exact pages, CRLF", 90, 5688, "\r\n", true},
        {"exact pages, no final line feed", 91, 5688, "\n", false},
        {"one byte over", 60, 5689, "\r\n", true},
        {"short lines", 5000, 20, "\n", true},
    };
    for (const auto& c : cases) {
        std::string file, want;
        for (int i = 0; i < c.lines; ++i) {
            const std::string line = fmt::format("{:0>{}}", i, c.width);
            const bool last = i + 1 == c.lines;
            file += line + (last && !c.final_eol ? "" : c.eol);
            want += line + (last && !c.final_eol ? "" : "\n");
        }
        put(cwd / "paged.txt", file);
        std::string got;
        int offset = 1, pages = 0;
        for (; pages < 1000; ++pages) {
            const auto o = run_tool(read, {{"path", "paged.txt"}, {"offset", offset}});
            // Every offset a notice gives names a line of the file.
            ASSERT_TRUE(o.result) << o.error << c.name;
            const std::string text = o.text();
            const auto notice = text.rfind("\n\n[");
            const auto at = text.rfind("Use offset=");
            if (notice == std::string::npos || at == std::string::npos || at < notice) {
                got += text;
                break;
            }
            got += text.substr(0, notice) + "\n";
            offset = std::stoi(text.substr(at + 11));
        }
        EXPECT_EQ(got.size(), want.size()) << c.name << " after " << pages + 1 << " pages";
        EXPECT_TRUE(got == want) << c.name;
    }
}

// Pages that end exactly at the file's last line: files of 10 and 2000
// lines (the most a page shows), with and without a final line feed, LF and
// CR LF, read from the first line or from an offset, without a limit or
// with one equal to or above the lines left. Nothing remains, so no notice
// is given, and the page ends with a line feed when the file does. With one
// line more in the file, a notice names it, and its offset reads it.
TEST_F(FileTools, ReadAnnouncesMoreOnlyWhenLinesRemain) {
    for (const int lines : {10, 2000}) {
        for (const bool final_lf : {true, false}) {
            for (const char* eol : {"\n", "\r\n"}) {
                for (const int skip : {0, 7}) {
                    for (const std::optional<int> limit : {std::optional<int>(), std::optional<int>(lines),
                                                           std::optional<int>(lines + 5)}) {
                        for (const bool one_more : {false, true}) {
                            const int total = skip + lines + (one_more ? 1 : 0);
                            std::string file, page;
                            for (int i = 1; i <= total; ++i) {
                                const bool last = i == total;
                                file += fmt::format("line{}", i) + (last && !final_lf ? "" : eol);
                                if (i > skip && i <= skip + lines)
                                    page += fmt::format("line{}", i) + (i == skip + lines ? "" : "\n");
                            }
                            put(cwd / "edge.txt", file);
                            Json args = {{"path", "edge.txt"}};
                            if (skip > 0) args["offset"] = skip + 1;
                            if (limit) args["limit"] = *limit;
                            const std::string label =
                                fmt::format("{} lines, final eol {}, {}, one more {}, {}", lines, final_lf,
                                            eol[0] == '\r' ? "CRLF" : "LF", one_more,
                                            ralo_runtime::json::to_compact(args));
                            const auto o = run_tool(read, args);
                            ASSERT_TRUE(o.result) << o.error << label;
                            const int next = skip + lines + 1;
                            if (!one_more) {
                                EXPECT_EQ(o.text(), page + (final_lf ? "\n" : "")) << label;
                                EXPECT_TRUE(o.result->details.is_null()) << label;
                                continue;
                            }
                            // Without a limit, or one above, the page of 10
                            // lines takes the line after it too.
                            if (lines == 10 && limit != lines) {
                                EXPECT_EQ(o.text(), fmt::format("{}\nline{}{}", page, next, final_lf ? "\n" : ""))
                                    << label;
                                continue;
                            }
                            const std::string notice =
                                limit == lines ? fmt::format("[More lines remain. Use offset={} to continue.]", next)
                                               : fmt::format("[Showing lines {}-{}. Use offset={} to continue.]",
                                                             skip + 1, next - 1, next);
                            EXPECT_EQ(o.text(), page + "\n\n" + notice) << label;
                            const auto rest = run_tool(read, {{"path", "edge.txt"}, {"offset", next}});
                            EXPECT_EQ(rest.text(), fmt::format("line{}{}", next, final_lf ? "\n" : "")) << label;
                        }
                    }
                }
            }
        }
    }
}

TEST_F(FileTools, ReadImagesByContentAndCancellation) {
    put(cwd / "tiny.jpg", "\xFF\xD8\xFF");
    auto o = run_tool(read, {{"path", "tiny.jpg"}});
    ASSERT_EQ(o.result->content.size(), 2u);
    EXPECT_EQ(o.text(), "Read image file [image/jpeg]");
    const auto* img = o.result->content[1].get_if<ralo_ai::types::ContentBlock::Image>();
    ASSERT_NE(img, nullptr);
    EXPECT_EQ(img->data, "/9j/");
    EXPECT_EQ(img->mime_type, "image/jpeg");

    put(cwd / "short.webp", std::string("RIFF1234WEBP"));
    EXPECT_EQ(run_tool(read, {{"path", "short.webp"}}).text(), "RIFF1234WEBP");
    put(cwd / "x.png", "just text");
    EXPECT_EQ(run_tool(read, {{"path", "x.png"}}).text(), "just text");
    put(cwd / "gif.txt", "GIF8 text");
    EXPECT_EQ(run_tool(read, {{"path", "gif.txt"}}).result->content.size(), 2u);

    ralo_runtime::CancellationToken token;
    token.cancel();
    put(cwd / "one.txt", "one\n");
    EXPECT_EQ(run_tool(read, {{"path", "one.txt"}}, token).error, "Read cancelled");
    EXPECT_EQ(run_tool(read, {{"path", "tiny.jpg"}}, token).result->content.size(), 2u);

    const Json prepared = read.prepare_arguments({{"path", "p"}, {"offset", 5}, {"limit", nullptr}});
    EXPECT_EQ(ralo_runtime::json::to_compact(prepared), R"({"path":"p","offset":5})");
}

// A file that is all hole up to `size`, with `bytes` written at `at`: large
// on paper, nothing on disk.
void sparse(const stdfs::path& p, std::uint64_t size, std::string_view bytes = {}, std::uint64_t at = 0) {
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    if (!bytes.empty()) {
        ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(at)), static_cast<ssize_t>(bytes.size()));
    }
    ::close(fd);
}

// The file tools act on what the system call sees: a path cut at a NUL
// byte would name another file than the one an application allowed.
TEST_F(FileTools, PathsWithNulAreRefused) {
    put(cwd / "secrets.env", "KEY=1\n");
    const std::string nul(1, '\0');
    const struct {
        const AgentTool& tool;
        Json args;
    } cases[] = {
        {read, {{"path", "secrets.env" + nul + ".md"}}},
        {write, {{"path", "out.txt" + nul + ".evil"}, {"content", "x"}}},
        {edit, {{"path", "secrets.env" + nul + ".md"}, {"edits", {{{"oldText", "KEY"}, {"newText", "K"}}}}}},
    };
    for (const auto& c : cases) {
        const auto o = run_tool(c.tool, c.args);
        SCOPED_TRACE(c.tool.name());
        EXPECT_FALSE(o.result);
        EXPECT_NE(o.error.find("path contains a NUL byte: \""), std::string::npos) << o.error;
    }
    EXPECT_FALSE(stdfs::exists(cwd / "out.txt"));
    EXPECT_EQ(slurp(cwd / "secrets.env"), "KEY=1\n");
}

// A FIFO or device never holds a tool call: refused at once, by name.
TEST_F(FileTools, FifosAndDevicesAreRefused) {
    ralo_runtime::testing::ScopedFifo fifo(cwd / "pipe");
    EXPECT_EQ(run_tool(read, {{"path", "pipe"}}).error, "Could not read file: pipe. not a regular file");
    EXPECT_EQ(run_tool(write, {{"path", "pipe"}, {"content", "x"}}).error,
              "Could not write file: pipe. not a regular file");
    EXPECT_EQ(run_tool(read, {{"path", "/dev/null"}}).error, "Could not read file: /dev/null. not a regular file");
    EXPECT_FALSE(fifo.released());
}

// A read never holds more than a bounded line, never reads without end to
// reach its first line, and sizes an image before loading it; the text
// before an over-long line is still shown.
TEST_F(FileTools, ReadBounds) {
    const ralo_agent::tools::read::ReadLimits limits;
    sparse(cwd / "one-line.txt", limits.line_bytes + 1);
    EXPECT_EQ(run_tool(read, {{"path", "one-line.txt"}}).error,
              "Could not read file: one-line.txt. Line 1 is longer than 16.0MB. Use bash: sed -n '1p' one-line.txt | "
              "head -c 51200");
    sparse(cwd / "then-long.txt", limits.line_bytes * 2, "first\n");
    EXPECT_EQ(run_tool(read, {{"path", "then-long.txt"}, {"limit", 1}}).text(),
              "first\n\n[More lines remain. Use offset=2 to continue.]");
    EXPECT_EQ(run_tool(read, {{"path", "then-long.txt"}, {"offset", 2}}).error,
              "Could not read file: then-long.txt. Line 2 is longer than 16.0MB. Use bash: sed -n '2p' then-long.txt "
              "| head -c 51200");

    sparse(cwd / "huge.png", limits.image_bytes * 2, "\x89PNG\r\n\x1a\n");
    EXPECT_EQ(run_tool(read, {{"path", "huge.png"}}).error,
              "Could not read file: huge.png. The image is 128.0MB, more than the 64.0MB an image may have");

    // Reaching far into a file stops at the per-call bound.
    ralo_agent::tools::read::ReadTool small{cwd, {.line_bytes = 1024, .read_bytes = 64 * 1024, .image_bytes = 1024}};
    put(cwd / "many.txt", numbered_lines(20000, true));
    const auto far = run_tool(small, {{"path", "many.txt"}, {"offset", 19000}});
    EXPECT_TRUE(far.error.starts_with("Could not read file: many.txt. Stopped after reading 64.0KB at line "))
        << far.error;
    EXPECT_EQ(run_tool(small, {{"path", "many.txt"}, {"offset", 3}, {"limit", 1}}).text(),
              "line3\n\n[More lines remain. Use offset=4 to continue.]");
}

TEST_F(FileTools, WriteCreatesParentsAndFollowsLinks) {
    auto o = run_tool(write, {{"path", "a/b/c.txt"}, {"content", "h\xC3\xA9"}});
    EXPECT_EQ(o.text(), "Successfully wrote 3 bytes to a/b/c.txt");
    EXPECT_EQ(slurp(cwd / "a/b/c.txt"), "h\xC3\xA9");

    put(cwd / "target.txt", "old");
    ::chmod((cwd / "target.txt").c_str(), 0640);
    stdfs::create_symlink("target.txt", cwd / "link.txt");
    o = run_tool(write, {{"path", "link.txt"}, {"content", "new\r\n"}});
    ASSERT_TRUE(o.result) << o.error;
    EXPECT_TRUE(stdfs::is_symlink(cwd / "link.txt"));
    EXPECT_EQ(slurp(cwd / "target.txt"), "new\r\n");
    struct stat st {};
    ::stat((cwd / "target.txt").c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0640u);

    o = run_tool(write, {{"path", "empty.txt"}, {"content", ""}});
    EXPECT_EQ(o.text(), "Successfully wrote 0 bytes to empty.txt");

    EXPECT_EQ(run_tool(write, {{"path", "a"}, {"content", "x"}}).error,
              "Could not write file: a. Is a directory (os error 21)");
    EXPECT_TRUE(run_tool(write, {{"path", "target.txt/x"}, {"content", "x"}})
                    .error.starts_with("Could not create parent directories for target.txt/x: "));

    ralo_runtime::CancellationToken token;
    token.cancel();
    EXPECT_EQ(run_tool(write, {{"path", "never.txt"}, {"content", "x"}}, token).error, "Operation aborted");
    EXPECT_FALSE(stdfs::exists(cwd / "never.txt"));
}

// A program that is running cannot be opened for writing, though its owner
// may replace it: write and edit give its name a new file, as a build does,
// and the running process keeps the old one.
TEST_F(FileTools, RunningProgramIsReplaced) {
    const stdfs::path prog = cwd / "prog";
    stdfs::copy_file("/bin/sleep", prog);
    ::chmod(prog.c_str(), 0755);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(ready[0]);
        ::fcntl(ready[1], F_SETFD, FD_CLOEXEC);  // closed by a successful exec
        ::execl(prog.c_str(), "prog", "100", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(ready[1]);
    char c;
    ASSERT_EQ(::read(ready[0], &c, 1), 0);  // the exec happened
    ::close(ready[0]);
    ASSERT_LT(::open(prog.c_str(), O_WRONLY), 0);
    EXPECT_EQ(errno, ETXTBSY);
    const auto o = run_tool(write, {{"path", "prog"}, {"content", "#!/bin/sh\n"}});
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ASSERT_TRUE(o.result) << o.error;
    EXPECT_EQ(slurp(prog), "#!/bin/sh\n");
    struct stat st {};
    ::stat(prog.c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST_F(FileTools, FailedWriteKeepsTheOriginal) {
    if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
    // A directory we may not write to cannot take a new file beside the
    // target; a read-only target cannot be rewritten in place either: the
    // write fails and the old bytes stay.
    stdfs::create_directory(cwd / "ro");
    put(cwd / "ro/f.txt", "original");
    ::chmod((cwd / "ro/f.txt").c_str(), 0444);
    ::chmod((cwd / "ro").c_str(), 0555);
    const auto o = run_tool(write, {{"path", "ro/f.txt"}, {"content", "changed"}});
    ::chmod((cwd / "ro").c_str(), 0755);
    EXPECT_EQ(o.error, "Could not write file: ro/f.txt. Permission denied (os error 13)");
    EXPECT_EQ(slurp(cwd / "ro/f.txt"), "original");
    // No temporary file is left behind either.
    EXPECT_EQ(std::distance(stdfs::directory_iterator(cwd / "ro"), stdfs::directory_iterator()), 1);
}

TEST_F(FileTools, WriteCutShortKeepsTheOriginal) {
    // A file-size limit makes the write fail part way, as a full disk would:
    // the target keeps its old bytes and no partial file stays behind. A
    // file with a second name is rewritten in place, and keeps them too.
    put(cwd / "keep.txt", "original");
    put(cwd / "edit.txt", "small");
    put(cwd / "linked-keep.txt", "original");
    put(cwd / "linked-edit.txt", "small");
    ASSERT_EQ(::link((cwd / "linked-keep.txt").c_str(), (cwd / "other-keep.txt").c_str()), 0);
    ASSERT_EQ(::link((cwd / "linked-edit.txt").c_str(), (cwd / "other-edit.txt").c_str()), 0);
    struct rlimit old {};
    ::getrlimit(RLIMIT_FSIZE, &old);
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit tight = old;
    tight.rlim_cur = 64;
    ::setrlimit(RLIMIT_FSIZE, &tight);
    std::vector<std::pair<std::string, std::string>> errors;  // path, error
    for (const char* name : {"keep.txt", "linked-keep.txt"})
        errors.emplace_back(name, run_tool(write, {{"path", name}, {"content", std::string(4096, 'x')}}).error);
    for (const char* name : {"edit.txt", "linked-edit.txt"})
        errors.emplace_back(
            name,
            run_tool(edit, {{"path", name}, {"edits", {{{"oldText", "small"}, {"newText", std::string(4096, 'y')}}}}})
                .error);
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, old_handler);
    for (const auto& [name, error] : errors) {
        const bool edited = name.find("edit") != std::string::npos;
        EXPECT_EQ(error, std::string(edited ? "Could not edit file: " : "Could not write file: ") + name +
                             ". File too large (os error 27)");
        EXPECT_EQ(slurp(cwd / name), edited ? "small" : "original") << name;
    }
    EXPECT_EQ(slurp(cwd / "other-keep.txt"), "original");
    EXPECT_EQ(slurp(cwd / "other-edit.txt"), "small");
    EXPECT_EQ(std::distance(stdfs::directory_iterator(cwd), stdfs::directory_iterator()), 6);
}

// Files the user protected, and what a written file carries, for write and
// edit, as root and as an ordinary user, on each file system the test can
// make. Whether a file may be written is the file's own answer (its mode,
// owner, access list, immutable flag), not its folder's: every file sits in
// a folder anyone may write, where a new file renamed over the old one would
// pass. A refused call leaves content and modification time as they were; a
// written file stays the file it was: its inode, mode (set-user-ID and
// set-group-ID bits included), owner, flags, extended attributes (those only
// root can list too), access list, hard links and symbolic link.
namespace protected_files {

struct Actor {
    uid_t uid;
    gid_t gid;
};

struct Row {
    std::string slug;
    std::string name;
    // Sets the file `p` (content "old\n") up for `actor`, `other` being a
    // different user; empty when done, else why the row cannot run here.
    std::function<std::string(const stdfs::path& p, Actor actor, Actor other)> make;
    // The system's error text of the refusal; empty: the call writes.
    std::string root_error;
    std::string user_error;
};

std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

std::string own(const stdfs::path& p, Actor a, mode_t mode) {
    if (::chown(p.c_str(), a.uid, a.gid) != 0) return errno_text("cannot give the file to another user");
    if (::chmod(p.c_str(), mode) != 0) return errno_text("chmod");
    return {};
}

// A POSIX access list in its extended-attribute form: the owner, user 4242
// and the mask read-write, the group and others read-only.
// Adds the inode flag `flag` (as chattr does) to the file `p`; empty when
// done, else why the file system does not keep it.
std::string add_flag(const stdfs::path& p, int flag) {
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno_text("open");
    int flags = 0;
    std::string why;
    if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) {
        why = errno_text("the file system keeps no flags");
    } else {
        flags |= flag;
        if (::ioctl(fd, FS_IOC_SETFLAGS, &flags) != 0) why = errno_text("the file system refuses the flag");
        else if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0 || !(flags & flag)) why = "the file system drops the flag";
    }
    ::close(fd);
    return why;
}

std::string with_flag(const stdfs::path& p, Actor a, int flag) {
    if (auto why = own(p, a, 0644); !why.empty()) return why;
    return add_flag(p, flag);
}

std::string access_list() {
    std::string out;
    const auto u32 = [&out](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
    };
    const auto entry = [&](std::uint16_t tag, std::uint16_t perm, std::uint32_t id) {
        u32(static_cast<std::uint32_t>(tag) | (static_cast<std::uint32_t>(perm) << 16));
        u32(id);
    };
    u32(2);  // version
    entry(0x01, 6, 0xFFFFFFFF);
    entry(0x02, 6, 4242);
    entry(0x04, 4, 0xFFFFFFFF);
    entry(0x10, 6, 0xFFFFFFFF);
    entry(0x20, 4, 0xFFFFFFFF);
    return out;
}

// A refusal for a file flag names it.
const std::string kImmutable =
    "Operation not permitted (os error 1): the file has the immutable flag (chattr +i), so no program may change it";
const std::string kAppendOnly =
    "Operation not permitted (os error 1): the file has the append-only flag (chattr +a), so programs may only add to "
    "its end";

const std::vector<Row>& rows() {
    static const std::vector<Row> table = {
        {"0444", "mode 0444", [](const stdfs::path& p, Actor a, Actor) { return own(p, a, 0444); }, "",
         "Permission denied (os error 13)"},
        {"0400", "mode 0400", [](const stdfs::path& p, Actor a, Actor) { return own(p, a, 0400); }, "",
         "Permission denied (os error 13)"},
        {"other-0644", "another user's 0644 file", [](const stdfs::path& p, Actor, Actor o) { return own(p, o, 0644); },
         "", "Permission denied (os error 13)"},
        {"other-0666", "another user's 0666 file", [](const stdfs::path& p, Actor, Actor o) { return own(p, o, 0666); },
         "", ""},
        {"immutable", "immutable file",
         [](const stdfs::path& p, Actor a, Actor) {
             if (auto why = own(p, a, 0644); !why.empty()) return why;
             const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
             int flags = 0;
             const bool set = fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
                              (flags |= FS_IMMUTABLE_FL, ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0);
             const std::string why = set ? std::string() : errno_text("cannot set the immutable flag here");
             if (fd >= 0) ::close(fd);
             return why;
         },
         kImmutable, kImmutable},
        {"append-only", "append-only file",
         [](const stdfs::path& p, Actor a, Actor) { return with_flag(p, a, FS_APPEND_FL); }, kAppendOnly, kAppendOnly},
        {"xattr", "extended attribute",
         [](const stdfs::path& p, Actor a, Actor) {
             if (auto why = own(p, a, 0640); !why.empty()) return why;
             if (::setxattr(p.c_str(), "user.ralo-note", "kept", 4, 0) != 0)
                 return errno_text("the file system takes no user attributes");
             return std::string();
         },
         "", ""},
        {"acl", "access list",
         [](const stdfs::path& p, Actor a, Actor) {
             if (auto why = own(p, a, 0644); !why.empty()) return why;
             const std::string acl = access_list();
             if (::setxattr(p.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) != 0)
                 return errno_text("the file system takes no access lists");
             return std::string();
         },
         "", ""},
        {"hardlink", "file with a second hard link",
         [](const stdfs::path& p, Actor a, Actor) {
             if (auto why = own(p, a, 0644); !why.empty()) return why;
             if (::link(p.c_str(), (p.string() + ".other").c_str()) != 0) return errno_text("link");
             return std::string();
         },
         "", ""},
        {"setuid", "set-user-ID file of its owner", [](const stdfs::path& p, Actor a, Actor) { return own(p, a, 04755); },
         "", ""},
        {"setgid", "set-group-ID file of its owner's group",
         [](const stdfs::path& p, Actor a, Actor) { return own(p, a, 02755); }, "", ""},
        {"trusted", "attribute only root can list",
         [](const stdfs::path& p, Actor a, Actor) {
             if (auto why = own(p, a, 0644); !why.empty()) return why;
             if (::setxattr(p.c_str(), "trusted.ralo-note", "kept", 4, 0) != 0)
                 return errno_text("cannot set a trusted attribute here");
             return std::string();
         },
         "", ""},
        {"nodump", "flag +d", [](const stdfs::path& p, Actor a, Actor) { return with_flag(p, a, FS_NODUMP_FL); }, "",
         ""},
        {"noatime", "flag +A", [](const stdfs::path& p, Actor a, Actor) { return with_flag(p, a, FS_NOATIME_FL); },
         "", ""},
        {"sync", "flag +S", [](const stdfs::path& p, Actor a, Actor) { return with_flag(p, a, FS_SYNC_FL); }, "", ""},
        {"compress", "flag +c", [](const stdfs::path& p, Actor a, Actor) { return with_flag(p, a, FS_COMPR_FL); },
         "", ""},
        {"secrm", "flag +s", [](const stdfs::path& p, Actor a, Actor) { return with_flag(p, a, FS_SECRM_FL); }, "",
         ""},
        {"undeletable", "flag +u", [](const stdfs::path& p, Actor a, Actor) { return with_flag(p, a, FS_UNRM_FL); },
         "", ""},
        {"symlink", "symbolic link to the file",
         [](const stdfs::path& p, Actor a, Actor) {
             const stdfs::path target = p.string() + ".target";
             stdfs::rename(p, target);
             if (auto why = own(target, a, 0644); !why.empty()) return why;
             if (::symlink(target.filename().c_str(), p.c_str()) != 0) return errno_text("symlink");
             return std::string();
         },
         "", ""},
    };
    return table;
}

std::string file_name(const Row& row, bool editing) { return (editing ? "e-" : "w-") + row.slug + ".txt"; }

// Sets every row up in `dir`, which anyone may write; a row that cannot be
// set up here leaves no file and is named in the result with the reason.
std::vector<std::string> prepare(const stdfs::path& dir, Actor actor, Actor other) {
    ::chmod(dir.c_str(), 0777);
    std::vector<std::string> skipped;
    for (const Row& row : rows()) {
        for (const bool editing : {false, true}) {
            const stdfs::path p = dir / file_name(row, editing);
            put(p, "old\n");
            const std::string why = row.make(p, actor, other);
            if (why.empty()) continue;
            for (const char* suffix : {"", ".other", ".target"}) ::unlink((p.string() + suffix).c_str());
            skipped.push_back(row.name + ": " + why);
        }
    }
    return skipped;
}

// Lets the test remove what it made.
void clear_immutable(const stdfs::path& dir) {
    for (const auto& e : stdfs::directory_iterator(dir)) {
        const int fd = ::open(e.path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) continue;
        int flags = 0;
        if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & (FS_IMMUTABLE_FL | FS_APPEND_FL))) {
            flags &= ~(FS_IMMUTABLE_FL | FS_APPEND_FL);
            ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
        }
        ::close(fd);
    }
}

struct Snapshot {
    std::string content;
    bool link = false;
    mode_t mode = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    nlink_t nlink = 0;
    ino_t ino = 0;
    long flags = -1;
    timespec mtime{};
    std::map<std::string, std::string> xattrs;
};

Snapshot snapshot(const stdfs::path& p) {
    Snapshot s;
    s.content = slurp(p);
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0) s.link = S_ISLNK(st.st_mode);
    if (::stat(p.c_str(), &st) == 0) {
        s.mode = st.st_mode;
        s.uid = st.st_uid;
        s.gid = st.st_gid;
        s.nlink = st.st_nlink;
        s.ino = st.st_ino;
        s.mtime = st.st_mtim;
    }
    if (const int fd = ::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC); fd >= 0) {
        int flags = 0;
        if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) s.flags = flags;
        ::close(fd);
    }
    char names[4096];
    const ssize_t n = ::listxattr(p.c_str(), names, sizeof names);
    for (ssize_t at = 0; at < n;) {
        const std::string name = names + at;
        at += static_cast<ssize_t>(name.size()) + 1;
        char value[4096];
        const ssize_t len = ::getxattr(p.c_str(), name.c_str(), value, sizeof value);
        s.xattrs[name] = len < 0 ? std::string("?") : std::string(value, static_cast<std::size_t>(len));
    }
    return s;
}

std::string describe(const Snapshot& s) {
    std::ostringstream mode;
    mode << std::oct << s.mode;
    std::string out = "mode " + mode.str() + " owner " + std::to_string(s.uid) + ":" +
                      std::to_string(s.gid) + " links " + std::to_string(s.nlink) + (s.link ? " symlink" : "") +
                      " inode " + std::to_string(s.ino) + " flags " + fmt::format("{:#x}", s.flags) + " xattrs";
    for (const auto& [name, value] : s.xattrs) out += " " + name + "(" + std::to_string(value.size()) + ")";
    return out;
}

// Runs write and edit on every row set up in `dir` as the process's user;
// the failures found.
std::vector<std::string> check(const stdfs::path& dir, bool root) {
    ralo_agent::tools::write::WriteTool write{dir};
    ralo_agent::tools::edit::EditTool edit{dir};
    std::vector<std::string> failures;
    for (const Row& row : rows()) {
        for (const bool editing : {false, true}) {
            const std::string name = file_name(row, editing);
            struct stat st {};
            if (::lstat((dir / name).c_str(), &st) != 0) continue;
            const Snapshot before = snapshot(dir / name);
            const Outcome o =
                editing ? run_tool(edit, {{"path", name}, {"edits", {{{"oldText", "old"}, {"newText", "new"}}}}})
                        : run_tool(write, {{"path", name}, {"content", "new\n"}});
            const Snapshot after = snapshot(dir / name);
            const auto fail = [&](const std::string& what) {
                failures.push_back(row.name + " (" + (editing ? "edit" : "write") + "): " + what);
            };
            const std::string& error = root ? row.root_error : row.user_error;
            // The user's own file of one name with nothing a new file
            // would lack is replaced by a new one renamed over it; every
            // other file stays the file it was. An attribute only root can
            // list is one the user cannot see, so it does not keep the
            // user's file from being replaced.
            const bool replaced =
                row.slug == "symlink" || (root && (row.slug == "0444" || row.slug == "0400")) ||
                (!root && row.slug == "trusted");
            if (error.empty()) {
                if (!o.result) fail("refused: " + o.error);
                if (after.content != "new\n") fail("content " + after.content);
                Snapshot same_inode = after;
                if (replaced) {
                    if (after.ino == before.ino) fail("changed in place");
                    same_inode.ino = before.ino;
                }
                if (describe(same_inode) != describe(before) || after.xattrs != before.xattrs)
                    fail("was " + describe(before) + ", is " + describe(after));
                if (row.slug == "hardlink" && slurp(dir / (name + ".other")) != "new\n")
                    fail("the other name kept the old content");
            } else {
                const std::string want =
                    std::string(editing ? "Could not edit file: " : "Could not write file: ") + name + ". " + error;
                if (o.error != want) fail("error \"" + o.error + "\", not \"" + want + "\"");
                if (after.content != before.content || describe(after) != describe(before) ||
                    after.mtime.tv_sec != before.mtime.tv_sec || after.mtime.tv_nsec != before.mtime.tv_nsec)
                    fail("the file changed: " + describe(after) + " content " + after.content);
            }
        }
    }
    return failures;
}

constexpr const char* kChildDir = "RALO_TEST_PROTECTED_FILES_DIR";

// In the death-test child: drops to the ordinary user, runs the rows and
// ends, printing what failed.
void run_as_ordinary_user(const stdfs::path& dir) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(ralo_runtime::testing::kOtherGid) != 0 ||
        ::setuid(ralo_runtime::testing::kOtherUid) != 0) {
        std::fprintf(stderr, "cannot switch to the ordinary user: %s\n", std::strerror(errno));
        std::_Exit(2);
    }
    const auto failures = check(dir, false);
    for (const auto& f : failures) std::fprintf(stderr, "%s\n", f.c_str());
    std::fflush(stderr);
    std::_Exit(failures.empty() ? 0 : 1);
}

}  // namespace protected_files

namespace protected_files {

// What the ordinary user cannot see, looked at by root once that user is
// done: the attribute only root can list on the user's own file is gone
// with the file a new one replaced (the user could not know of it).
std::vector<std::string> hidden_kept(const stdfs::path& dir) {
    std::vector<std::string> failures;
    for (const bool editing : {false, true}) {
        const Row* trusted = nullptr;
        for (const Row& row : rows())
            if (row.slug == "trusted") trusted = &row;
        const stdfs::path p = dir / file_name(*trusted, editing);
        if (!stdfs::exists(p)) continue;
        char value[16];
        const ssize_t n = ::getxattr(p.c_str(), "trusted.ralo-note", value, sizeof value);
        if (n >= 0 || errno != ENODATA)
            failures.push_back(trusted->name + (editing ? " (edit)" : " (write)") + ": the file was not replaced");
    }
    return failures;
}

constexpr const char* kChildRound = "RALO_TEST_PROTECTED_FILES_ROUND";

// One death test per file system, all at this line: the child, started
// afresh for the k-th, passes the k-1 before it (the death test framework
// runs only the one its number names) and runs the k-th.
void ordinary_user_round(const stdfs::path& dir) {
    EXPECT_EXIT(run_as_ordinary_user(dir), ::testing::ExitedWithCode(0), "");
}

}  // namespace protected_files

TEST(FileToolsProtectedFiles, AsRoot) {
    if (::geteuid() != 0) GTEST_SKIP() << "the rows as root need root";
    ralo_runtime::testing::TestFileSystems systems;
    for (const auto& place : systems.places()) {
        if (place.dir.empty()) {
            std::cout << "[ SKIPPED ] on " << place.name << ": " << place.why << "\n";
            continue;
        }
        SCOPED_TRACE("on " + place.name);
        for (const auto& why : protected_files::prepare(place.dir, {0, 0}, {ralo_runtime::testing::kOtherUid,
                                                                             ralo_runtime::testing::kOtherGid}))
            std::cout << "[ SKIPPED ROW ] on " << place.name << ": " << why << "\n";
        for (const auto& f : protected_files::check(place.dir, true)) ADD_FAILURE() << f;
        protected_files::clear_immutable(place.dir);
    }
}

// The ordinary user is uid 65534 in a child process (a death test, which
// starts the test binary afresh, so the engine's threads are the child's
// own); the files are set up by root in a folder the child is told of, on
// each file system in turn, and root looks afterwards at what that user
// cannot see. Not root: the test runs as the ordinary user it already is,
// in the temporary folder, without the rows that need a file of another
// user or root's rights.
TEST(FileToolsProtectedFiles, AsAnOrdinaryUser) {
    if (::geteuid() != 0) {
        ralo_runtime::TempDir dir = ralo_runtime::TempDir::create("ralo-protected-");
        for (const auto& why : protected_files::prepare(dir.path(), {::geteuid(), ::getegid()}, {0, 0}))
            std::cout << "[ SKIPPED ROW ] " << why << "\n";
        for (const auto& f : protected_files::check(dir.path(), false)) ADD_FAILURE() << f;
        protected_files::clear_immutable(dir.path());
        return;
    }
    if (!ralo_runtime::testing::can_switch_user()) GTEST_SKIP() << ralo_runtime::testing::kCannotSwitch;
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    if (const char* given = std::getenv(protected_files::kChildDir)) {
        // The child: the parent set the files up.
        const char* round = std::getenv(protected_files::kChildRound);
        for (int k = round ? std::atoi(round) : 1; k > 0; --k) protected_files::ordinary_user_round(given);
        return;
    }
    // The ordinary user keeps the engine's own files in a home folder of
    // its own, as it would: one it may not write refuses changes in place.
    ralo_runtime::testing::ScopedHome home;
    ASSERT_EQ(::chown(home.path().c_str(), ralo_runtime::testing::kOtherUid, ralo_runtime::testing::kOtherGid), 0);
    ralo_runtime::testing::TestFileSystems systems;
    int round = 0;
    for (const auto& place : systems.places()) {
        if (place.dir.empty()) {
            std::cout << "[ SKIPPED ] on " << place.name << ": " << place.why << "\n";
            continue;
        }
        SCOPED_TRACE("on " + place.name);
        for (const auto& why : protected_files::prepare(
                 place.dir, {ralo_runtime::testing::kOtherUid, ralo_runtime::testing::kOtherGid}, {0, 0}))
            std::cout << "[ SKIPPED ROW ] on " << place.name << ": " << why << "\n";
        ::chmod(place.dir.c_str(), 0777);
        ::setenv(protected_files::kChildDir, place.dir.c_str(), 1);
        ::setenv(protected_files::kChildRound, std::to_string(++round).c_str(), 1);
        protected_files::ordinary_user_round(place.dir);
        ::unsetenv(protected_files::kChildDir);
        ::unsetenv(protected_files::kChildRound);
        for (const auto& f : protected_files::hidden_kept(place.dir)) ADD_FAILURE() << f;
        protected_files::clear_immutable(place.dir);
    }
}

// On a full disk a file, with one name or with a further hard link, keeps
// its whole old content when the new one does not fit, under every name,
// and stays the file it was; once there is room again it is rewritten, every
// name seeing the new content. On each small disk the test can make: a tmpfs
// and an ext4 image, which reserve the room first, and an ext2 image, which
// cannot and relies on the order of the writes.
TEST(FileToolsFullDisk, FilesKeepTheirContent) {
    ralo_runtime::testing::TestFileSystems systems;
    int tried = 0;
    for (const auto& place : systems.places()) {
        if (place.dir.empty() || !place.own_disk) {
            if (place.dir.empty()) std::cout << "[ SKIPPED ] on " << place.name << ": " << place.why << "\n";
            continue;
        }
        ++tried;
        SCOPED_TRACE("on " + place.name);
        const stdfs::path d = place.dir;
        ralo_agent::tools::write::WriteTool write{d};
        ralo_agent::tools::edit::EditTool edit{d};
        const std::string original = numbered_lines(5000, true);
        const char* names[] = {"w.txt", "e.txt", "w1.txt", "e1.txt"};
        std::map<std::string, ino_t> inodes;
        for (const std::string name : names) {
            put(d / name, original);
            if (name.find('1') == std::string::npos) {
                ASSERT_EQ(::link((d / name).c_str(), (d / ("other-" + name)).c_str()), 0);
            }
            struct stat st {};
            ::stat((d / name).c_str(), &st);
            inodes[name] = st.st_ino;
        }
        // The filler stays open until the room is given back: a removed
        // file's blocks are freed only when the last reference to it goes,
        // which need not be the removal (a process that got the descriptor
        // in a fork and has not yet executed, a sync waiting on its
        // writeback), so that a write right after the removal may still
        // find the disk full. Cutting it through its own descriptor frees
        // them before the call returns.
        const int filler = ::open((d / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(filler, 0);
        {
            const std::string block(4096, 'f');
            for (int i = 0; i < 1 << 16 && ::write(filler, block.data(), block.size()) > 0; ++i) {
            }
        }
        const std::string more(128 * 1024, 'z');
        // A disk that cannot reserve room fills up once the file was made
        // longer, and the file is put back.
        const auto no_room = [](const std::string& error, const std::string& want) {
            return error == want || error == want + ". The file keeps its old content";
        };
        for (const char* w : {"w.txt", "w1.txt"}) {
            const std::string error = run_tool(write, {{"path", w}, {"content", original + more}}).error;
            EXPECT_PRED2(no_room, error, std::string("Could not write file: ") + w + ". No space left on device (os error 28)");
        }
        for (const char* e : {"e.txt", "e1.txt"}) {
            const std::string error =
                run_tool(edit, {{"path", e}, {"edits", {{{"oldText", "line6\n"}, {"newText", more}}}}}).error;
            EXPECT_PRED2(no_room, error, std::string("Could not edit file: ") + e + ". No space left on device (os error 28)");
        }
        for (const char* name : {"w.txt", "other-w.txt", "e.txt", "other-e.txt", "w1.txt", "e1.txt"})
            EXPECT_EQ(slurp(d / name), original) << name;

        ASSERT_EQ(::ftruncate(filler, 0), 0);
        ::close(filler);
        stdfs::remove(d / "filler");
        for (const char* w : {"w.txt", "w1.txt"})
            ASSERT_TRUE(run_tool(write, {{"path", w}, {"content", original + more}}).result) << w;
        for (const char* e : {"e.txt", "e1.txt"})
            ASSERT_TRUE(run_tool(edit, {{"path", e}, {"edits", {{{"oldText", "line6\n"}, {"newText", more}}}}}).result)
                << e;
        const std::string edited = numbered_lines(5, true) + more + original.substr(numbered_lines(6, true).size());
        EXPECT_EQ(slurp(d / "other-w.txt"), original + more);
        EXPECT_EQ(slurp(d / "w1.txt"), original + more);
        EXPECT_EQ(slurp(d / "other-e.txt"), edited);
        EXPECT_EQ(slurp(d / "e1.txt"), edited);
        // Shrinking in place cuts the file to its new length.
        ASSERT_TRUE(run_tool(write, {{"path", "w.txt"}, {"content", "short"}}).result);
        EXPECT_EQ(slurp(d / "other-w.txt"), "short");
        // A file with a second name stays the file it was; one of one
        // name is replaced by a new file once there is room for it.
        for (const auto& [name, ino] : inodes) {
            struct stat st {};
            ::stat((d / name).c_str(), &st);
            if (name.find('1') == std::string::npos) EXPECT_EQ(st.st_ino, ino) << name << " was replaced";
            else EXPECT_NE(st.st_ino, ino) << name << " was changed in place";
        }
    }
    if (tried == 0) GTEST_SKIP() << "no small disk can be made here";
}

// An edit reads a bounded file: one larger on disk is refused before it is
// read, and one that yields more than its size said (a file still being
// written; a /proc file, whose size reads as 0) is cut off at the bound.
// Files at the bound are edited.
TEST_F(FileTools, EditReadsABoundedFile) {
    sparse(cwd / "huge.txt", std::uint64_t{2} << 30, "needle", 100);
    EXPECT_EQ(run_tool(edit, {{"path", "huge.txt"}, {"edits", {{{"oldText", "needle"}, {"newText", "pin"}}}}}).error,
              "Could not edit file: huge.txt. The file is 2048.0MB, more than the 64.0MB a file may have to be "
              "edited. Use bash for files this large");
    EXPECT_EQ(stdfs::file_size(cwd / "huge.txt"), std::uint64_t{2} << 30);

    ralo_agent::tools::edit::EditTool small{cwd, {.file_bytes = 64}};
    const auto proc = run_tool(small, {{"path", "/proc/self/maps"}, {"edits", {{{"oldText", "x"}, {"newText", "y"}}}}});
    EXPECT_EQ(proc.error, "Could not edit file: /proc/self/maps. The file is 65B, more than the 64B a file may have "
                          "to be edited. Use bash for files this large");

    put(cwd / "at-bound.txt", std::string(60, 'a') + "end\n");
    ASSERT_TRUE(
        run_tool(small, {{"path", "at-bound.txt"}, {"edits", {{{"oldText", "end"}, {"newText", "END"}}}}}).result);
    EXPECT_EQ(slurp(cwd / "at-bound.txt"), std::string(60, 'a') + "END\n");
}

// An abort while the edit's read of the file is held (the test holds it
// through a fanotify permission event, which stops the read in the kernel
// until it is answered, and lets it go only once the call has ended) ends
// the call at once with "Operation aborted", the file untouched. A call
// that waits for its read never ends, and the test's time limit fails it.
TEST_F(FileTools, EditAbortWhileTheReadIsHeld) {
    put(cwd / "held.txt", "alpha\n");
    ralo_runtime::testing::HeldReads reads(cwd / "held.txt", std::nullopt);
    if (!reads.unavailable().empty()) GTEST_SKIP() << reads.unavailable();

    ralo_runtime::CancellationToken token;
    std::string error;
    std::thread call([&] {
        error = run_tool(edit, {{"path", "held.txt"}, {"edits", {{{"oldText", "alpha"}, {"newText", "beta"}}}}}, token)
                    .error;
    });
    const bool held = reads.wait_held(std::chrono::seconds(30));
    token.cancel();
    if (!held) reads.release();  // nothing holds the call: it must end
    call.join();
    reads.release();
    ASSERT_TRUE(held) << "the edit never read the file";
    EXPECT_EQ(error, "Operation aborted");
    EXPECT_EQ(slurp(cwd / "held.txt"), "alpha\n");
}

TEST_F(FileTools, EditMatchingTable) {
    struct Case {
        std::string before;
        Json edits;
        std::string after;    // empty with `error`: unchanged
        std::string error;
    } cases[] = {
        {"one two three", Json::array({{{"oldText", "two"}, {"newText", "2"}}}), "one 2 three", ""},
        {"aaa", Json::array({{{"oldText", "aa"}, {"newText", "b"}}}), "ba", ""},
        {"x y x", Json::array({{{"oldText", "x"}, {"newText", "x"}}}), "",
         "edits[0].oldText matches multiple locations in the file. Add surrounding context to make it unique.\n"
         "Searched for:\nx"},
        {"abc", Json::array({{{"oldText", "zz"}, {"newText", "y"}}}), "",
         "edits[0].oldText not found in file. Make sure it matches the file content exactly, including "
         "whitespace.\nSearched for:\nzz"},
        {"abc", Json::array({{{"oldText", ""}, {"newText", "y"}}}), "", "edits[0].oldText must not be empty"},
        {"abcdef", Json::array({{{"oldText", "ef"}, {"newText", "2"}}, {{"oldText", "ab"}, {"newText", "1"}}}),
         "1cd2", ""},
        {"abcdef", Json::array({{{"oldText", "abc"}, {"newText", "1"}}, {{"oldText", "def"}, {"newText", "2"}}}), "12",
         ""},
        {"abcdef", Json::array({{{"oldText", "abcd"}, {"newText", "1"}}, {{"oldText", "bc"}, {"newText", "2"}}}), "",
         "edits[1] overlaps another edit. Merge overlapping changes into a single edit."},
        {"abcdef", Json::array({{{"oldText", "abc"}, {"newText", "1"}}, {{"oldText", "cde"}, {"newText", "2"}}}), "",
         "edits[1] overlaps another edit. Merge overlapping changes into a single edit."},
        // No fuzzy fallback: white space, case and line endings must match.
        {"a  b", Json::array({{{"oldText", "a b"}, {"newText", "c"}}}), "",
         "edits[0].oldText not found in file. Make sure it matches the file content exactly, including "
         "whitespace.\nSearched for:\na b"},
        {"x\r\ny\r\n", Json::array({{{"oldText", "x\r\ny"}, {"newText", "z"}}}), "",
         "edits[0].oldText not found in file. Make sure it matches the file content exactly, including "
         "whitespace.\nSearched for:\nx\r\ny"},
        {"a", Json::array(), "", "Edit tool input is invalid. edits must contain at least one replacement."},
    };
    for (const auto& c : cases) {
        put(cwd / "f.txt", c.before);
        const auto o = run_tool(edit, {{"path", "f.txt"}, {"edits", c.edits}});
        EXPECT_EQ(o.error, c.error) << c.before;
        EXPECT_EQ(slurp(cwd / "f.txt"), c.error.empty() ? c.after : c.before) << c.before;
    }
}

// Only the matched text changes: the endings of every other line and the
// byte order mark stay byte for byte, and a newText takes the file's
// dominant ending (a tie, or no line feed at all, is LF) whichever ending it
// was written with, never doubling a carriage return. Files: LF, CRLF,
// mixed either way, a tie, and a byte order mark; newTexts ending lines
// with LF, CRLF, a lone CR, or not at all.
TEST_F(FileTools, EditLineEndingsAndByteOrderMark) {
    const std::string bom = "\xEF\xBB\xBF";
    struct Case {
        std::string before;
        std::string old_text, new_text;
        std::string after;
    } cases[] = {
        // LF
        {"a\nb\nc\n", "b", "x\ny", "a\nx\ny\nc\n"},
        {"a\nb\nc\n", "b", "x\r\ny", "a\nx\ny\nc\n"},
        {"a\nb\nc\n", "b", "x\ry", "a\nx\ry\nc\n"},
        {"a\nb\nc\n", "b", "x", "a\nx\nc\n"},
        // CRLF: an oldText written with LF matches across CR LF.
        {"a\r\nb\r\nc\r\n", "a\nb", "x\ny", "x\r\ny\r\nc\r\n"},
        {"a\r\nb\r\nc\r\n", "b", "x\r\ny\r\n", "a\r\nx\r\ny\r\n\r\nc\r\n"},
        {"a\r\nb\r\nc\r\n", "b", "x\ry", "a\r\nx\ry\r\nc\r\n"},
        {"a\r\nb\r\nc\r\n", "b", "x", "a\r\nx\r\nc\r\n"},
        // LF with one stray CRLF line: the stray line keeps its ending.
        {"a\nb\r\nc\nd\n", "c", "x\ny", "a\nb\r\nx\ny\nd\n"},
        {"a\nb\r\nc\nd\n", "c", "x\r\ny", "a\nb\r\nx\ny\nd\n"},
        {"a\nb\r\nc\nd\n", "c", "x", "a\nb\r\nx\nd\n"},
        // ... unless the replaced text holds it.
        {"a\nb\r\nc\nd\n", "b\nc", "y\nz", "a\ny\nz\nd\n"},
        // CRLF with one stray LF line.
        {"a\r\nb\r\nc\nd\r\n", "d", "x\ny", "a\r\nb\r\nc\nx\r\ny\r\n"},
        {"a\r\nb\r\nc\nd\r\n", "d", "x\r\ny", "a\r\nb\r\nc\nx\r\ny\r\n"},
        {"a\r\nb\r\nc\n", "c", "x\r\ny", "a\r\nb\r\nx\r\ny\n"},
        {"a\r\nb\r\nc\r\nd\n", "d", "D", "a\r\nb\r\nc\r\nD\n"},
        // A tie keeps both endings; new lines take LF.
        {"a\r\nb\n", "a", "A", "A\r\nb\n"},
        {"a\r\nb\n", "b", "x\r\ny", "a\r\nx\ny\n"},
        // A carriage return before a CR LF pair is no line ending of its own.
        {"a\r\r\nb\r\n", "b", "x\ny", "a\r\r\nx\r\ny\r\n"},
        // Byte order marks, with LF and CRLF.
        {bom + "hello\n", "hello", "bye", bom + "bye\n"},
        {bom + "a\nb\n", "b", "x\r\ny", bom + "a\nx\ny\n"},
        {bom + "a\r\nb\r\n", "a\nb", "x\r\ny", bom + "x\r\ny\r\n"},
        {bom + "a\r\nb\nc\r\n", "c", "x\ny", bom + "a\r\nb\nx\r\ny\r\n"},
        // No line feed anywhere: new lines take LF.
        {"one", "one", "x\r\ny", "x\ny"},
        // CR only: new lines take CR, however newText ends them.
        {"a\rb\rc\r", "b", "B1\nB2", "a\rB1\rB2\rc\r"},
        {"a\rb\rc\r", "b", "B1\r\nB2\r\n", "a\rB1\rB2\r\rc\r"},
        {"a\rb\rc\nd\r", "d", "x\ny", "a\rb\rc\nx\ry\r"},
        // A tie of CR and LF takes LF.
        {"a\rb\n", "b", "x\ny", "a\rx\ny\n"},
    };
    for (const auto& c : cases) {
        put(cwd / "e.txt", c.before);
        const auto o = run_tool(edit, {{"path", "e.txt"}, {"edits", {{{"oldText", c.old_text}, {"newText", c.new_text}}}}});
        ASSERT_TRUE(o.result) << o.error;
        EXPECT_EQ(slurp(cwd / "e.txt"), c.after) << ralo_runtime::json::to_compact(Json(c.before)) << " "
                                                 << ralo_runtime::json::to_compact(Json(c.new_text));
    }
    // Two edits in one call, around an untouched stray ending.
    put(cwd / "e.txt", "a\nb\r\nc\n");
    ASSERT_TRUE(run_tool(edit, {{"path", "e.txt"},
                                {"edits", {{{"oldText", "a"}, {"newText", "A\r\n"}}, {{"oldText", "c"}, {"newText", "C"}}}}})
                    .result);
    EXPECT_EQ(slurp(cwd / "e.txt"), "A\n\nb\r\nC\n");
    put(cwd / "e.txt", "a\r\nb\r\n");
    auto o = run_tool(edit, {{"path", "e.txt"}, {"edits", {{{"oldText", "b"}, {"newText", "c"}}}}});
    EXPECT_EQ(o.result->details["diff"], "--- a/e.txt\n+++ b/e.txt\n@@ -1,2 +1,2 @@\n a\n-b\n+c\n");
    EXPECT_EQ(o.result->details["patch"], o.result->details["diff"]);
    EXPECT_EQ(o.result->details["firstChangedLine"], 2);

    put(cwd / "bom.txt", "\xEF\xBB\xBFx");
    EXPECT_FALSE(run_tool(edit, {{"path", "bom.txt"}, {"edits", {{{"oldText", "\xEF\xBB\xBFx"}, {"newText", "y"}}}}})
                     .error.empty());
}

TEST_F(FileTools, EditResultsAndArgumentForms) {
    put(cwd / "s.txt", "a\nb\nc\n");
    auto o = run_tool(edit, {{"path", "s.txt"}, {"edits", R"([{"oldText":"c\n","newText":""}])"}});
    ASSERT_TRUE(o.result) << o.error;
    EXPECT_EQ(o.text(), "Successfully replaced 1 block(s) in s.txt.");
    EXPECT_EQ(o.result->details["firstChangedLine"], 3);

    o = run_tool(edit, {{"path", "s.txt"}, {"oldText", "a"}, {"newText", "A"}});
    EXPECT_EQ(slurp(cwd / "s.txt"), "A\nb\n");
    o = run_tool(edit, {{"path", "s.txt"}, {"edits", {{{"oldText", "b"}, {"newText", "b"}}}}, {"oldText", "A"},
                        {"newText", "Z"}});
    EXPECT_EQ(slurp(cwd / "s.txt"), "A\nb\n");
    EXPECT_EQ(o.result->details["diff"], "");
    EXPECT_TRUE(o.result->details["firstChangedLine"].is_null());

    const std::string abs = (cwd / "t.txt").string();
    put(abs, "x\ny");
    o = run_tool(edit, {{"path", abs}, {"edits", {{{"oldText", "y"}, {"newText", "z"}}}}});
    EXPECT_EQ(o.result->details["diff"], "--- a/" + abs + "\n+++ b/" + abs +
                                             "\n@@ -1,2 +1,2 @@\n x\n-y\n\\ No newline at end of file\n+z\n"
                                             "\\ No newline at end of file\n");

    EXPECT_EQ(run_tool(edit, {{"path", "missing.txt"}, {"edits", {{{"oldText", "a"}, {"newText", "b"}}}}}).error,
              "Could not edit file: missing.txt. No such file or directory (os error 2)");
    EXPECT_FALSE(stdfs::exists(cwd / "missing.txt"));
    put(cwd / "bad.txt", "a\xFF");
    EXPECT_EQ(run_tool(edit, {{"path", "bad.txt"}, {"edits", {{{"oldText", "a"}, {"newText", "b"}}}}}).error,
              "Could not edit file: bad.txt. stream did not contain valid UTF-8");
}

TEST_F(FileTools, EditPrepareArguments) {
    const std::string deep = std::string(10000, '[') + std::string(10000, ']');
    const std::pair<Json, std::string> cases[] = {
        {{{"path", "p"}, {"edits", R"( [{"oldText":"a","newText":"b"}] )"}},
         R"({"path":"p","edits":[{"oldText":"a","newText":"b"}]})"},
        {{{"path", "p"}, {"edits", "not json"}, {"oldText", "a"}, {"newText", "b"}},
         R"({"path":"p","edits":[{"oldText":"a","newText":"b"}]})"},
        {{{"oldText", "a"}, {"newText", ""}, {"path", "p"}}, R"({"path":"p","edits":[{"oldText":"a","newText":""}]})"},
        {{{"path", "p"}, {"edits", {{{"oldText", "x"}, {"newText", "y"}}}}, {"oldText", "a"}, {"newText", "b"}},
         R"({"path":"p","edits":[{"oldText":"x","newText":"y"}]})"},
        {{{"path", "p"}, {"edits", "{}"}}, R"({"path":"p","edits":"{}"})"},
        {{{"path", "p"}, {"edits", deep}}, "{\"path\":\"p\",\"edits\":\"" + deep + "\"}"},
        {Json("text"), R"("text")"},
    };
    for (const auto& [args, want] : cases)
        EXPECT_EQ(ralo_runtime::json::to_compact(edit.prepare_arguments(args)), want) << args.dump().substr(0, 80);
}

// Many edits or writes of one file at once, from 1 to 50 calls, through one
// tool or five (as five sessions of the process hold five), under one
// spelling or every spelling of the file (its name, "./", "..//" through the
// folder above, a folder and "..", the absolute path, a symbolic link, a
// linked folder, a bind mount where the test may mount, another hard link
// where the file has one), the file having one name or several. The test
// holds the file's lock until every call is seen queued for it, so all of
// them wait together and each, once let in, finds the file as the one
// before it left it: every edit that answers success is in the file, and
// the file is the one it was.
TEST_F(FileTools, ParallelChangesOfOneFileAllLand) {
    namespace mq = ralo_agent::tools::mutation_queue;
    struct Mount {
        stdfs::path at;
        bool made = false;
        ~Mount() {
            if (made) ::umount2(at.c_str(), MNT_DETACH);
        }
    } bound;
    stdfs::create_directories(cwd / "sub");
    stdfs::create_directories(cwd / "other");
    stdfs::create_directory_symlink("sub", cwd / "linked");
    stdfs::create_directories(cwd / "bound");
    bound.at = cwd / "bound";
    bound.made = ::mount((cwd / "sub").c_str(), bound.at.c_str(), nullptr, MS_BIND, nullptr) == 0;
    if (!bound.made) std::cout << "[ SKIPPED SPELLING ] a bind mount: " << std::strerror(errno) << "\n";
    const stdfs::path file = cwd / "sub/x.txt";
    const std::string up = "..//" + cwd.filename().string() + "/sub/x.txt";
    std::vector<std::string> every = {"sub/x.txt",    "./sub/x.txt", up,           "other/../sub/x.txt",
                                      file.string(),  "sub/link.txt", "linked/x.txt"};
    if (bound.made) every.push_back("bound/x.txt");
    // Tools whose working folder is the file's own folder see the relative
    // spellings through "..".
    std::vector<std::unique_ptr<ralo_agent::tools::edit::EditTool>> edits;
    std::vector<std::unique_ptr<ralo_agent::tools::write::WriteTool>> writes;
    for (int t = 0; t < 5; ++t) {
        const stdfs::path at = t % 2 == 0 ? cwd : cwd / "other";
        edits.push_back(std::make_unique<ralo_agent::tools::edit::EditTool>(at));
        writes.push_back(std::make_unique<ralo_agent::tools::write::WriteTool>(at));
    }
    const auto spelled = [&](const std::string& s, int tool) {
        return tool % 2 == 0 || s.starts_with("/") ? s : "../" + s;
    };
    for (const bool editing : {true, false}) {
        for (const bool several_names : {false, true}) {
            for (const bool all_spellings : {false, true}) {
                for (const int tools : {1, 5}) {
                    for (const int calls : {1, 2, 16, 50}) {
                        const std::string row = fmt::format("{} {} calls, {} tool(s), {}, {}", calls,
                                                            editing ? "edit" : "write", tools,
                                                            all_spellings ? "every spelling" : "one spelling",
                                                            several_names ? "several names" : "one name");
                        for (const char* name : {"sub/x.txt", "sub/link.txt", "sub/hard.txt"}) ::unlink((cwd / name).c_str());
                        std::string start;
                        for (int i = 0; i < calls; ++i) start += "k" + std::to_string(i) + ";\n";
                        put(file, start);
                        stdfs::create_symlink("x.txt", cwd / "sub/link.txt");
                        std::vector<std::string> spellings = all_spellings ? every : std::vector<std::string>{"sub/x.txt"};
                        if (several_names) {
                            ASSERT_EQ(::link(file.c_str(), (cwd / "sub/hard.txt").c_str()), 0);
                            if (all_spellings) spellings.push_back("sub/hard.txt");
                        }
                        struct stat before {};
                        ::stat(file.c_str(), &before);
                        auto held = ralo_runtime::block_on(mq::lock_path(file));
                        std::vector<ralo_runtime::JoinHandle<ToolResult>> running;
                        for (int i = 0; i < calls; ++i) {
                            const int tool = i % tools;
                            const std::string path = spelled(spellings[static_cast<std::size_t>(i) % spellings.size()], tool);
                            const std::string k = "k" + std::to_string(i) + ";";
                            if (editing) {
                                Json args = {{"path", path},
                                             {"edits", {{{"oldText", k}, {"newText", "v" + std::to_string(i) + ";"}}}}};
                                running.push_back(ralo_runtime::spawn(edits[tool]->execute("id", std::move(args), {}, nullptr)));
                            } else {
                                Json args = {{"path", path}, {"content", "whole " + std::to_string(i) + "\n"}};
                                running.push_back(ralo_runtime::spawn(writes[tool]->execute("id", std::move(args), {}, nullptr)));
                            }
                        }
                        for (int spin = 0; spin < 30000 && mq::waiting(file) < static_cast<std::size_t>(calls); ++spin)
                            std::this_thread::sleep_for(std::chrono::milliseconds(1));
                        EXPECT_EQ(mq::waiting(file), static_cast<std::size_t>(calls)) << row << ": not all calls queued";
                        held.reset();
                        int answered = 0;
                        for (auto& r : running) {
                            try {
                                ralo_runtime::block_on(r.join());
                                ++answered;
                            } catch (const ralo_runtime::Error& e) {
                                ADD_FAILURE() << row << ": " << e.chain();
                            }
                        }
                        EXPECT_EQ(answered, calls) << row;
                        const std::string now = slurp(file);
                        if (editing) {
                            std::string want;
                            for (int i = 0; i < calls; ++i) want += "v" + std::to_string(i) + ";\n";
                            EXPECT_EQ(now, want) << row;
                        } else {
                            EXPECT_TRUE(now.starts_with("whole ") && now.ends_with("\n") &&
                                        now.find('\n') == now.size() - 1)
                                << row << ": " << now;
                        }
                        // A file with a second name is changed in place (one of
                        // one name is replaced by a new file, whose inode
                        // number may be one a file replaced before it freed).
                        struct stat after {};
                        ::stat(file.c_str(), &after);
                        if (several_names) {
                            EXPECT_EQ(after.st_ino, before.st_ino) << row << ": the file was replaced";
                        }
                    }
                }
            }
        }
    }
}

// A program holding the file open keeps working on the file the path names
// after an edit or a write: a reader reads the new content through its old
// descriptor, and a log appended line by line while the call runs has every
// line appended after the call answered, on each file system the test can
// make.
TEST(FileToolsHeldOpen, AProgramHoldingTheFileKeepsIt) {
    ralo_runtime::testing::TestFileSystems systems;
    for (const auto& place : systems.places()) {
        if (place.dir.empty()) {
            std::cout << "[ SKIPPED ] on " << place.name << ": " << place.why << "\n";
            continue;
        }
        ralo_agent::tools::write::WriteTool write{place.dir};
        ralo_agent::tools::edit::EditTool edit{place.dir};
        for (const bool editing : {true, false}) {
            const std::string row = place.name + (editing ? " (edit)" : " (write)");
            const stdfs::path p = place.dir / (editing ? "e.log" : "w.log");
            put(p, "head\n");
            const int reader = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
            const int log = ::open(p.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
            ASSERT_GE(reader, 0);
            ASSERT_GE(log, 0);
            std::atomic<int> lines{0};
            std::atomic<int> answered_at{-1};
            std::atomic<bool> stop{false};
            std::thread appender([&] {
                // Goes on until well after the call answered.
                for (int i = 0; i < 100000 && !stop; ++i) {
                    const std::string line = "line " + std::to_string(i) + "\n";
                    if (::write(log, line.data(), line.size()) != static_cast<ssize_t>(line.size())) break;
                    lines = i + 1;
                    const int at = answered_at;
                    if (at >= 0 && i >= at + 200) break;
                }
            });
            while (lines < 20) std::this_thread::yield();
            const Outcome o = editing ? run_tool(edit, {{"path", p.filename().string()},
                                                        {"edits", {{{"oldText", "head\n"}, {"newText", "HEAD\n"}}}}})
                                      : run_tool(write, {{"path", p.filename().string()}, {"content", "HEAD\n"}});
            answered_at = lines.load();
            appender.join();
            stop = true;
            ASSERT_TRUE(o.result) << row << ": " << o.error;
            // The line being appended as the call answered may have gone
            // out before the call's last step; every one after it came later.
            const int from = answered_at + 1;
            const int to = lines;
            const std::string now = slurp(p);
            EXPECT_TRUE(now.starts_with("HEAD\n")) << row;
            for (int i = from; i < to; ++i)
                if (now.find("line " + std::to_string(i) + "\n") == std::string::npos) {
                    ADD_FAILURE() << row << ": line " << i << " appended after the call is lost (" << from << " to "
                                  << to << ")";
                    break;
                }
            char first[5] = {};
            EXPECT_EQ(::pread(reader, first, 5, 0), 5) << row;
            EXPECT_EQ(std::string(first, 5), "HEAD\n") << row << ": the reader holds another file";
            ::close(reader);
            ::close(log);
        }
    }
}

// Two calls naming one file by different spellings (a folder and "..", "./",
// the absolute path, a symbolic link, a linked folder, a hard link) wait for
// each other. The test holds the lock under the first spelling, as a first
// call does while it reads and writes, and reads the file; the second call,
// by another spelling, then either waits for the lock or, were the
// spellings two locks, runs to its end: the test waits for one of the two.
// It then writes its own change of what it read and lets go. The second
// call's change must land on top of the first; two locks would have let
// the first call's write undo it.
TEST_F(FileTools, SpellingsOfOneFileShareOneLock) {
    namespace mq = ralo_agent::tools::mutation_queue;
    stdfs::create_directories(cwd / "sub");
    stdfs::create_directories(cwd / "sub2");
    stdfs::create_directory_symlink("sub", cwd / "linked");
    put(cwd / "sub/x.py", "");
    stdfs::create_symlink("x.py", cwd / "sub/link.py");
    ASSERT_EQ(::link((cwd / "sub/x.py").c_str(), (cwd / "sub/hard.py").c_str()), 0);
    const std::string abs = (cwd / "sub/x.py").string();
    const std::pair<std::string, std::string> spellings[] = {
        {"sub/x.py", "sub2/../sub/x.py"}, {"sub/x.py", "./sub/x.py"},  {"sub/x.py", abs},
        {"sub/x.py", "sub/link.py"},      {"sub/x.py", "linked/x.py"}, {"sub/link.py", "sub/hard.py"},
        {abs, "linked/../sub/./link.py"},
    };
    const std::string start = "first = 1\nsecond = 2\n";
    for (const bool editing : {true, false}) {
        for (const auto& [first, second] : spellings) {
            const std::string row = first + " then " + second + (editing ? " (edit)" : " (write)");
            put(cwd / "sub/x.py", start);
            auto guard = ralo_runtime::block_on(mq::lock_path(ralo_agent::tools::path::resolve(cwd, first)));
            const std::string seen = slurp(cwd / "sub/x.py");
            std::atomic<bool> done{false};
            Outcome outcome;
            std::thread call([&, second = second] {
                outcome = editing ? run_tool(edit, {{"path", second},
                                                    {"edits", {{{"oldText", "second = 2"}, {"newText", "second = 20"}}}}})
                                  : run_tool(write, {{"path", second}, {"content", "whole\n"}});
                done = true;
            });
            while (!done && mq::waiting(cwd / "sub/x.py") == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            EXPECT_FALSE(done) << row << ": the second call did not wait";
            std::string mine = seen;
            mine.replace(mine.find("first = 1"), 9, "first = 10");
            put(cwd / "sub/x.py", mine);
            guard.reset();
            call.join();
            EXPECT_TRUE(outcome.result) << row << ": " << outcome.error;
            EXPECT_EQ(slurp(cwd / "sub/x.py"), editing ? "first = 10\nsecond = 20\n" : "whole\n") << row;
        }
    }
}

}  // namespace file_tools_test
