/*
 * Detects when a user's text asks for a workflow and builds the prompt section that teaches the
 * model to write one. Detection turns the text into lower-cased words and looks for fixed word
 * patterns, so case, spacing and punctuation do not matter. The authoring prompt is one format
 * template filled with a size hint, the run's limits and two sample scripts. The two halves share
 * no state.
 */
#include "ralo_coding/workflows/prompt.hpp"

#include "ralo_ai/unicode.hpp"
#include "ralo_workflow/workflow.hpp"

#include <fmt/format.h>
#include <unicode/utf8.h>

#include <array>
#include <span>
#include <vector>

namespace ralo_coding::workflows::prompt {

namespace {

// Words are made of letters, digits and underscores; whatever else appears separates them and is
// dropped. For example, "Please, use a WORKFLOW!" gives please, use, a, workflow, while
// "use_a_workflow" stays one word and so matches no pattern. Empty text gives an empty list.
std::vector<std::string> trigger_words(std::string_view text) {
    const std::string lower = ralo_ai::unicode::to_lower(text);
    std::vector<std::string> words;
    std::string current;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(lower.data());
    const auto length = static_cast<std::int32_t>(lower.size());
    for (std::int32_t i = 0; i < length;) {
        const std::int32_t start = i;
        UChar32 c = 0;
        // Decodes one code point and moves i past its bytes, which is why the loop has no
        // increment of its own. Ill-formed UTF-8 gives a negative c, and the test below takes that
        // as a separator before the cast to an unsigned type.
        U8_NEXT(bytes, i, length, c);
        const bool word = c == '_' || (c >= 0 && ralo_ai::unicode::is_letter_or_digit(static_cast<char32_t>(c)));
        if (word) {
            current.append(lower, static_cast<std::size_t>(start), static_cast<std::size_t>(i - start));
        } else if (!current.empty()) {
            // A separator that follows another one finds current empty and adds nothing, so the
            // list holds no empty words. The clear is needed because a moved-from string has no
            // specified content.
            words.push_back(std::move(current));
            current.clear();
        }
    }
    // Text that ends in a word has no separator after it, so the last word is added here.
    if (!current.empty()) words.push_back(std::move(current));
    return words;
}

// Looks for pattern as consecutive whole words. With words please, use, a, workflow, the start i =
// 0 fails on its first word and i = 1 matches use, a, workflow; "use a big workflow" does not
// match. An empty pattern would match everything, so a pattern needs at least one word.
bool has_run(const std::vector<std::string>& words, std::span<const std::string_view> pattern) {
    if (words.size() < pattern.size()) return false;
    for (std::size_t i = 0; i + pattern.size() <= words.size(); ++i) {
        bool all = true;
        for (std::size_t k = 0; k < pattern.size() && all; ++k) all = words[i + k] == pattern[k];
        if (all) return true;
    }
    return false;
}

// Sample for the fan-out section of the prompt. As a raw string it passes backslash escapes on to
// the script language unchanged. The schema on the first call is what lets found.files be read as
// a list, and filter(Boolean) drops null results before the join.
constexpr std::string_view audit_example = R"(export const meta = {
  name: 'audit-tools',
  description: 'Audit every tool file for missing path checks',
  phases: ['Discover', 'Audit', 'Report'],
}

phase('Discover')
const found = await agent('List the source files in the tools folder of this project. Return their paths.', {
  schema: {
    type: 'object',
    required: ['files'],
    properties: { files: { type: 'array', items: { type: 'string' } } },
  },
})
log(`auditing ${found.files.length} files`)

phase('Audit')
const findings = await pipeline(
  found.files,
  (file) => agent(`Audit ${file} for paths used without validation. Quote each place you find.`, { label: file }),
  (audit) => agent(`Try to refute this finding. Reply "confirmed" or "refuted" with the reason.\n\n${audit}`),
)

phase('Report')
const kept = findings.filter(Boolean)
return await agent(`Merge these audits into one ranked list, most severe first.\n\n${kept.join('\n\n')}`)
)";

// Sample for the several-angles section. parallel takes functions without arguments, so each agent
// call is wrapped in an arrow function. The length test covers three null drafts, which would
// leave the last agent nothing to weigh.
constexpr std::string_view angles_example = R"(export const meta = {
  name: 'three-angles',
  description: 'Draft a plan from three angles, then choose between them',
  phases: ['Draft', 'Choose'],
}

phase('Draft')
const drafts = await parallel([
  () => agent(`Plan this work, putting correctness above all: ${args}`, { label: 'correctness' }),
  () => agent(`Plan this work with the smallest change that does it: ${args}`, { label: 'smallest' }),
  () => agent(`Plan this work for long-term maintenance: ${args}`, { label: 'maintenance' }),
])

phase('Choose')
const plans = drafts.filter(Boolean)
if (plans.length === 0) {
  return 'every draft failed'
}
return await agent(`Weigh these plans and recommend one, saying why.\n\n${plans.join('\n\n---\n\n')}`)
)";

}  // namespace

// The order of the tests decides, not the position in the text: "a dynamic workflow, so use a
// workflow" gives "use a workflow". Words must match whole, so "use a workflows" gives nullopt.
// The returned views point at string literals and stay valid after text is gone.
std::optional<std::string_view> workflow_trigger(std::string_view text) {
    static constexpr std::array<std::string_view, 3> use{"use", "a", "workflow"};
    static constexpr std::array<std::string_view, 3> run{"run", "a", "workflow"};
    static constexpr std::array<std::string_view, 3> as{"as", "a", "workflow"};
    static constexpr std::array<std::string_view, 2> dynamic{"dynamic", "workflow"};
    static constexpr std::array<std::string_view, 1> word{"orbweave"};
    const auto words = trigger_words(text);
    if (has_run(words, use)) return "use a workflow";
    if (has_run(words, run)) return "run a workflow";
    if (has_run(words, as)) return "as a workflow";
    if (has_run(words, dynamic)) return "dynamic workflow";
    if (has_run(words, word)) return "orbweave";
    return std::nullopt;
}

// The count picked by size is advice to the model, while max_agents and max_items are stated as
// hard limits. They should be the values the run is really held to, since the model plans its
// script around them.
std::string authoring_prompt(settings::WorkflowSize size, std::uint32_t max_agents, std::uint64_t max_items) {
    constexpr std::string_view aim = "Aim for fewer than {} agents unless the task clearly needs more. This is "
                                     "guidance, not a limit.";
    std::string guidance;
    // There is no default case: a value outside these four leaves guidance empty, and the prompt
    // is still built without a size hint.
    switch (size) {
        case settings::WorkflowSize::Small: guidance = fmt::format(fmt::runtime(aim), 5); break;
        case settings::WorkflowSize::Medium: guidance = fmt::format(fmt::runtime(aim), 15); break;
        case settings::WorkflowSize::Large: guidance = fmt::format(fmt::runtime(aim), 50); break;
        case settings::WorkflowSize::Unrestricted:
            guidance = "Size the workflow to the task because no agent-count guideline is set.";
            break;
    }
    // The arguments fill the {} marks by position: guidance ends the first paragraph, the three
    // numbers go into the Limits section and the samples into their code fences. Literal braces in
    // the template must be doubled, so ${{...}} comes out as ${...}. The samples are full of
    // single braces but are passed as arguments, which fmt does not scan. Each ends in a line
    // break, so the closing fence after its mark starts a new line.
    return fmt::format(
        R"(# Writing a dynamic workflow

The user asked for this task to run as a dynamic workflow. Call the `run_workflow` tool with a script that orchestrates child agents, instead of working through the task turn by turn yourself. Write the script once and let it run: intermediate results stay in script variables rather than in your context, which is what lets one run coordinate far more agents than a conversation can. {}

## The language

A script is a small, fixed subset of JavaScript. It is not JavaScript: anything outside this list is an error.

Statements: `const`, `let`, assignment, `if` / `else`, `for (const item of list)`, `while`, `break`, `continue`, `return`, expression statements, and top-level `await`.

Expressions: numbers, strings, template strings with `${{...}}`, `true`, `false`, `null`, array and object literals, `.field`, `[index]`, calls, arrow functions, `await`, `!`, unary `-`, `+ - * / %`, `=== !==`, `< <= > >=`, `&& || ??`, and `a ? b : c`.

Not available, with what to use instead:
- counted `for`, `++`, `--`: use `for ... of` or `pipeline`.
- `==`, `!=`: use `===` and `!==`.
- `function`, `class`, `var`: use `const` and arrow functions.
- `try` / `catch` / `throw`: an agent that fails returns null, so test for null instead.
- `import`, `require`: a script loads no modules and touches no files.
- `typeof`, `instanceof`: use `Array.isArray(value)` or `value === null`.
- spread, `?.`, destructuring and computed object keys: not available.
- `Date.now()`, `Math.random()`, `new Date()`: a script must be repeatable so a stopped run can resume; pass a timestamp or a seed in through `args`.

## What a script can call

- `agent(prompt, options?)`: starts one child agent with the prompt and waits for its answer.
- `parallel(tasks)`: runs an array of zero-argument functions at the same time; the results come back in input order.
- `pipeline(items, ...stages)`: passes every item through each stage in turn, the items processed at the same time; the results come back in input order.
- `phase(title)`: names the group of the agents that follow in the progress view.
- `log(message)`: adds a line above the phases in the progress view.
- `args`: the input the workflow was invoked with. `cwd`: the working directory.
- Global functions: `JSON.stringify`, `JSON.parse`, `Object.keys`, `Object.values`, `Object.entries`, `Array.isArray`, `Math.min`, `Math.max`, `Math.floor`, `Math.ceil`, `Math.abs`, `Math.round`, `Number`, `String`, `Boolean`, `parseInt`, `parseFloat`, `isNaN`.
- Array members: `length`, `map`, `filter`, `find`, `some`, `every`, `slice`, `join`, `push`, `includes`, `indexOf`, `concat`, `flat`, `reverse`, `sort`.
- String members: `length`, `split`, `trim`, `toLowerCase`, `toUpperCase`, `includes`, `indexOf`, `startsWith`, `endsWith`, `slice`, `replace`, `replaceAll`, `padStart`, `padEnd`.

The options of `agent()`, all optional: `label` (its name in the progress view), `phase` (overrides the current phase), `model` (such as `sonnet` or `haiku`), `effort` (such as `low` or `high`), `schema` (a JSON Schema the answer must match), `timeoutMs` and `retries`.

## Two rules that decide whether a script works

1. `agent()` returns **null** when its agent is stopped or fails. `parallel` and `pipeline` keep those nulls in place so results line up with the input. Drop them with `.filter(Boolean)`, and never read a field of an agent result without knowing it is not null.
2. `agent()` returns **text** unless a `schema` is passed. Pass one whenever the script reads fields or iterates a list from the answer. Without one you get a string and `.files` on it is an error.

## Limits

Up to {} agents in one run, up to {} items in a single `parallel` or `pipeline` call, and up to {} agents running at once. A script that exceeds one of these fails rather than quietly doing less.

## Write a good workflow, not just a big one

The value of a workflow is its pattern, not its agent count. Prefer shapes that give a more trustworthy answer than one pass: independent agents that check or try to refute each other's findings, drafts from several angles that are weighed against each other, check-and-fix rounds repeated until they stop making progress. Give each agent one bounded task and enough context to do it. Agents share one working directory: parallel writers get separate files, or the work fans out for reading and the writing stays in one place.

## Example: fan out over files, then verify

```js
{}```

## Example: several angles, then choose

```js
{}```

Give `run_workflow` a short kebab-case `name`, a one-sentence `description` and the `script`. A script that does not parse gets an error naming the line and a supported alternative; fix it and send it again.)",
        guidance, max_agents, max_items, ralo_workflow::workflow::kMaxRunningAgents, audit_example, angles_example);
}

}  // namespace ralo_coding::workflows::prompt
