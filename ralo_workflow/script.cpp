/*
 * Builds a script object from source text, checks its `meta` block, and works out the phases and
 * agent-call count that can be known without running it. The order matters: the text is lexed and
 * parsed, `meta` is read from the tree, and each interned name is matched to a global before
 * phases and agent calls are looked up, because both lookups go through `globals`. Tree nodes live
 * in flat tables addressed by ids and ranges, so the walks keep work lists of ids. Globals are
 * recognised by name alone, without regard to scopes.
 */
#include "ralo_workflow/script.hpp"

#include "ralo_ai/unicode.hpp"
#include "ralo_workflow/parser.hpp"
#include "ralo_workflow/value.hpp"

#include <fmt/format.h>

#include <cmath>
#include <unordered_set>

namespace ralo_workflow::script {

using ast::Expr;
using ast::ExprKind;
using ast::Stmt;
using ast::StmtId;
using ast::StmtKind;
using json = ralo_runtime::json::Value;

// The index in `global_name_texts` is cast straight to the enumerator, so the two lists must keep
// the same order. For example, "phase" is found at index 3, which is `GlobalName::Phase`. Matching
// is exact and case-sensitive.
std::optional<GlobalName> global_name(std::string_view text) {
    for (std::size_t i = 0; i < global_name_texts.size(); ++i) {
        if (global_name_texts[i] == text) return static_cast<GlobalName>(i);
    }
    return std::nullopt;
}

// Recurses into arrays and objects and gives up as a whole when one element is not a literal: `[1,
// x]` yields nothing, not `[1]`. A literal `null` is still a result, an optional that holds JSON
// null, so callers must test the optional and not the value.
std::optional<json> literal_value(const ast::Ast& ast, const lexer::Interner& interner, ExprId id) {
    const Expr& e = ast.exprs[id];
    switch (e.kind) {
        case ExprKind::Null: return json(nullptr);
        case ExprKind::Bool: return json(e.flag);
        case ExprKind::Number: return value::number_json(e.number);
        case ExprKind::Str: return json(*e.text);
        case ExprKind::Array: {
            json out = json::array();
            for (const ExprId element : ast.exprs_of(e.range)) {
                auto v = literal_value(ast, interner, element);
                if (!v) return std::nullopt;
                out.push_back(std::move(*v));
            }
            return out;
        }
        case ExprKind::Object: {
            json out = json::object();
            for (const ast::Field& f : ast.fields_of(e.range)) {
                auto v = literal_value(ast, interner, f.value);
                if (!v) return std::nullopt;
                // Assigning by key means a repeated key keeps its last value: `{ a: 1, a: 2 }`
                // becomes `{"a": 2}`.
                out[interner.name(f.name)] = std::move(*v);
            }
            return out;
        }
        default: return std::nullopt;
    }
}

namespace {

// Throws so that a check deep inside `Script::parse` can end it; the catch there turns the
// exception back into a returned `Diagnostic`. Being `[[noreturn]]`, it lets callers dereference
// the tested optional right after the call.
[[noreturn]] void fail_at(const ast::Position& p, const char* message, const char* help) {
    Diagnostic d(message, p.line, p.column);
    d.help = help;
    throw diagnostic::DiagnosticError(std::move(d));
}

// The trimmed text of a string member, or nothing when it is not a string
// or only white space.
std::optional<std::string> non_empty_text(const json& meta, const char* key) {
    const auto it = meta.find(key);
    if (it == meta.end() || !it->is_string()) return std::nullopt;
    // The view points into the string held by `meta`, so the text is copied out before returning.
    const std::string_view trimmed = ralo_ai::unicode::trim(it->get_ref<const std::string&>());
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

// Pushes the operands of an expression that only evaluates them (not a
// call, not a function) onto the work list of a walk.
void push_operands(const ast::Ast& ast, const Expr& e, std::vector<ExprId>& exprs) {
    // The default case covers leaves, and also calls and functions, which both walks handle
    // themselves before they come here. Whoever adds an expression kind with operands must list it
    // here, or agent calls below it go unseen.
    switch (e.kind) {
        case ExprKind::Template:
            for (const auto& part : ast.parts_of(e.range)) {
                // Text parts carry no expression, so only the `${...}` parts are followed.
                if (!part.is_text) exprs.push_back(part.expr);
            }
            break;
        case ExprKind::Array:
            for (const ExprId x : ast.exprs_of(e.range)) exprs.push_back(x);
            break;
        case ExprKind::Object:
            for (const auto& f : ast.fields_of(e.range)) exprs.push_back(f.value);
            break;
        case ExprKind::Member:
        case ExprKind::Await:
        case ExprKind::Unary:
        case ExprKind::New: exprs.push_back(e.a); break;
        case ExprKind::Index:
        case ExprKind::Binary:
        case ExprKind::Logical: exprs.push_back(e.a); exprs.push_back(e.b); break;
        case ExprKind::Conditional: exprs.push_back(e.a); exprs.push_back(e.b); exprs.push_back(e.c); break;
        default: break;
    }
}

}  // namespace

// Failures come out as a `Diagnostic` whether the lexer returned them or a later step threw them,
// and the half-built script is then dropped with its shared pointer.
ParseResult Script::parse(std::string_view text, std::size_t max_bytes) {
    // A text of exactly `max_bytes` is still accepted.
    if (text.size() > max_bytes) {
        Diagnostic d(fmt::format("this script is {} bytes long, more than the limit of {} bytes", text.size(), max_bytes),
                     1, 1);
        d.help = "pass large data in through `args` or let an agent read it from files, and split long work into "
                 "several workflows";
        return d;
    }
    auto script = std::make_shared<Script>();
    try {
        auto lexed = lexer::lex(text, script->interner);
        if (auto* d = std::get_if<Diagnostic>(&lexed)) return std::move(*d);
        const auto tokens = std::get<std::vector<lexer::Token>>(std::move(lexed));
        // Interning here makes the symbol exist even when the text never mentions `meta`.
        const ast::Symbol meta_symbol = script->interner.intern("meta");

        parser::Parser parser(tokens, script->interner, meta_symbol);
        std::vector<StmtId> top;
        while (!parser.at_end()) top.push_back(parser.statement());
        ast::Ast& tree = parser.tree();
        // The range has to be taken before the insert, because its start is the old end of the
        // list. With 7 ids already stored and 3 top-level statements, `body` is start 7, length 3.
        script->body = Range{static_cast<std::uint32_t>(tree.stmt_lists.size()), static_cast<std::uint32_t>(top.size())};
        tree.stmt_lists.insert(tree.stmt_lists.end(), top.begin(), top.end());

        const auto meta_id = parser.meta();
        if (!meta_id) {
            // With no `meta` expression there is no position to point at, so the error goes to the
            // start of the text.
            fail_at(ast::Position{1, 1}, "this script has no `meta` block",
                    "start the script with `export const meta = { name: '...', description: '...' }`");
        }
        const ast::Position at = tree.expr_positions[*meta_id];
        // Reads through `tree`, which belongs to the parser, so this has to happen before
        // `take_tree` below.
        const auto meta = literal_value(tree, script->interner, *meta_id);
        if (!meta) {
            fail_at(at, "`meta` may contain only literal values",
                    "remove any variable, function call, or expression from the `meta` block");
        }
        auto name = non_empty_text(*meta, "name");
        if (!name) fail_at(at, "`meta` needs a non-empty `name` string", "the name becomes the slash command when the workflow is saved");
        auto description = non_empty_text(*meta, "description");
        if (!description) fail_at(at, "`meta` needs a non-empty `description` string", "one sentence saying what the workflow does");
        script->meta.name = std::move(*name);
        script->meta.description = std::move(*description);
        // Phases are optional and read leniently: a value that is not an array is ignored, and
        // unusable elements are skipped without an error. `['Plan', { title: 'Build' }, {}, 3,
        // '']` gives Plan and Build. Titles are not trimmed, unlike the name and the description.
        if (const auto phases = meta->find("phases"); phases != meta->end() && phases->is_array()) {
            for (const json& element : *phases) {
                const json* title = &element;
                if (element.is_object()) {
                    const auto it = element.find("title");
                    if (it == element.end()) continue;
                    title = &*it;
                }
                if (title->is_string() && !title->get_ref<const std::string&>().empty()) {
                    script->meta.phases.push_back(title->get<std::string>());
                }
            }
        }
        script->ast = parser.take_tree();
    } catch (diagnostic::DiagnosticError& e) {
        return std::move(e.diagnostic);
    }

    Script& s = *script;
    s.globals.reserve(s.interner.size());
    // Symbols number the interned names from 0, so entry i answers for symbol i. This must be
    // filled before the `global_of` calls below, which would otherwise find no globals.
    for (std::uint32_t i = 0; i < s.interner.size(); ++i) s.globals.push_back(global_name(s.interner.name(i)));

    s.plan_phases = s.meta.phases;
    // Owned copies: views into `plan_phases` would dangle when it grows.
    std::unordered_set<std::string> seen(s.plan_phases.begin(), s.plan_phases.end());
    // Scanning the whole expression table finds `phase` calls at any depth, also inside functions
    // that may never run. New titles are added in table order after those from `meta`.
    for (const Expr& e : s.ast.exprs) {
        if (e.kind != ExprKind::Call || e.range.empty()) continue;
        const Expr& callee = s.ast.exprs[e.a];
        if (callee.kind != ExprKind::Name || s.global_of(callee.symbol) != GlobalName::Phase) continue;
        const Expr& first = s.ast.exprs[s.ast.exprs_of(e.range)[0]];
        // Only a plain string is known before the run; a computed title is left out of the plan.
        if (first.kind != ExprKind::Str) continue;
        // `insert` reports whether the title was new. With `Plan` in `meta` and calls
        // `phase('Plan')` and `phase('Build')`, the plan is Plan, Build. A title repeated within
        // `meta` itself stays repeated.
        if (seen.insert(*first.text).second) s.plan_phases.push_back(*first.text);
    }

    std::uint32_t counter = 0;
    // When the walk gives up, `counter` holds a partial number, so it is thrown away and
    // `agent_count` stays empty, which means unknown and not zero.
    if (s.walk_statements(s.ast.stmts_of(s.body), counter)) s.agent_count = counter;
    // The script keeps its own copy because `text` is only a view of the caller's memory.
    s.source = std::make_shared<const std::string>(text);
    return std::shared_ptr<const Script>(std::move(script));
}

// The callee must be the bare name, so `o.agent()` does not count.
bool Script::is_agent_call(ExprId id) const {
    const Expr& e = ast.exprs[id];
    if (e.kind != ExprKind::Call) return false;
    const Expr& callee = ast.exprs[e.a];
    return callee.kind == ExprKind::Name && global_of(callee.symbol) == GlobalName::Agent;
}

bool Script::contains_agent_call(Range statements) const { return contains_agent_call(ast.stmts_of(statements)); }

// Recurses once per level of nested blocks, while the expressions in them are searched without
// recursion. Bodies of functions are searched too, whether or not the function is ever called.
bool Script::contains_agent_call(std::span<const StmtId> statements) const {
    for (const StmtId id : statements) {
        const Stmt& st = ast.stmts[id];
        switch (st.kind) {
            case StmtKind::Declare:
            case StmtKind::Expr:
                if (expr_contains_agent_call(st.a)) return true;
                break;
            case StmtKind::Assign:
                if (expr_contains_agent_call(st.a) || expr_contains_agent_call(st.b)) return true;
                break;
            case StmtKind::If:
                if (expr_contains_agent_call(st.a) || contains_agent_call(st.body) || contains_agent_call(st.other))
                    return true;
                break;
            case StmtKind::ForOf:
            case StmtKind::While:
                if (expr_contains_agent_call(st.a) || contains_agent_call(st.body)) return true;
                break;
            case StmtKind::Return:
                // A bare `return` has no expression, so `a` may be read only after `has_value`.
                if (st.has_value && expr_contains_agent_call(st.a)) return true;
                break;
            case StmtKind::Break:
            case StmtKind::Continue: break;
        }
    }
    return false;
}

bool Script::expr_contains_agent_call(ExprId root) const {
    // An explicit stack of expressions and of statements, so that the search
    // takes no native stack whatever the shape of the tree.
    std::vector<ExprId> exprs{root};
    std::vector<StmtId> stmts;
    const auto push_stmts = [&](Range r) {
        for (const StmtId id : ast.stmts_of(r)) stmts.push_back(id);
    };
    while (!exprs.empty() || !stmts.empty()) {
        if (!stmts.empty()) {
            const Stmt& st = ast.stmts[stmts.back()];
            stmts.pop_back();
            switch (st.kind) {
                case StmtKind::Declare:
                case StmtKind::Expr: exprs.push_back(st.a); break;
                case StmtKind::Assign: exprs.push_back(st.a); exprs.push_back(st.b); break;
                case StmtKind::If: exprs.push_back(st.a); push_stmts(st.body); push_stmts(st.other); break;
                case StmtKind::ForOf:
                case StmtKind::While: exprs.push_back(st.a); push_stmts(st.body); break;
                case StmtKind::Return:
                    if (st.has_value) exprs.push_back(st.a);
                    break;
                case StmtKind::Break:
                case StmtKind::Continue: break;
            }
            continue;
        }
        const ExprId id = exprs.back();
        exprs.pop_back();
        // Tested before the node is expanded, so the search ends at the first agent call it meets.
        if (is_agent_call(id)) return true;
        const Expr& e = ast.exprs[id];
        switch (e.kind) {
            case ExprKind::Call:
                exprs.push_back(e.a);
                for (const ExprId x : ast.exprs_of(e.range)) exprs.push_back(x);
                break;
            case ExprKind::Function: {
                // `start` has two meanings: for a block body it begins a range in the statement
                // lists, for an expression body it is itself the id of the expression.
                const ast::FnDef& f = ast.functions[e.index];
                if (f.block) push_stmts(Range{f.start, f.length});
                else exprs.push_back(f.start);
                break;
            }
            default: push_operands(ast, e, exprs); break;
        }
    }
    return false;
}

// The walk counts agent-call sites and gives up at the first construct that
// may run one more than once. Counting does not depend on the order of the
// visit, so an explicit work list replaces recursion: left-leaning chains
// (`a + b + c ...`, `a.b.c ...`) may be far deeper than the native stack.
bool Script::walk_statements(std::span<const StmtId> statements, std::uint32_t& counter) const {
    return walk({}, std::vector<StmtId>(statements.begin(), statements.end()), counter);
}

bool Script::walk_expr(ExprId id, std::uint32_t& counter) const { return walk({id}, {}, counter); }

// `counter` is raised along the way even if the result is false, so it may be used only after
// true.
bool Script::walk(std::vector<ExprId> exprs, std::vector<StmtId> stmts, std::uint32_t& counter) const {
    const auto push_stmts = [&](Range r) {
        for (const StmtId id : ast.stmts_of(r)) stmts.push_back(id);
    };
    while (!exprs.empty() || !stmts.empty()) {
        if (!stmts.empty()) {
            const Stmt& st = ast.stmts[stmts.back()];
            stmts.pop_back();
            switch (st.kind) {
                case StmtKind::Declare:
                case StmtKind::Expr: exprs.push_back(st.a); break;
                case StmtKind::Return:
                    if (st.has_value) exprs.push_back(st.a);
                    break;
                case StmtKind::Assign: exprs.push_back(st.a); exprs.push_back(st.b); break;
                // Both branches are counted, as the number is of call sites and not of calls made:
                // one `agent` call in each branch gives 2.
                case StmtKind::If: exprs.push_back(st.a); push_stmts(st.body); push_stmts(st.other); break;
                case StmtKind::ForOf:
                case StmtKind::While:
                    // The number of rounds is not known here, so an agent call in the body makes
                    // the count unknown. A body without one adds nothing and is not walked.
                    if (contains_agent_call(st.body)) return false;
                    exprs.push_back(st.a);
                    break;
                case StmtKind::Break:
                case StmtKind::Continue: break;
            }
            continue;
        }
        const Expr& e = ast.exprs[exprs.back()];
        const ExprId id = exprs.back();
        exprs.pop_back();
        switch (e.kind) {
            case ExprKind::Call: {
                const Expr& callee = ast.exprs[e.a];
                const auto args = ast.exprs_of(e.range);
                // Applies only to an array written out in the call. `parallel([() => agent('a'),
                // () => agent('b')])` counts 2, while `parallel(items.map(x => agent(x)))` takes
                // the general path, meets the function, and makes the count unknown.
                if (callee.kind == ExprKind::Name && global_of(callee.symbol) == GlobalName::Parallel &&
                    !args.empty() && ast.exprs[args[0]].kind == ExprKind::Array) {
                    // The branches listed directly in `parallel([...])` each
                    // run once, so calls inside them count.
                    for (const ExprId element : ast.exprs_of(ast.exprs[args[0]].range)) {
                        const Expr& el = ast.exprs[element];
                        if (el.kind != ExprKind::Function) {
                            exprs.push_back(element);
                            continue;
                        }
                        const ast::FnDef& f = ast.functions[el.index];
                        if (f.block) push_stmts(Range{f.start, f.length});
                        else exprs.push_back(f.start);
                    }
                    break;
                }
                // The arguments are still walked afterwards, so `agent(agent('x'))` counts 2.
                if (callee.kind == ExprKind::Name && global_of(callee.symbol) == GlobalName::Agent) ++counter;
                exprs.push_back(e.a);
                for (const ExprId x : args) exprs.push_back(x);
                break;
            }
            case ExprKind::Function:
                // A function met outside a listed `parallel` branch may be called any number of
                // times, so it is acceptable only when it holds no agent call.
                if (expr_contains_agent_call(id)) return false;
                break;
            default: push_operands(ast, e, exprs); break;
        }
    }
    return true;
}

}  // namespace ralo_workflow::script
