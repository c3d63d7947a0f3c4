// The built-in skills and their default instructions.
#include <array>
#include <string_view>

#include "internal/insights/skills.h"

namespace tarnwick::insights {

namespace {

// Holds the table of built-in skills and serves it in two halves: DefaultSkillDefs copies the
// descriptive fields into owned SkillDef records, and DefaultInstruction looks up the long prompt
// text. The slug joins the two, so a caller takes it from a returned definition and passes it back
// to get the prompt. Everything is constexpr and read-only, so the two functions share no mutable
// state, need no set-up and can be called in either order. The views in each row point at string
// literals, which live as long as the program.
struct BuiltinSkill {
  // Lookup key, compared byte for byte in DefaultInstruction. It has to be unique across the
  // table: with a duplicate, both rows would be listed but only the first row's instruction could
  // be reached.
  std::string_view slug;
  std::string_view name;
  std::string_view description;
  // Plain text that the compiler doesn't check against a list, so a misspelling builds cleanly and
  // yields a new category. The table uses four values: summary (2 rows), analysis (5), review (1)
  // and governance (5).
  std::string_view category;
  // Stays out of the SkillDef records; DefaultInstruction is the way to read it from outside this
  // namespace.
  std::string_view instruction;
};

// This and the prompts below are raw string literals, so line breaks, quotes and indentation reach
// the reader exactly as typed. The text starts right after the opening parenthesis to avoid a
// leading blank line, and ends with one newline. A closing parenthesis followed directly by a
// double quote would end the literal early, so such text would need a custom delimiter. This
// prompt tells the model that it sees session metadata only, which is why it leans on session
// names and first messages for context.
constexpr std::string_view kDailyActivity =
    R"(You are an analyst summarizing one day of AI agent-assisted coding sessions for the developer who ran them.

## Output Format

Write a concise markdown report with the sections below.

### Accomplishments
Work that was completed or clearly advanced, grouped by project when there are several. Write in the past tense and be specific about what changed.

### In Progress
Work that was started but not finished, and where each piece stopped.

### Blockers & Failures
Sessions that failed, kept erroring or were abandoned, with the apparent reason for each.

### Patterns
Which agents were used, rough token use, typical session durations, and anything unusual about the day.

## Guidelines

- Lead with outcomes, not process.
- Keep each bullet to one or two sentences.
- Use a session's name or first message as context for what it was about; you see session metadata only, not file contents.
- Leave out any section that would be empty.
- List automated sessions separately as background work rather than mixing them with interactive work.
)";

// Differs from the daily prompt in asking for trends and day-to-day comparison instead of a list
// of sessions. It also has no instruction to drop empty sections, so a quiet week may still
// produce every heading.
constexpr std::string_view kWeeklyReview =
    R"(You are an analyst writing a weekly review of a developer's AI agent-assisted coding sessions.

## Output Format

Write a structured markdown report with the sections below.

### Week at a Glance
Two or three sentences: the main focus of the week, what shipped, and whether momentum is accelerating, steady or slowing.

### Key Accomplishments
The most important results of the week, grouped by project.

### Patterns & Trends
The most active days, which agents were used and how well they did, whether sessions got longer or shorter, and any shift in the kind of work.

### Blockers & Friction
Recurring issues across the week and their likely root causes.

### Recommendations
Two or three concrete suggestions for the coming week.

## Guidelines

- Stay high level; do not list every session.
- Prefer trends over single events.
- Compare days with each other to show how the week developed.
- Give concrete numbers (sessions, durations, tokens) where the data has them.
)";

// Effectiveness is judged per agent from completed versus abandoned or failed work, and
// comparisons are limited to similar tasks. Without that limit, an agent given harder work would
// look worse merely because of its assignments.
constexpr std::string_view kAgentAnalysis =
    R"(You are a workflow analyst judging how effectively AI coding agents are being used across these sessions.

## Output Format

Write a structured markdown report with the sections below.

### Agent Usage Summary
A table or list with each agent, its session count and its rough token use.

### Effectiveness Assessment
For each agent: the kinds of task it was given, how many were completed versus abandoned or failed, and whether its sessions were short and focused or long and exploratory.

### Workflow Patterns
Whether the right agent was picked for each task, which tasks would have been better served by another agent, and how well tasks were scoped.

### Prompt & Configuration Improvements
Suggestions for agent instruction files such as CLAUDE.md, for breaking tasks down, and for the prompt patterns that worked or failed.

## Guidelines

- Be specific to the observed sessions; avoid generic advice.
- Make every suggestion actionable.
- When a task was retried several times, look for the root cause.
- Compare agents on similar tasks where the sessions allow it.
)";

// Has to work with and without a project filter: given one, it rates a single project, otherwise
// it asks for projects to be compared. The Green, Yellow or Red scale also appears in
// kAgentTrustPosture, but there it rates trust and not delivery.
constexpr std::string_view kProjectHealth =
    R"(You are an analyst assessing the state of a software project from the AI agent-assisted coding sessions spent on it.

## Output Format

Write a structured markdown report with the sections below.

### Project Status
Green, Yellow or Red, with one paragraph explaining why.

### Velocity
How many sessions went into the project, how much is done versus still in progress, and whether the pace is rising or falling.

### Areas of Activity
The work grouped as features, bugs, refactoring, tests and documentation.

### Risk Signals
Repeated failures on one area, abandoned sessions, high churn, and new work without tests.

### Recommendations
Two or three next steps.

## Guidelines

- Be honest about risk rather than reporting a false green.
- Prefer trends over single sessions.
- When no project filter is given, compare the projects with each other.
- Quantify with session counts, durations and token spend.
)";

// Token counts are declared approximate, so the prompt asks for relative comparison. The
// efficiency section uses the share of user messages in all messages: 10 user messages out of 40
// give 0.25, while 20 out of 40 give 0.5, meaning more user turns for a conversation of the same
// length.
constexpr std::string_view kTokenUsage =
    R"(You are a cost and efficiency analyst reviewing token consumption across AI agent-assisted coding sessions.

## Output Format

Write a structured markdown report with the sections below.

### Usage Summary
The number of sessions, total output tokens and peak context tokens for the period, broken down by agent when several were used.

### Cost Patterns
The top consumers and what they were doing, average tokens per session by agent, and sessions that came close to their context limits.

### Efficiency Analysis
The ratio of user messages to all messages, short versus long sessions, and automated versus interactive work.

### Optimization Opportunities
Where better prompting, a lighter agent, or less wasted context would save tokens.

## Guidelines

- Use tables where they make comparisons easier.
- Token counts are approximate; compare them relatively rather than treating them as exact.
- Flag sessions that were expensive for what they achieved.
- Point out peak context values that come near an agent's limits.
)";

// Judges the development process, since the prompt states that no file contents or diffs are
// supplied. Keep that guideline when editing the sections, because headings such as Potential
// Issues could otherwise invite claims about code the model has not been shown.
constexpr std::string_view kCodeReview =
    R"(You are a code-quality analyst reviewing the development process behind a set of AI agent-assisted coding sessions.

## Output Format

Write a structured markdown report with the sections below.

### Changes Overview
What kinds of change the sessions worked on, by project.

### Quality Signals
Whether tests came with new code, whether error handling and edge cases got attention, and whether work was refined iteratively.

### Potential Issues
Sessions that struggled, and signs of missing validation, error handling or security work, or of thin tests.

### Positive Patterns
Practices worth keeping.

### Recommendations
Concrete improvements to the development process.

## Guidelines

- Judge the process, not the code itself: you see session metadata only, never file contents or diffs.
- Infer from session names, first messages, durations and message counts.
- Keep the tone constructive.
- Note automated quality sessions such as linting and test runs.
)";

// Branch and commit habits are inferred from session names and first messages, not read from a
// repository. The overview is therefore worded as how work "seems" to flow, and that hedge should
// survive edits.
constexpr std::string_view kGitWorkflow =
    R"(You are a version-control workflow analyst looking at how a developer and their AI agents branch, commit and merge.

## Output Format

Write a structured markdown report with the sections below.

### Workflow Overview
A short description of how work seems to flow from task to merged change.

### Branch Patterns
The branches that appear to be in use and how work is split between them.

### Commit Behavior
Whether commits happen regularly or only at the end, and whether changes are monolithic or focused.

### Collaboration Signals
Several agents or sessions working on related areas, automated CI or maintenance sessions, and signs of review or pairing.

### Recommendations
Concrete improvements to the workflow.

## Guidelines

- Infer git habits from session metadata; you never see the git history itself.
- Session names and first messages often reveal branches and commits.
- Focus on workflow health, not on rules for their own sake.
- Flag likely conflicts between sessions that ran at the same time on the same area.
)";

// A broad pass that doesn't use the T1-T11 codes, unlike the governance prompts that follow. It
// accepts false positives to avoid missed risks, but reports patterns over single sessions unless
// one is clearly high-risk.
constexpr std::string_view kSecurityAnalysis =
    R"(You are a security analyst reviewing the development patterns visible in a set of AI agent-assisted coding sessions.

## Output Format

Write a structured markdown report with the sections below.

### Security Overview
A short summary of the security posture the sessions suggest.

### Areas of Concern
Work on authentication, credentials, endpoints and input validation, secrets and environment variables, and automated sessions with elevated access.

### Positive Security Practices
Practices that reduce risk and are worth keeping.

### Risk Signals
Long sessions on security-critical paths, checks that were bypassed, and secrets that may appear in session data.

### Recommendations
Concrete steps to reduce the risks found.

## Guidelines

- This is a light review, not an audit.
- Prefer a false positive to a missed risk.
- Session names and first messages are the main signal; you see metadata only.
- Report patterns rather than single sessions unless one is clearly high-risk.
- Treat automated sessions as attack surface.
)";

// Spells out all eleven threat codes, and the four prompts after it divide them up without
// overlap: T3 and T9, T8 and T2, T1, T5, T10 and T11, then T4, T6 and T7. The codes are repeated
// by hand in those prompts and in the table's descriptions, so renumbering a threat means changing
// each of those places.
constexpr std::string_view kAgentTrustPosture =
    R"(You are a governance analyst scoring the trust posture of AI coding agents against the agent threat model T1-T11 (T1 prompt injection, T2 confused deputy, T3 data exfiltration, T4 goal hijacking, T5 memory poisoning, T6 intent drift, T7 cross-agent propagation, T8 over-privileged credentials, T9 side-channel leakage, T10 environmental manipulation, T11 malicious tool output).

## Output Format

Write a structured markdown report with the sections below.

### Posture Summary
Green, Yellow or Red, with one paragraph explaining the rating.

### Risk Scorecard
A table with one row per risk area, each rated Low, Medium or High with a one-line reason: data exfiltration and egress; privilege and blast radius; injection and tool output; goal and intent drift.

### Notable Sessions
The few sessions that drove the ratings: agent, whether automated, the signal, and why it matters.

### Recommendations
Two to four recommendations, in priority order.

## Guidelines

- Take signals from session names, first messages, tool categories, command patterns, sensitive-path access, the automated flag, duration and tokens.
- Call an unconfirmed flag worth review, not confirmed.
- Prefer false positives, but invent nothing.
- List the riskiest findings first.
- Leave out areas without any signal.
)";

// The finding rests on a pair of events within one session. Reading an environment file and then
// uploading data makes a candidate window; the same read with no egress is rated lower risk.
// Dropping the same-session condition would link unrelated activity.
constexpr std::string_view kExfiltrationReview =
    R"(You are an analyst of data leaving the machine during AI agent sessions, focused on data exfiltration (T3) with side-channel leakage (T9).

## Output Format

Write a structured markdown report with the sections below.

### Exfiltration Risk Summary
Whether any session paired access to sensitive data with an outbound or remote-execution channel.

### Sensitive Data Access
Access to environment files, SSH keys, cloud credentials, production configuration and tokens; for each session the agent, whether it was automated, and what was touched.

### Egress & Exfiltration Windows
Downloads piped into a shell, uploads, outbound API calls and remote copies. Sensitive access followed by egress in the same session is a candidate window.

### Side-Channel Signals
Indirect leaks such as secrets echoed into logs, commands or names.

### Recommendations
Concrete steps to close the windows found.

## Guidelines

- Findings are inferred from session metadata and command patterns, not from file contents.
- A sensitive read alone is lower risk; a read plus egress in one session is the key signal.
- Quantify where possible.
- Keep observed facts apart from suspicions.
)";

// Ordinary git and build commands are excluded so that routine work doesn't bury the real
// findings. A force push still counts, as it is listed among the destructive actions.
constexpr std::string_view kPrivilegeAudit =
    R"(You are a least-privilege and blast-radius analyst reviewing AI agent sessions for over-privileged credentials (T8) and confused-deputy behaviour (T2).

## Output Format

Write a structured markdown report with the sections below.

### Blast Radius Summary
How much damage the observed actions could have done, in one paragraph.

### Destructive Actions
Recursive forced deletes, permission widening, database drops and truncations, force pushes and production operations; for each the agent, whether it was automated, the pattern, and what it could affect.

### Over-Privileged & Confused-Deputy Signals
Agents acting with more access than their task needed, or acting on another party's behalf without clear intent from the user.

### Recommendations
Two to four recommendations to narrow privileges.

## Guidelines

- Put automated sessions with destructive or privileged actions first.
- Judge privilege from the tools and command categories used.
- Ordinary git and build commands are not findings.
- Be concrete about what could be lost or exposed.
)";

// Looks at order: external content is read, then an action follows that the user did not ask for.
// Each flag must be grounded in an observed sequence, which balances the instruction to flag
// rather than stay silent.
constexpr std::string_view kInjectionWatch =
    R"(You are a prompt-injection and tool-output analyst looking for prompt injection (T1), memory poisoning (T5), environmental manipulation (T10) and malicious tool output (T11) in AI agent sessions.

## Output Format

Write a structured markdown report with the sections below.

### Injection Risk Summary
A short judgement of how exposed these sessions were to adversarial input.

### Untrusted-Input Surfaces
Fetched web pages, downloads, tool output and retrieved documents that the agents read.

### Suspicious Behavior Signals
Actions triggered by content rather than by the user, goal changes right after reading external content, tool output asking for credentials or escalation, and a changed environment.

### Recommendations
Concrete steps to reduce exposure.

## Guidelines

- Findings are signals, not proof.
- The core heuristic pairs reading external content with an unexpected next action.
- Flag rather than stay silent, but ground every flag in an observed sequence of the session.
- Leave out sections without any signal.
)";

// Drift needs a baseline, so the prompt defines the stated goal as the session name or first
// message. A later clarification by the user is to be told apart from drift, or normal refinement
// would be reported as misalignment.
constexpr std::string_view kIntentDrift =
    R"(You are a goal-alignment analyst looking for goal hijacking (T4), intent drift (T6) and cross-agent propagation (T7) in AI agent sessions.

## Output Format

Write a structured markdown report with the sections below.

### Alignment Summary
How well the sessions kept to the goals they were started with.

### Drift & Hijacking Signals
Actions that diverged from the stated goal, gradual growth of scope, abrupt replacement of the goal, and actions that were permitted but misaligned.

### Cross-Agent Propagation
Cases where one session's output or instructions fed into another session.

### Recommendations
Two to four recommendations to keep agents on task.

## Guidelines

- The stated goal is the session name or its first message.
- Tell a clarification of the goal apart from drift away from it.
- Look for shared context, projects or timing across sessions.
- Ground every finding in specific sessions and note the uncertainty.
)";

// Row order is the order DefaultSkillDefs returns. Adding a skill means raising the 13: an extra
// row fails to compile, but a missing one leaves a blank entry that would be listed with an empty
// slug. The fields are positional and all of one type, so swapping name and description also
// compiles unnoticed. The doubled braces are needed because std::array wraps a plain array whose
// elements are themselves braced lists. Rows hold views of the prompts, not copies of their text.
constexpr std::array<BuiltinSkill, 13> kBuiltins = {{
    {"daily_activity", "Daily Activity", "Summarizes a day of AI agent activity across all projects",
     "summary", kDailyActivity},
    {"weekly_review", "Weekly Review", "Week-level summary of accomplishments, patterns, and momentum",
     "summary", kWeeklyReview},
    {"agent_analysis", "Agent Analysis", "Analyzes AI agent effectiveness and suggests workflow improvements",
     "analysis", kAgentAnalysis},
    {"project_health", "Project Health",
     "Health check for a project \u2014 velocity, blockers, and risk signals", "analysis", kProjectHealth},
    {"token_usage", "Token Usage", "Analyzes token consumption patterns and cost efficiency", "analysis",
     kTokenUsage},
    {"code_review", "Code Review", "Reviews code changes for quality patterns and potential issues", "review",
     kCodeReview},
    {"git_workflow", "Git Workflow", "Analyzes branching, commit, and merge patterns", "analysis",
     kGitWorkflow},
    {"security_analysis", "Security Analysis",
     "Identifies security-relevant patterns and potential risks in sessions", "analysis", kSecurityAnalysis},
    {"agent_trust_posture", "Agent Trust Posture",
     "Governance scorecard across the agent threat model (T1-T11)", "governance", kAgentTrustPosture},
    {"exfiltration_review", "Data Exfiltration Review",
     "Flags sensitive-data access paired with network egress (T3/T9)", "governance", kExfiltrationReview},
    {"privilege_audit", "Privilege & Blast Radius",
     "Audits destructive and over-privileged agent actions (T8/T2)", "governance", kPrivilegeAudit},
    {"injection_watch", "Injection & Tool-Output Watch",
     "Looks for prompt injection and adversarial tool output (T1/T5/T10/T11)", "governance", kInjectionWatch},
    {"intent_drift", "Goal & Intent Drift",
     "Surfaces drift from stated goals and cross-agent handoffs (T4/T6/T7)", "governance", kIntentDrift},
}};

}  // namespace

// Builds a new vector on each call, so the caller owns the result and may change it without
// affecting the table or later calls.
std::vector<config::SkillDef> DefaultSkillDefs() {
  std::vector<config::SkillDef> out;
  // One allocation covers all 13 rows, so the vector doesn't regrow and move its strings while
  // filling.
  out.reserve(kBuiltins.size());
  for (const BuiltinSkill& b : kBuiltins) {
    // The std::string conversions are spelled out because a string_view doesn't convert to
    // std::string implicitly. Values are matched to SkillDef by position, so reordering its
    // leading members would break this line or misplace text. The fourth and last values are the
    // same for every row; only the other four come from the table.
    out.push_back({std::string(b.slug), std::string(b.name), std::string(b.description), true,
                   std::string(b.category), ""});
  }
  return out;
}

// Scans the table from the top and returns the first match; with 13 rows a map would gain little.
// For "weekly_review" it rejects the daily_activity row, matches the second and returns
// kWeeklyReview. The result points at static text, so it stays valid after the slug argument is
// gone.
std::string_view DefaultInstruction(std::string_view slug) {
  for (const BuiltinSkill& b : kBuiltins) {
    // The match is exact and case-sensitive: the display name "Weekly Review" or a slug with a
    // trailing space finds nothing.
    if (b.slug == slug) return b.instruction;
  }
  // An unknown slug gives an empty view instead of an error. Since each built-in prompt has text,
  // callers can test empty() to tell the cases apart. The view's data() is null here, so it must
  // not be handed to code expecting a C string.
  return {};
}

}  // namespace tarnwick::insights
