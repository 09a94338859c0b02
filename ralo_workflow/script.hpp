#pragma once

// The single entry of the workflow-language front end: text to an immutable
// `Script` (tree, names, metadata, plan facts) or the first `Diagnostic`.

#include "ralo_runtime/json/value.hpp"
#include "ralo_workflow/ast.hpp"
#include "ralo_workflow/diagnostic.hpp"
#include "ralo_workflow/lexer.hpp"

#include <array>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ralo_workflow::script {

using ast::ExprId;
using ast::Range;
using diagnostic::Diagnostic;

// The names a script may use without declaring them.
enum class GlobalName : std::uint8_t {
    Agent, Parallel, Pipeline, Phase, Log, Args, Cwd, Math, Json, Object, Array, Date, Number,
    String, Boolean, ParseInt, ParseFloat, IsNaN,
};
inline constexpr std::array<std::string_view, 18> global_name_texts = {
    "agent", "parallel", "pipeline", "phase", "log", "args", "cwd", "Math", "JSON", "Object", "Array",
    "Date", "Number", "String", "Boolean", "parseInt", "parseFloat", "isNaN"};
std::optional<GlobalName> global_name(std::string_view text);

struct Meta {
    std::string name;
    std::string description;
    std::vector<std::string> phases;
};

// Largest script text `Script::parse` takes. Every source byte may become a
// token and a tree node of several dozen bytes each, so the front end's
// memory is bounded through the size of its input; a script that carries
// more than this should take its data through `args` or from files.
inline constexpr std::size_t max_script_bytes = std::size_t{256} * 1024;

class Script;
using ParseResult = std::variant<std::shared_ptr<const Script>, Diagnostic>;

class Script {
public:
    ast::Ast ast;
    lexer::Interner interner;
    std::vector<std::optional<GlobalName>> globals;  // one per symbol
    Meta meta;
    std::vector<std::string> plan_phases;
    std::optional<std::uint32_t> agent_count;
    std::shared_ptr<const std::string> source;
    Range body;

    // Refuses a text longer than `max_bytes` before reading any of it.
    static ParseResult parse(std::string_view source, std::size_t max_bytes = max_script_bytes);

    std::optional<GlobalName> global_of(ast::Symbol symbol) const {
        return symbol < globals.size() ? globals[symbol] : std::nullopt;
    }
    // Whether `e` is a call of the global `agent` (by name, not by value).
    bool is_agent_call(ExprId e) const;
    bool expr_contains_agent_call(ExprId e) const;
    bool contains_agent_call(Range statements) const;
    bool contains_agent_call(std::span<const ast::StmtId> statements) const;
    // The static agent-call count: false at the first construct that makes
    // the count unknown.
    bool walk_statements(std::span<const ast::StmtId> statements, std::uint32_t& counter) const;
    bool walk_expr(ExprId e, std::uint32_t& counter) const;

private:
    bool walk(std::vector<ExprId> exprs, std::vector<ast::StmtId> stmts, std::uint32_t& counter) const;
};

// The JSON value of a literal expression (null, booleans, finite numbers,
// strings, arrays and objects of literals); nothing for any other node.
std::optional<ralo_runtime::json::Value> literal_value(const ast::Ast& ast, const lexer::Interner& interner,
                                                       ExprId e);

}  // namespace ralo_workflow::script
