// Glob matching in both separator modes, ignore files (nested, negated,
// directory-only, .ignore over .gitignore, a repository's exclude file), and
// the grep, find and ls tools against temporary trees.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "ralo_coding/search/glob.hpp"
#include "ralo_coding/search/line_search.hpp"
#include "ralo_coding/search/regex.hpp"
#include "ralo_coding/tools/find.hpp"
#include "ralo_coding/tools/grep.hpp"
#include "ralo_coding/tools/ls.hpp"
#include "ralo_coding/search/walk.hpp"
#include "ralo_agent/tools/read.hpp"
#include "ralo_runtime/tests/support/fifo.hpp"
#include "ralo_runtime/tests/support/other_user.hpp"
#include "ralo_runtime/fs.hpp"
#include "ralo_runtime/json/write.hpp"
#include "ralo_runtime/runtime.hpp"

namespace search_tools_test {

namespace stdfs = std::filesystem;
using ralo_agent::tool::AgentTool;
using ralo_agent::tool::Json;
using ralo_agent::tool::ToolResult;
using ralo_coding::glob::Glob;

struct SearchOutcome {
    std::optional<ToolResult> result;
    std::string error;

    std::string text() const {
        if (!result) return {};
        return result->content.front().get_if<ralo_ai::types::ContentBlock::Text>()->text;
    }
    std::string details() const { return result ? ralo_runtime::json::to_compact(result->details) : ""; }
};

SearchOutcome run_search(const AgentTool& tool, Json args, ralo_runtime::CancellationToken token = {}) {
    SearchOutcome o;
    try {
        o.result = ralo_runtime::block_on(tool.execute("id", std::move(args), token, nullptr));
    } catch (const ralo_runtime::Error& e) {
        o.error = e.chain();
    }
    return o;
}

void make_file(const stdfs::path& p, std::string_view bytes) {
    stdfs::create_directories(p.parent_path());
    std::ofstream f(p, std::ios::binary);
    f << bytes;
}

TEST(Glob, MatchTable) {
    struct Case {
        const char* glob;
        bool literal_sep;
        const char* path;
        bool want;
    } cases[] = {
        {"**/*.rs", true, "main.rs", true},        {"**/*.rs", true, "a/b/c.rs", true},
        {"src/*.rs", true, "src/main.rs", true},   {"src/*.rs", true, "src/a/b.rs", false},
        {"src/*.rs", true, "lib/src/x.rs", false}, {"src/**/*.rs", true, "src/main.rs", true},
        {"src/**/*.rs", true, "src/a/b.rs", true}, {"**/*.RS", true, "main.rs", false},
        {"src/*.txt", false, "src/deep/x.txt", true}, {"**/a?c", true, "x/abc", true},
        {"**/a?c", true, "a/c", false},            {"**/a?c", false, "a/c", true},
        {"**/[ab].txt", true, "b.txt", true},      {"**/[!ab].txt", true, "c.txt", true},
        {"**/[!ab].txt", true, "a.txt", false},    {"**/x[/]y", true, "x/y", false},
        {"**/a{,.rs}", true, "a.rs", true},        {"**/a{,.rs}", true, "a", false},
        {"**/*.{c,h}", true, "d/x.h", true},       {"**/\\*", true, "*", true},
        {"**/\\*", true, "a", false},              {"**/[a-c]x", true, "bx", true},
        {"**/\xC3\xA9?", true, "\xC3\xA9\xC3\xA9", true}, {"a/**", true, "a/b/c", true},
        {"**/*", true, "", true},                  {"**/*.rs", true, "", false},
        {"**", true, "a/b", true},                 {"x/**/y", true, "x/y", true},
    };
    for (const auto& c : cases) {
        const Glob g = Glob::compile(c.glob, {.literal_separator = c.literal_sep});
        EXPECT_EQ(g.matches(c.path), c.want) << c.glob << " on " << c.path;
    }
    const std::pair<const char*, const char*> errors[] = {
        {"**/[a", "error parsing glob '**/[a': unclosed character class; missing ']'"},
        {"{a,{b}}", "error parsing glob '{a,{b}}': nested alternate groups are not allowed"},
        {"{a", "error parsing glob '{a': unclosed alternate group; missing '}'"},
        {"a\\", "error parsing glob 'a\\': dangling '\\'"},
        {"[z-a]", "error parsing glob '[z-a]': invalid range; 'z' > 'a'"},
    };
    for (const auto& [g, want] : errors) {
        try {
            Glob::compile(g);
            ADD_FAILURE() << g;
        } catch (const ralo_runtime::Error& e) {
            EXPECT_EQ(std::string(e.what()), want);
        }
    }
}

TEST(LineSearch, ContextBlocksAndEncodings) {
    const auto re = ralo_coding::regex::Regex::compile("foo", {.multiline = true});
    ralo_coding::line_search::LineSearcher s(re, 1);
    std::vector<std::string> got;
    const auto sink = [&](std::uint64_t n, std::string_view line, bool m) {
        got.push_back(std::to_string(n) + (m ? ":" : "-") + std::string(line));
        return true;
    };
    s.search_bytes("a\nfoo\nb\nc\nd\nfoo\n", sink);
    EXPECT_EQ(got, (std::vector<std::string>{"1-a\n", "2:foo\n", "3-b\n", "5-d\n", "6:foo\n"}));

    // A match across a line end does not count.
    const auto across = ralo_coding::regex::Regex::compile("a\\sb", {.multiline = true});
    ralo_coding::line_search::LineSearcher s2(across, 0);
    got.clear();
    s2.search_bytes("xa\nb\na b\n", sink);
    EXPECT_EQ(got, (std::vector<std::string>{"3:a b\n"}));

    EXPECT_EQ(ralo_coding::line_search::utf16_to_utf8(std::string("h\0i\0\x3D\xD8\x00\xDE", 8), false),
              "hi\xF0\x9F\x98\x80");
}

TEST(LineSearch, LongFilesAcrossBlocks) {
    // Blocks of the reader end inside lines; context and numbering carry
    // across them.
    ralo_runtime::TempDir dir = ralo_runtime::TempDir::create("ralo-line-search-");
    std::string text;
    for (int i = 1; i <= 60000; ++i) text += (i % 9973 == 0 ? "needle " : "hay ") + std::to_string(i) + "\n";
    make_file(dir.path() / "big.txt", text);
    const auto re = ralo_coding::regex::Regex::compile("needle", {.multiline = true});
    ralo_coding::line_search::LineSearcher s(re, 1);
    std::vector<std::string> got;
    const int fd = ::open((dir.path() / "big.txt").c_str(), O_RDONLY);
    s.search_fd(fd, [&](std::uint64_t n, std::string_view line, bool m) {
        got.push_back(std::to_string(n) + (m ? ":" : "-") + std::string(line));
        return true;
    });
    ::close(fd);
    ASSERT_EQ(got.size(), 18u);
    EXPECT_EQ(got[0], "9972-hay 9972\n");
    EXPECT_EQ(got[1], "9973:needle 9973\n");
    EXPECT_EQ(got[17], "59839-hay 59839\n");
}

// A line longer than the searcher's bound (a huge one-line file) is dropped
// as it is read (once a block ends inside it), never held whole: the lines around it keep their numbers,
// and it is neither matched nor shown as context. A cancelled search reads
// no further.
TEST(LineSearch, OverlongLinesAreDroppedAndCancellationStops) {
    ralo_runtime::TempDir dir = ralo_runtime::TempDir::create("ralo-line-search-");
    make_file(dir.path() / "long.txt", "foo 1\n" + std::string(300000, 'x') + " foo\nfoo 3\nbar\n");
    const auto re = ralo_coding::regex::Regex::compile("foo", {.multiline = true});
    ralo_coding::line_search::LineSearcher s(re, 1, 64);
    std::vector<std::string> got;
    const auto search = [&](const ralo_runtime::CancellationToken* token) {
        got.clear();
        const int fd = ::open((dir.path() / "long.txt").c_str(), O_RDONLY);
        EXPECT_TRUE(s.search_fd(fd, [&](std::uint64_t n, std::string_view line, bool m) {
            got.push_back(std::to_string(n) + (m ? ":" : "-") + std::string(line));
            return true;
        }, token, [&](std::uint64_t n, ralo_coding::line_search::LineSkip) { got.push_back(std::to_string(n) + " skipped"); }));
        ::close(fd);
    };
    search(nullptr);
    EXPECT_EQ(got, (std::vector<std::string>{"1:foo 1\n", "2 skipped", "3:foo 3\n", "4-bar\n"}));

    ralo_runtime::CancellationToken token;
    token.cancel();
    search(&token);
    EXPECT_TRUE(got.empty());
}

// The bound counts the bytes of a line without its line feed and is exact
// wherever the reader's blocks end: one byte more than the bound is never
// searched, also when the whole line fits in the first block. A last line
// without a line feed is bounded the same way.
TEST(LineSearch, LineBoundIsExact) {
    ralo_runtime::TempDir dir = ralo_runtime::TempDir::create("ralo-line-search-");
    const auto re = ralo_coding::regex::Regex::compile(".", {.multiline = true});
    const std::string at_bound(64, 'a'), over(65, 'b');
    static constexpr struct {
        const char* name;
        bool fed_last;       // the last line ends with a line feed
        bool last_over;      // the last line is one byte past the bound
    } kCases[] = {{"fed, last at the bound", true, false},
                  {"fed, last past it", true, true},
                  {"unfed, last at the bound", false, false},
                  {"unfed, last past it", false, true}};
    for (const auto& c : kCases) {
        const std::string last = c.last_over ? over : at_bound;
        make_file(dir.path() / "f.txt", at_bound + "\n" + over + "\n" + std::string(200, 'c') + "\nd\n" + last +
                                            (c.fed_last ? "\n" : ""));
        ralo_coding::line_search::LineSearcher s(re, 0, 64);
        std::vector<std::string> got;
        const int fd = ::open((dir.path() / "f.txt").c_str(), O_RDONLY);
        EXPECT_TRUE(s.search_fd(fd, [&](std::uint64_t n, std::string_view line, bool) {
            got.push_back(std::to_string(n) + ":" + std::string(line.substr(0, 1)) + std::to_string(line.size()));
            return true;
        }, nullptr, [&](std::uint64_t n, ralo_coding::line_search::LineSkip) { got.push_back(std::to_string(n) + " skipped"); }));
        ::close(fd);
        std::vector<std::string> want{"1:a65", "2 skipped", "3 skipped", "4:d2"};
        want.push_back(c.last_over ? "5 skipped" : "5:a" + std::to_string(c.fed_last ? 65 : 64));
        EXPECT_EQ(got, want) << c.name;
    }
}

// A temporary HOME (and no XDG_CONFIG_HOME) for one fixture, so the user's
// own global excludes file takes no part.
class SearchHome {
public:
    SearchHome() {
        for (const char* name : {"HOME", "XDG_CONFIG_HOME"}) {
            const char* v = std::getenv(name);
            saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
        }
        ::setenv("HOME", home_.path().c_str(), 1);
        ::unsetenv("XDG_CONFIG_HOME");
    }
    ~SearchHome() {
        for (const auto& [name, v] : saved_) {
            if (v) ::setenv(name.c_str(), v->c_str(), 1);
            else ::unsetenv(name.c_str());
        }
    }
    const stdfs::path& path() const { return home_.path(); }

private:
    ralo_runtime::TempDir home_ = ralo_runtime::TempDir::create("ralo-search-home-");
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

class SearchTree : public ::testing::Test {
protected:
    SearchHome home;
    ralo_runtime::TempDir dir = ralo_runtime::TempDir::create("ralo-search-");
    stdfs::path w = dir.path();
    ralo_coding::tools::grep::GrepTool grep{dir.path()};
    ralo_coding::tools::find::FindTool find{dir.path()};
    ralo_coding::tools::ls::LsTool ls{dir.path()};
};

TEST_F(SearchTree, IgnoreFilesNestedNegatedAndDirectoryOnly) {
    make_file(w / ".gitignore", "*.log\nbuild/\n/top.txt\n!keep.log\n");
    make_file(w / "a.log", "x");
    make_file(w / "keep.log", "x");
    make_file(w / "top.txt", "x");
    make_file(w / "sub/top.txt", "x");
    make_file(w / "build/out.txt", "x");
    make_file(w / "sub/build", "x");  // a file named like the ignored directory
    make_file(w / "sub/.gitignore", "*.txt\n!wanted.txt\n");
    make_file(w / "sub/wanted.txt", "x");
    make_file(w / "deep/.ignore", "!*.log\n");
    make_file(w / "deep/x.log", "x");
    make_file(w / ".env", "x");
    make_file(w / ".github/w.yml", "x");
    make_file(w / "repo/.git/info/exclude", "secret.txt\n");
    make_file(w / "repo/secret.txt", "x");
    make_file(w / "repo/plain.txt", "x");
    stdfs::create_symlink(w / "keep.log", w / "link.log");
    stdfs::create_directory_symlink(w / "sub", w / "linkdir");

    // The user's global excludes file, found through the git configuration.
    make_file(home.path() / ".gitconfig", "[core]\n\texcludesFile = ~/global-ignore\n");
    make_file(home.path() / "global-ignore", "*.secret\n");
    make_file(w / "sub/key.secret", "x");

    std::vector<std::string> seen;
    ralo_coding::walk::walk_sequential(w.string(), {}, [&](const std::string& p) {
        seen.push_back(p.substr(w.string().size() + 1));
        return true;
    });
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::string>{"deep/x.log", "keep.log", "repo/plain.txt", "sub/build",
                                              "sub/wanted.txt"}));

    std::vector<std::string> parallel;
    std::mutex mu;
    ralo_coding::walk::walk_parallel(w.string(), 4, {}, [&](const std::string& p) {
        std::lock_guard l(mu);
        parallel.push_back(p.substr(w.string().size() + 1));
        return true;
    });
    std::sort(parallel.begin(), parallel.end());
    EXPECT_EQ(parallel, seen);
}

// Repositories inside a repository: a nested one (a ".git" folder), a
// submodule and a linked worktree (a ".git" file naming the repository
// folder). Inside each, only its own ".gitignore" files and exclude file
// count, with every ".ignore" file around it and the global excludes; the
// outer repository's git rules stop at its top. The files listed are the
// same from every root, for find and for grep. (Checked against git status
// and rg --files on the same tree; rg leaves out the exclude file of a
// submodule, git applies it.)
TEST_F(SearchTree, NestedRepositoriesApplyOnlyTheirOwnGitRules) {
    make_file(home.path() / ".gitconfig", "[core]\n\texcludesFile = ~/global-ignore\n");
    make_file(home.path() / "global-ignore", "*.glob\n");
    make_file(w / ".gitignore", "*.parentign\nvendor/sub/pin.txt\n/vendor/sm/pin2.txt\n");
    make_file(w / ".ignore", "*.outerdot\n");
    make_file(w / ".git/info/exclude", "*.outerex\n");
    make_file(w / "vendor/sub/.git/info/exclude", "*.subex\n");
    make_file(w / "vendor/sub/.gitignore", "*.subign\n");
    make_file(w / "vendor/sub/.ignore", "*.subdot\n");
    make_file(w / "vendor/sm/.git", "gitdir: ../../.git/modules/sm\n");
    make_file(w / ".git/modules/sm/info/exclude", "*.smex\n");
    make_file(w / "vendor/sm/.gitignore", "*.smign\n");
    // A worktree of the outer repository shares its exclude file.
    make_file(w / "vendor/wt/.git", "gitdir: " + (w / ".git/worktrees/wt").string() + "\r\n");
    make_file(w / ".git/worktrees/wt/commondir", "../..\n");

    const std::vector<std::string> kinds{"parentign", "outerdot", "outerex", "subign", "subdot",
                                         "subex",     "smign",    "smex",    "glob",   "txt"};
    // Per folder, the kinds its files are listed with.
    const std::vector<std::pair<std::string, std::vector<std::string>>> folders{
        {"", {"subign", "subdot", "subex", "smign", "smex", "txt"}},
        {"vendor/", {"subign", "subdot", "subex", "smign", "smex", "txt"}},
        {"vendor/sub/", {"parentign", "outerex", "smign", "smex", "txt"}},
        {"vendor/sub/deep/", {"parentign", "outerex", "smign", "smex", "txt"}},
        {"vendor/sm/", {"parentign", "outerex", "subign", "subdot", "subex", "txt"}},
        {"vendor/wt/", {"parentign", "subign", "subdot", "subex", "smign", "smex", "txt"}},
    };
    std::vector<std::string> listed;
    for (const auto& [folder, kept] : folders) {
        for (const auto& k : kinds) {
            make_file(w / (folder + "f." + k), "hit\n");
            if (std::find(kept.begin(), kept.end(), k) != kept.end()) listed.push_back(folder + "f." + k);
        }
    }
    make_file(w / "vendor/sub/pin.txt", "hit\n");
    make_file(w / "vendor/sm/pin2.txt", "hit\n");
    listed.push_back("vendor/sub/pin.txt");
    listed.push_back("vendor/sm/pin2.txt");
    std::sort(listed.begin(), listed.end());

    for (const std::string root : {"", "vendor/", "vendor/sub/", "vendor/sub/deep/", "vendor/sm/", "vendor/wt/"}) {
        std::vector<std::string> want;  // relative to the root
        for (const auto& p : listed)
            if (p.starts_with(root)) want.push_back(p.substr(root.size()));
        const std::string path = root.empty() ? "." : root.substr(0, root.size() - 1);

        const auto found = run_search(find, {{"pattern", "*"}, {"path", path}, {"limit", 1000}});
        std::vector<std::string> got;
        std::istringstream lines(found.text());
        for (std::string line; std::getline(lines, line);) got.push_back(line);
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, want) << "find from " << path << ": " << found.error;

        const auto grepped = run_search(grep, {{"pattern", "hit"}, {"path", path}, {"limit", 1000}});
        got.clear();
        std::istringstream glines(grepped.text());
        for (std::string line; std::getline(glines, line);) {
            const auto at = line.find(":1:hit");
            got.push_back(at == std::string::npos ? line : line.substr(root.size(), at - root.size()));
        }
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, want) << "grep from " << path << ": " << grepped.error;
    }
}

// A FIFO, a device or a socket named as the path is refused by every tool,
// with the reason, and at once: the FIFO is never waited on.
TEST_F(SearchTree, SpecialFilesAreRefusedByEveryTool) {
    ralo_runtime::testing::ScopedFifo fifo(w / "pipe");
    const int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string sock_path = (w / "sock").string();
    ASSERT_LT(sock_path.size(), sizeof(addr.sun_path));
    std::memcpy(addr.sun_path, sock_path.c_str(), sock_path.size() + 1);
    ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)), 0);
    const ralo_agent::tools::read::ReadTool read{w};

    struct Case {
        std::string path;
        std::string kind;
    } cases[] = {
        {"pipe", "a FIFO"},
        {"/dev/zero", "a character device"},
        {"sock", "a socket"},
        {"/dev/null", "a character device"},
    };
    for (const auto& c : cases) {
        const std::string resolved = c.path.front() == '/' ? c.path : (w / c.path).string();
        const auto r = run_search(read, {{"path", c.path}});
        EXPECT_FALSE(r.result) << c.path;
        EXPECT_TRUE(r.error.starts_with("Could not read file: " + c.path + ". ")) << r.error;
        const std::string refusal = "Cannot search " + resolved + ": it is " + c.kind + ", not a regular file or folder";
        const auto g = run_search(grep, {{"pattern", "x"}, {"path", c.path}});
        EXPECT_FALSE(g.result) << c.path << ": " << g.text();
        EXPECT_EQ(g.error, refusal);
        const auto f = run_search(find, {{"pattern", "*"}, {"path", c.path}});
        EXPECT_FALSE(f.result) << c.path << ": " << f.text();
        EXPECT_EQ(f.error, refusal);
        EXPECT_EQ(run_search(ls, {{"path", c.path}}).error, "Not a directory: " + resolved);
    }
    ::close(sock);
    EXPECT_FALSE(fifo.released());
}

TEST_F(SearchTree, GrepTable) {
    make_file(w / "a.txt", "foo\nbar\nfoo\n");
    make_file(w / "a/b.txt", "foo here\n");
    make_file(w / "sub/x.txt", "foo sub\n");
    make_file(w / "f", "a\nfoo\nb\nc\nd\nfoo\n");
    make_file(w / "crlf.md", "foo\r\n");
    make_file(w / ".env", "foo hidden\n");
    make_file(w / "long.md", std::string(600, 'q') + "\n" + std::string(500, 'r') + "\n");
    make_file(w / "bin.dat", std::string("foo\0ok\n", 7) + "\xFF foo\nfoo again\n");
    make_file(w / "utf16.md", std::string("\xFF\xFE" "f\0o\0o\0\n\0", 10));
    struct Case {
        Json args;
        std::string text;
    } cases[] = {
        {{{"pattern", "foo"}, {"path", "a.txt"}}, "a.txt:1:foo\na.txt:3:foo"},
        {{{"pattern", "foo"}, {"glob", "*.txt"}, {"limit", 3}},
         "a/b.txt:1:foo here\na.txt:1:foo\na.txt:3:foo\n\n[Match limit of 3 reached. Narrow the pattern or raise limit.]"},
        {{{"pattern", "foo"}, {"path", "sub"}}, "sub/x.txt:1:foo sub"},
        {{{"pattern", "foo"}, {"path", "f"}, {"context", 1}}, "f-1-a\nf:2:foo\nf-3-b\nf-5-d\nf:6:foo"},
        {{{"pattern", "foo"}, {"path", "crlf.md"}}, "crlf.md:1:foo\r"},
        {{{"pattern", "foo"}, {"path", ".env"}}, ".env:1:foo hidden"},
        {{{"pattern", "FOO"}, {"path", "a.txt"}, {"ignoreCase", true}, {"limit", 1}},
         "a.txt:1:foo\n\n[Match limit of 1 reached. Narrow the pattern or raise limit.]"},
        {{{"pattern", "a.c"}, {"literal", true}, {"path", "a.txt"}}, "No matches found"},
        {{{"pattern", "("}, {"literal", true}, {"path", "a.txt"}}, "No matches found"},
        {{{"pattern", "foo"}, {"limit", 0}}, "No matches found"},
        // A matching line that is not valid UTF-8 is named in a notice, and
        // the lines after it are still searched.
        {{{"pattern", "foo"}, {"path", "bin.dat"}},
         std::string("bin.dat:1:foo\0ok", 16) +
             "\nbin.dat:3:foo again\n\n[bin.dat line 2 matches but is not valid UTF-8, so it is not shown]"},
        {{{"pattern", "again"}, {"path", "bin.dat"}, {"context", 1}}, "bin.dat:3:foo again"},
        {{{"pattern", "foo"}, {"path", "utf16.md"}}, "utf16.md:1:foo"},
        {{{"pattern", "^r+$"}, {"path", "long.md"}}, "long.md:2:" + std::string(500, 'r')},
        {{{"pattern", "zzz"}}, "No matches found"},
    };
    for (auto& c : cases) {
        const auto o = run_search(grep, c.args);
        EXPECT_EQ(o.text(), c.text) << c.args.dump();
    }
    auto o = run_search(grep, {{"pattern", "q"}, {"path", "long.md"}});
    EXPECT_EQ(o.text(), "long.md:1:" + std::string(500, 'q') + "\xE2\x80\xA6");
    EXPECT_EQ(o.details(), R"({"matchLimitReached":null,"linesTruncated":true,"truncation":null})");

    EXPECT_EQ(run_search(grep, {{"pattern", "("}}).error.substr(0, 17), "Invalid pattern: ");
    EXPECT_EQ(run_search(grep, {{"pattern", "("}, {"path", "nope"}}).error, "Path not found: " + (w / "nope").string());
    EXPECT_EQ(run_search(grep, {{"pattern", "x"}, {"glob", "[a"}}).error,
              "Invalid glob: error parsing glob '**/[a': unclosed character class; missing ']'");
}

// A line longer than the searcher takes is named in a notice, whether or not
// anything else matched; the lines after it are searched.
TEST_F(SearchTree, GrepNamesLinesTooLongToSearch) {
    // Longer than the cap by more than one read can bring in, so it is
    // dropped for sure.
    const std::string huge = "needle" + std::string(2 * ralo_coding::line_search::kMaxLineBytes + 1, 'x') + "\n";
    make_file(w / "big.txt", "a\n" + huge + "short needle\n");
    const std::string skipped = "\n\n[big.txt line 2 is longer than 16.0MB and was not searched]";
    struct Case {
        const char* pattern;
        int limit;
        std::string_view text;
    };
    static constexpr Case kCases[] = {
        {"needle", 100, "big.txt:3:short needle{}"},
        {"zzz", 100, "No matches found{}"},
        // Skipped before the limit was reached: named too.
        {"short", 1, "big.txt:3:short needle{}\n\n[Match limit of 1 reached. Narrow the pattern or raise limit.]"},
        // Past the limit nothing more is looked at, so nothing is named.
        {"a", 1, "big.txt:1:a\n\n[Match limit of 1 reached. Narrow the pattern or raise limit.]"},
    };
    for (const auto& c : kCases) {
        std::string want(c.text);
        if (const auto at = want.find("{}"); at != std::string::npos) want.replace(at, 2, skipped);
        EXPECT_EQ(run_search(grep, {{"pattern", c.pattern}, {"path", "big.txt"}, {"limit", c.limit}}).text(), want)
            << c.pattern;
    }
}

// The tool's bound at its real size: a line of 16 MiB is searched and shown,
// one of 16 MiB and a byte, or of 17 MiB, is named in the notice instead;
// the line after it is still found with its number.
TEST_F(SearchTree, GrepLineBoundIsSixteenMiBExactly) {
    constexpr std::size_t kBound = ralo_coding::line_search::kMaxLineBytes;
    static constexpr struct {
        std::size_t size;
        bool fed;  // another line follows
        bool searched;
    } kCases[] = {{kBound, true, true},         {kBound + 1, true, false}, {kBound + (1 << 20), true, false},
                  {kBound, false, true},        {kBound + 1, false, false}};
    std::string content;
    for (const auto& c : kCases) {
        content.assign(c.size, 'x');
        if (c.fed) content += "\nx after\n";
        make_file(w / "f.txt", content);
        std::string want;
        if (c.searched) want = "f.txt:1:" + std::string(500, 'x') + "\xE2\x80\xA6";
        if (c.fed) want += (want.empty() ? "" : "\n") + std::string("f.txt:2:x after");
        if (want.empty()) want = "No matches found";
        if (!c.searched) want += "\n\n[f.txt line 1 is longer than 16.0MB and was not searched]";
        EXPECT_EQ(run_search(grep, {{"pattern", "x"}, {"path", "f.txt"}}).text(), want)
            << c.size << (c.fed ? " fed" : " unfed");
    }
}

// A line on which matching runs into the pattern engine's limits is named
// in a notice, as an overlong one is, and the lines after it are searched.
TEST_F(SearchTree, GrepNamesLinesThePatternEngineGaveUpOn) {
    // Each x may go to either group: tried every way before the "!" fails.
    const std::string hard = std::string(40, 'x') + "!yz";
    make_file(w / "hard.txt", "xxy\n" + hard + "\nxxy\n");
    const std::string gave_up =
        "\n\n[hard.txt line 2 could not be searched: matching it ran into the limits of the pattern engine]";
    EXPECT_EQ(run_search(grep, {{"pattern", "(x+x+)+y"}, {"path", "hard.txt"}}).text(),
              "hard.txt:1:xxy\nhard.txt:3:xxy" + gave_up);
    // Shown as context, the line is still named.
    EXPECT_EQ(run_search(grep, {{"pattern", "(x+x+)+y"}, {"path", "hard.txt"}, {"context", 1}}).text(),
              "hard.txt:1:xxy\nhard.txt-2-" + hard + "\nhard.txt:3:xxy" + gave_up);
    EXPECT_EQ(run_search(grep, {{"pattern", "(x+x+)+z"}, {"path", "hard.txt"}}).text(), "No matches found" + gave_up);
}

// UTF-16 text with "needle" on its last line, larger in bytes than the
// searcher decodes.
std::string utf16_past_the_decode_bound() {
    std::string text("\xFF\xFE", 2);
    const std::string line("x\0\n\0", 4);
    while (text.size() <= 4 * ralo_coding::line_search::kMaxLineBytes) text += line;
    for (const char c : std::string_view("needle\n")) text += {c, '\0'};
    return text;
}

// Runs as another user (nobody) on this thread and changes back when it
// ends; only root can.
class AsNobody {
public:
    AsNobody() : changed_(::geteuid() == 0 && ::setegid(65534) == 0 && ::seteuid(65534) == 0) {}
    AsNobody(const AsNobody&) = delete;
    AsNobody& operator=(const AsNobody&) = delete;
    ~AsNobody() {
        if (changed_) {
            EXPECT_EQ(::seteuid(0), 0);
            EXPECT_EQ(::setegid(0), 0);
        }
    }
    bool changed() const { return changed_; }

private:
    bool changed_;
};

// Every way the search can give up on a file is named with its reason: the
// file is never taken for one without a match.
TEST_F(SearchTree, GrepNamesFilesItCouldNotSearchWhole) {
    make_file(w / "plain.txt", "needle\n");
    make_file(w / "utf16.txt", utf16_past_the_decode_bound());
    make_file(w / "closed/secret.txt", "needle\n");
    ::chmod((w / "closed").c_str(), 0700);
    ::chmod(w.c_str(), 0755);
    ASSERT_EQ(::mkfifo((w / "fifo").c_str(), 0600), 0);
    stdfs::create_directory(w / "dir");
    const auto matcher = ralo_coding::regex::Regex::compile("needle", {.multiline = true});
    struct Case {
        std::string file;
        std::string why;  // empty: searched whole
        bool as_nobody = false;
    } cases[] = {
        {(w / "plain.txt").string(), ""},
        {(w / "utf16.txt").string(), "it is UTF-16 text larger than 64.0MB, which is not searched"},
        {(w / "gone.txt").string(), "No such file or directory (os error 2)"},
        {(w / "fifo").string(), "not a regular file"},
        {(w / "dir").string(), "reading failed: Is a directory (os error 21)"},
        // A regular file whose every read fails.
        {"/proc/self/mem", "reading failed: Input/output error (os error 5)"},
        {(w / "closed/secret.txt").string(), "Permission denied (os error 13)", true},
    };
    for (const auto& c : cases) {
        std::optional<AsNobody> nobody;
        if (c.as_nobody) {
            nobody.emplace();
            if (!nobody->changed()) {
                std::cout << "[ SKIPPED ] " << c.file << ": acting as another user needs root\n";
                continue;
            }
        }
        const auto chunk =
            ralo_coding::tools::grep::search_grep_chunk(matcher, {c.file}, 0, 1, w, 0, 100, {});
        nobody.reset();
        std::string why;
        for (const auto& r : chunk.records)
            if (r.skipped == ralo_coding::tools::grep::Skipped::unread) why = r.text;
        EXPECT_EQ(why, c.why) << c.file;
        EXPECT_FALSE(chunk.aborted) << c.file;
    }

    // The whole tool: with nothing found the answer is not "No matches
    // found" but a failure naming the file; with matches elsewhere the file
    // is named after them.
    const std::string utf16_notice =
        "\n\n[utf16.txt could not be searched to its end: it is UTF-16 text larger than 64.0MB, which is not searched]";
    auto o = run_search(grep, {{"pattern", "needle"}, {"path", "utf16.txt"}});
    EXPECT_EQ(o.text(), "No matches found in what could be searched" + utf16_notice);
    EXPECT_TRUE(o.result && o.result->is_error);
    o = run_search(grep, {{"pattern", "needle"}, {"glob", "{plain,utf16}.txt"}});
    EXPECT_EQ(o.text(), "plain.txt:1:needle" + utf16_notice);
    EXPECT_FALSE(o.result && o.result->is_error);
}

// Every folder a search could not read is named with the reason, for the
// user running it (nobody here), and nothing found is then a failed call:
// never taken for an empty folder. A folder the walk was not meant to enter
// (ignored or hidden) is not named.
TEST_F(SearchTree, SearchesNameFoldersTheyCouldNotRead) {
    if (!ralo_runtime::testing::can_switch_user()) GTEST_SKIP() << "acting as another user needs root";
    constexpr uid_t kNobody = 65534;
    constexpr const char* kDenied = "Permission denied (os error 13)";
    static constexpr struct Case {
        const char* folder;
        mode_t mode;
        uid_t owner;
        const char* why;
        bool walked;               // the walk would enter it (neither ignored nor hidden)
        bool named_at_limit_one;   // sorts before plain.txt, the first match found
    } kCases[] = {
        {"closed", 0000, kNobody, kDenied, true, true},
        {"closed", 0311, kNobody, kDenied, true, true},  // entered, not listed
        {"closed", 0600, kNobody, "entering failed: Permission denied (os error 13)", true, true},  // listed only
        {"sub/data", 0700, 4242, kDenied, true, false},  // another user's
        {"ignored", 0000, kNobody, kDenied, false, false},
        {".hidden", 0000, kNobody, kDenied, false, false},
    };
    ASSERT_EQ(::chmod(w.c_str(), 0755), 0);
    make_file(w / ".gitignore", "ignored/\n");
    make_file(w / "plain.txt", "hay\n");
    for (const auto& c : kCases) {
        const std::string label = std::string(c.folder) + " " + std::to_string(c.mode);
        const stdfs::path folder = w / c.folder;
        make_file(folder / "deep/secret.txt", "needle hay\n");
        make_file(folder / "top.txt", "needle\n");  // listed, for mode 600, but not to be opened
        ASSERT_EQ(::chown(folder.c_str(), c.owner, c.owner), 0);
        ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
        const std::string why = c.why;
        const std::string notice_of_folder =
            "\n\n[Folder " + std::string(c.folder) + " could not be read: " + why + "]";
        const std::string notice = c.walked ? notice_of_folder : "";
        const std::string limit_notice = "\n\n[Match limit of 1 reached. Narrow the pattern or raise limit.]";

        std::optional<AsNobody> nobody;
        nobody.emplace();
        ASSERT_TRUE(nobody->changed());
        const auto grep_inside = run_search(grep, {{"pattern", "needle"}});
        const auto grep_both = run_search(grep, {{"pattern", "hay"}});
        const auto grep_first = run_search(grep, {{"pattern", "hay"}, {"limit", 1}});
        const auto grep_none = run_search(grep, {{"pattern", "needle"}, {"limit", 0}});
        const auto grep_root = run_search(grep, {{"pattern", "needle"}, {"path", c.folder}});
        const auto find_inside = run_search(find, {{"pattern", "secret.txt"}});
        const auto find_both = run_search(find, {{"pattern", "*.txt"}});
        const auto find_none = run_search(find, {{"pattern", "*.txt"}, {"limit", 0}});
        const auto find_root = run_search(find, {{"pattern", "*"}, {"path", c.folder}});
        nobody.reset();
        stdfs::remove_all(folder);

        const std::string no_match = c.walked ? "No matches found in what could be searched" : "No matches found";
        EXPECT_EQ(grep_inside.text(), no_match + notice) << label;
        EXPECT_EQ(grep_inside.result->is_error, c.walked) << label;
        EXPECT_EQ(grep_both.text(), "plain.txt:1:hay" + notice) << label;
        EXPECT_FALSE(grep_both.result->is_error) << label;
        EXPECT_EQ(grep_first.text(), "plain.txt:1:hay" + (c.named_at_limit_one ? notice : "") + limit_notice) << label;
        EXPECT_EQ(grep_none.text(), "No matches found") << label;
        const std::string no_file = c.walked ? "No files found in what could be searched" : "No files found";
        EXPECT_EQ(find_inside.text(), no_file + notice) << label;
        EXPECT_EQ(find_inside.result->is_error, c.walked) << label;
        EXPECT_EQ(find_both.text(), "plain.txt" + notice) << label;
        EXPECT_FALSE(find_both.result->is_error) << label;
        EXPECT_EQ(find_none.text(), "No files found") << label;
        // The search path itself is never filtered, and named as well.
        EXPECT_EQ(grep_root.text(), "No matches found in what could be searched" + notice_of_folder) << label;
        EXPECT_EQ(find_root.text(),
                  "No files found in what could be searched\n\n[Folder . could not be read: " + why + "]")
            << label;
    }

    // Past ten folders the rest are counted.
    for (int i = 0; i < 12; ++i) {
        const stdfs::path folder = w / ("f" + std::to_string(10 + i));
        stdfs::create_directory(folder);
        ASSERT_EQ(::chmod(folder.c_str(), 0), 0);
    }
    std::optional<AsNobody> nobody;
    nobody.emplace();
    const auto grep_many = run_search(grep, {{"pattern", "needle"}});
    const auto find_many = run_search(find, {{"pattern", "secret.txt"}});
    nobody.reset();
    const std::string last_named = "[Folder f19 could not be read: Permission denied (os error 13)]";
    const std::string counted = "\n\n[2 more folders could not be read]";
    EXPECT_TRUE(grep_many.text().ends_with(last_named + counted)) << grep_many.text();
    // find names them in walk order, which is the listing's.
    const std::string found = find_many.text();
    std::size_t named = 0;
    for (auto at = found.find("[Folder f"); at != std::string::npos; at = found.find("[Folder f", at + 1)) ++named;
    EXPECT_EQ(named, 10u) << found;
    EXPECT_TRUE(found.ends_with(counted)) << found;
}

TEST_F(SearchTree, GrepManyFilesMatchesOneThreadAndCutsOutput) {
    // 300 files: searched by several threads, answered as one would.
    for (int i = 0; i < 300; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "d%02d/f%03d.txt", i % 7, i);
        make_file(w / name, "x\nhit " + std::to_string(i) + "\nhit again\n");
    }
    const auto o = run_search(grep, {{"pattern", "hit"}, {"limit", 1000}});
    std::vector<std::string> files;
    for (const auto& e : stdfs::recursive_directory_iterator(w))
        if (e.is_regular_file()) files.push_back(e.path().string().substr(w.string().size() + 1));
    std::sort(files.begin(), files.end());
    std::string want;
    for (const auto& f : files) {
        const std::string n = std::to_string(std::stoi(f.substr(5, 3)));
        if (!want.empty()) want += '\n';
        want += f + ":2:hit " + n + "\n" + f + ":3:hit again";
    }
    EXPECT_EQ(o.text(), want);

    std::string many;
    for (int i = 0; i < 3000; ++i) many += "m\n";
    make_file(w / "many/m.txt", many);
    auto cut = run_search(grep, {{"pattern", "m"}, {"path", "many"}, {"limit", 5000}});
    EXPECT_TRUE(cut.text().ends_with("many/m.txt:2000:m\n\n[Showing 2000 of 3000 matches.]\n\n"
                                     "[Output truncated. Narrow the search or use a more specific path.]"));
    EXPECT_EQ(cut.result->details["truncation"]["truncatedBy"], "lines");
    cut = run_search(grep, {{"pattern", "m"}, {"path", "many"}, {"limit", 2500}});
    EXPECT_TRUE(cut.text().ends_with("many/m.txt:2000:m\n\n[Showing 2000 of the first 2500 matches.]\n\n"
                                     "[Output truncated. Narrow the search or use a more specific path.]"));
}

TEST_F(SearchTree, FindTable) {
    make_file(w / "a.rs", "");
    make_file(w / "src/main.rs", "");
    make_file(w / "src/a/b.rs", "");
    make_file(w / "lib/src/x.rs", "");
    make_file(w / "docs/x.md", "");
    make_file(w / "Z.rs", "");
    make_file(w / "a.txt", "");
    make_file(w / "a/b.txt", "");
    make_file(w / ".env", "");
    make_file(w / ".github/ci.rs", "");
    make_file(w / "ignored.rs", "");
    make_file(w / "back\\slash.rs", "");
    make_file(w / ".gitignore", "ignored.rs\n");
    stdfs::create_symlink(w / "a.rs", w / "link.rs");
    struct Case {
        Json args;
        std::string text;
    } cases[] = {
        {{{"pattern", "*.rs"}}, "Z.rs\na.rs\nback/slash.rs\nlib/src/x.rs\nsrc/a/b.rs\nsrc/main.rs"},
        {{{"pattern", "src/*.rs"}}, "src/main.rs"},
        {{{"pattern", "src/**/*.rs"}}, "src/a/b.rs\nsrc/main.rs"},
        {{{"pattern", "*.RS"}}, "No files found"},
        {{{"pattern", "*.rs"}, {"path", "src"}}, "a/b.rs\nmain.rs"},
        {{{"pattern", "*.txt"}}, "a.txt\na/b.txt"},
        {{{"pattern", "*.rs"}, {"limit", 0}}, "No files found"},
        {{{"pattern", "*.rs"}, {"path", "a.rs"}}, "No files found"},
    };
    for (const auto& c : cases) EXPECT_EQ(run_search(find, c.args).text(), c.text) << c.args.dump();

    auto o = run_search(find, {{"pattern", "*.rs"}, {"limit", 2.9}});
    EXPECT_TRUE(o.text().ends_with("\n\n[Result limit of 2 reached.]"));
    EXPECT_EQ(o.details(), R"({"resultLimitReached":2})");
    EXPECT_EQ(run_search(find, {{"pattern", "*.md"}}).details(), R"({"resultLimitReached":null})");
    EXPECT_EQ(run_search(find, {{"pattern", "[a"}, {"path", "nope"}}).error, "Path not found: " + (w / "nope").string());
    EXPECT_EQ(run_search(find, {{"pattern", "[a"}}).error,
              "Invalid glob: error parsing glob '**/[a': unclosed character class; missing ']'");
}

TEST_F(SearchTree, FindLimitsAndByteCut) {
    // 1000 paths of 60 bytes: the text keeps the first 839 lines and says
    // so, in place of the limit notice.
    for (int i = 0; i < 1000; ++i) {
        char name[80];
        std::snprintf(name, sizeof name, "%057d.rs", i);
        make_file(w / "p" / name, "");
    }
    const auto o = run_search(find, {{"pattern", "*.rs"}, {"path", "p"}});
    const std::string text = o.text();
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 838 + 2);
    EXPECT_TRUE(text.ends_with(".rs\n\n[Showing 839 of the first 1000 results (50.0KB limit). Narrow the pattern "
                               "or use a more specific path.]"));
    EXPECT_EQ(run_search(find, {{"pattern", "*.rs"}, {"path", "p"}, {"limit", 1001}}).details(),
              R"({"resultLimitReached":null})");

    ralo_runtime::CancellationToken token;
    token.cancel();
    // Cancelled before the walk: it says so, never that nothing is there.
    const auto found = run_search(find, {{"pattern", "*.rs"}}, token);
    EXPECT_EQ(found.text(), "Search aborted before it finished, before any file was found");
    EXPECT_TRUE(found.result->is_error);
    const auto matched = run_search(grep, {{"pattern", "x"}}, token);
    EXPECT_EQ(matched.text(), "Search aborted before it finished, before any match was found");
    EXPECT_TRUE(matched.result->is_error);
}

// Lists around every limit of find, ls and grep: the count limit, the byte
// limit (joined entries of 51199, 51200 and 51201 bytes) and the line limit
// (2000 lines). A list cut by the output limits says how many entries it
// shows and of how many; a count limit notice appears only when the list
// shown is the limit's worth.
TEST_F(SearchTree, ListsAtEveryLimitSayWhatTheyShow) {
    // 512 names: 511 of 99 bytes, then one (sorting last) of 99, 100 or 101
    // bytes, so that the joined list is 51199, 51200 or 51201 bytes long.
    for (const int last : {99, 100, 101}) {
        const stdfs::path d = w / fmt::format("b{}", last);
        for (int i = 0; i < 511; ++i) make_file(d / fmt::format("f{:0>95}.rs", i), "");
        make_file(d / ("z" + std::string(static_cast<std::size_t>(last - 4), '0') + ".rs"), "");
        // The same sizes as grep answer lines "g{last}.txt:{n}:{text}".
        std::string lines;
        const std::string shown_path = fmt::format("g{}.txt", last);
        for (int n = 1; n <= 512; ++n) {
            const std::size_t width = (n == 512 ? last : 99) - shown_path.size() - 2 - std::to_string(n).size();
            lines += "m" + std::string(width - 1, '.') + "\n";
        }
        make_file(w / shown_path, lines);
    }
    for (int i = 0; i < 2002; ++i) make_file(w / "many" / fmt::format("{:04}.rs", i), "");
    std::string many, alternate;
    for (int i = 0; i < 2002; ++i) {
        many += "m\n";
        alternate += i % 2 == 0 ? "m\n" : ".\n";
    }
    make_file(w / "many.txt", many);
    make_file(w / "alternate.txt", alternate);

    const std::string narrow_find = " Narrow the pattern or use a more specific path.]";
    const std::string narrow_ls = " Use find with a pattern to reach the rest.]";
    const std::string truncated = "\n\n[Output truncated. Narrow the search or use a more specific path.]";
    const Json none = nullptr;
    struct Case {
        const AgentTool* tool;
        Json args;
        std::uint64_t shown;  // entries (grep: answer lines) kept
        std::string notices;  // all that follows them
        std::string detail;   // the limit's key in the details
        Json reached;
    } cases[] = {
        // find: byte limit, with and without the count limit.
        {&find, {{"pattern", "*.rs"}, {"path", "b99"}, {"limit", 100000}}, 512, "", "resultLimitReached", none},
        {&find, {{"pattern", "*.rs"}, {"path", "b100"}, {"limit", 100000}}, 512, "", "resultLimitReached", none},
        {&find, {{"pattern", "*.rs"}, {"path", "b101"}, {"limit", 100000}}, 511,
         "\n\n[Showing 511 of 512 results (50.0KB limit)." + narrow_find, "resultLimitReached", none},
        {&find, {{"pattern", "*.rs"}, {"path", "b100"}, {"limit", 512}}, 512, "\n\n[Result limit of 512 reached.]",
         "resultLimitReached", 512},
        {&find, {{"pattern", "*.rs"}, {"path", "b101"}, {"limit", 512}}, 511,
         "\n\n[Showing 511 of the first 512 results (50.0KB limit)." + narrow_find, "resultLimitReached", 512},
        {&find, {{"pattern", "*.rs"}, {"path", "b101"}, {"limit", 511}}, 511, "\n\n[Result limit of 511 reached.]",
         "resultLimitReached", 511},
        // find: line limit.
        {&find, {{"pattern", "*.rs"}, {"path", "many"}, {"limit", 3000}}, 2000,
         "\n\n[Showing 2000 of 2002 results." + narrow_find, "resultLimitReached", none},
        {&find, {{"pattern", "*.rs"}, {"path", "many"}, {"limit", 2001}}, 2000,
         "\n\n[Showing 2000 of the first 2001 results." + narrow_find, "resultLimitReached", 2001},
        {&find, {{"pattern", "*.rs"}, {"path", "many"}, {"limit", 2000}}, 2000,
         "\n\n[Result limit of 2000 reached.]", "resultLimitReached", 2000},
        // ls: the same lists.
        {&ls, {{"path", "b100"}, {"limit", 100000}}, 512, "", "entryLimitReached", none},
        {&ls, {{"path", "b101"}, {"limit", 512}}, 511, "\n\n[Showing 511 of 512 entries (50.0KB limit)." + narrow_ls,
         "entryLimitReached", none},
        {&ls, {{"path", "b101"}, {"limit", 511}}, 511, "\n\n[Entry limit of 511 reached (512 total).]",
         "entryLimitReached", 511},
        {&ls, {{"path", "b101"}}, 500, "\n\n[Entry limit of 500 reached (512 total).]", "entryLimitReached", 500},
        {&ls, {{"path", "many"}, {"limit", 30000}}, 2000, "\n\n[Showing 2000 of 2002 entries." + narrow_ls,
         "entryLimitReached", none},
        {&ls, {{"path", "many"}, {"limit", 2001}}, 2000, "\n\n[Showing 2000 of 2002 entries." + narrow_ls,
         "entryLimitReached", 2001},
        {&ls, {{"path", "many"}, {"limit", 2000}}, 2000, "\n\n[Entry limit of 2000 reached (2002 total).]",
         "entryLimitReached", 2000},
        // grep: answer lines of the same sizes; context lines are shown but
        // not counted as matches.
        {&grep, {{"pattern", "m"}, {"path", "g99.txt"}, {"limit", 100000}}, 512, "", "matchLimitReached", none},
        {&grep, {{"pattern", "m"}, {"path", "g100.txt"}, {"limit", 100000}}, 512, "", "matchLimitReached", none},
        {&grep, {{"pattern", "m"}, {"path", "g101.txt"}, {"limit", 100000}}, 511,
         "\n\n[Showing 511 of 512 matches (50.0KB limit).]" + truncated, "matchLimitReached", none},
        {&grep, {{"pattern", "m"}, {"path", "g100.txt"}, {"limit", 512}}, 512,
         "\n\n[Match limit of 512 reached. Narrow the pattern or raise limit.]", "matchLimitReached", 512},
        {&grep, {{"pattern", "m"}, {"path", "g101.txt"}, {"limit", 512}}, 511,
         "\n\n[Showing 511 of the first 512 matches (50.0KB limit).]" + truncated, "matchLimitReached", 512},
        {&grep, {{"pattern", "m"}, {"path", "g101.txt"}, {"limit", 511}}, 511,
         "\n\n[Match limit of 511 reached. Narrow the pattern or raise limit.]", "matchLimitReached", 511},
        {&grep, {{"pattern", "m"}, {"path", "many.txt"}, {"limit", 3000}}, 2000,
         "\n\n[Showing 2000 of 2002 matches.]" + truncated, "matchLimitReached", none},
        {&grep, {{"pattern", "m"}, {"path", "many.txt"}, {"limit", 2001}}, 2000,
         "\n\n[Showing 2000 of the first 2001 matches.]" + truncated, "matchLimitReached", 2001},
        {&grep, {{"pattern", "m"}, {"path", "many.txt"}, {"limit", 2000}}, 2000,
         "\n\n[Match limit of 2000 reached. Narrow the pattern or raise limit.]", "matchLimitReached", 2000},
        {&grep, {{"pattern", "m"}, {"path", "alternate.txt"}, {"context", 1}, {"limit", 100000}}, 2000,
         "\n\n[Showing 1000 of 1001 matches.]" + truncated, "matchLimitReached", none},
    };
    for (const auto& c : cases) {
        const std::string label = std::string(c.tool->name()) + " " + ralo_runtime::json::to_compact(c.args);
        const auto o = run_search(*c.tool, c.args);
        ASSERT_TRUE(o.result) << o.error << label;
        const std::string text = o.text();
        const auto end = text.find("\n\n[");
        const std::string list = text.substr(0, end);
        EXPECT_EQ(std::count(list.begin(), list.end(), '\n') + 1, static_cast<std::ptrdiff_t>(c.shown)) << label;
        EXPECT_EQ(end == std::string::npos ? "" : text.substr(end), c.notices) << label;
        EXPECT_EQ(o.result->details[c.detail], c.reached) << label;
    }
}

TEST_F(SearchTree, LsTable) {
    stdfs::create_directory(w / "src");
    stdfs::create_directory(w / ".git");
    stdfs::create_directory(w / "a");
    stdfs::create_directory(w / "a-b");
    make_file(w / "b.txt", "");
    make_file(w / "A.md", "");
    make_file(w / ".env", "");
    make_file(w / std::string("bad\xFFname"), "");
    stdfs::create_directory_symlink(w / "src", w / "srclink");
    auto o = run_search(ls, Json::object());
    EXPECT_EQ(o.text(), ".git/\na-b/\na/\nsrc/\n.env\nA.md\nb.txt\nbad\xEF\xBF\xBDname\nsrclink");
    EXPECT_EQ(o.details(), R"({"entryLimitReached":null})");
    o = run_search(ls, {{"limit", 2.9}});
    EXPECT_EQ(o.text(), ".git/\na-b/\n\n[Entry limit of 2 reached (9 total).]");
    EXPECT_EQ(o.details(), R"({"entryLimitReached":2})");
    o = run_search(ls, {{"limit", -1}});
    EXPECT_EQ(o.text(), "(empty directory)");
    EXPECT_TRUE(o.result->details.is_null());
    EXPECT_EQ(run_search(ls, {{"path", "src"}}).text(), "(empty directory)");
    EXPECT_EQ(run_search(ls, {{"path", "srclink"}}).text(), "(empty directory)");
    EXPECT_EQ(run_search(ls, {{"path", "b.txt"}}).error, "Not a directory: " + (w / "b.txt").string());
    EXPECT_EQ(run_search(ls, {{"path", "nope"}}).error, "Path not found: " + (w / "nope").string());
}

}  // namespace search_tools_test
