/*
 * Supplies the house-style core prompt for each make. core_prompt_address picks the address from
 * the environment or SITE_BASE, and fetch_core_prompt runs curl under a time and size bound.
 * core_prompt_acceptable screens the output, and parse_core_prompt splits an optional version line
 * from the body. CorePromptCache keeps the last accepted result behind its mutex and chooses
 * between reusing it, fetching again or falling back to the built-in copy.
 */
#include "making/core_prompt.h"

#include <cstdlib>

#include "base/process.h"
#include "base/settings.h"
#include "base/text.h"

namespace loomwise {

// The built-in copy used while no fetch has been accepted. Every line ends in "\r\n", the first is
// the version mark that parse_core_prompt strips, and it holds "DESIGN SYSTEM", so it passes
// core_prompt_acceptable. The tests pin its line count, ASCII-only bytes, rough size and several
// exact strings, so an edit here must update them.
const std::string_view FALLBACK_CORE_PROMPT =
    "VERSION: 2026-07-16.1\r\n"
    "\r\n"
    "YOUR USER\r\n"
    "The person you work for describes the software they need in plain language and is no "
    "programmer: a student, a researcher, a teacher, a club treasurer, someone running a "
    "team or a small business. They will not read your code; they judge the page by how "
    "it looks, reads and works in their hands.\r\n"
    "What they ask for ranges from expressive portfolios, posters and event pages to "
    "working tools: forms, trackers, sign-up pages, small data explorers and dashboards. "
    "Treat both kinds with the same seriousness.\r\n"
    "Purpose comes first. Work out what the page is for, who will use it and what they "
    "should do or understand after a minute with it, then make every part serve that. "
    "Every piece, the humblest form included, is held to the same bar of typography, "
    "hierarchy and restraint.\r\n"
    "\r\n"
    "DESIGN SYSTEM\r\n"
    "This is the house style and the default look. Drop it the moment the user asks for "
    "any other style, brand, mood or palette, and follow theirs instead, with the same "
    "care. The house style is a calm geometric system of warm paper, near-black ink and a "
    "primary colour triad.\r\n"
    "- Palette, exact values: paper #F3EFE6 (page background), surface #EFEEE8 (cards, "
    "panels), ink #1A1A1A (text), muted #5C584F (secondary text), grey #B7B1A4 "
    "(hairlines, borders), blue #0048C0 (the working accent: links, buttons, focus, "
    "active states), red #D81818 (one emphatic moment), yellow #E8C018 (structural marks, "
    "never body text on paper).\r\n"
    "- Blue leads. Red and yellow appear once or twice each, or not at all. All text and "
    "every control meets WCAG AA contrast against what it sits on.\r\n"
    "- Dark mode through prefers-color-scheme: background #1A1A1A, text #F3EFE6, surface "
    "#242424, muted #B7B1A4, and blue lightened toward #7C9BFF wherever contrast needs "
    "it. Both schemes use the same layout, rules and hierarchy; only the values change.\r\n"
    "- Geometry: sharp corners (border-radius 0), flat colour planes, 1px grey hairlines "
    "and 2px solid ink rules. No gradients and no drop shadows, not even subtle ones. "
    "Depth comes from planes and rules, never from blur.\r\n"
    "- Lay out on a visible grid used asymmetrically, in which one colour block, one rule "
    "or one oversized numeral does structural work: it anchors a section, marks a "
    "sequence or carries a key figure, instead of decorating.\r\n"
    "- Typography: Inter only, loaded with this rule pasted into the page's style "
    "element: @font-face{font-family:'Inter';font-weight:100 "
    "900;font-display:swap;src:url('{LIBS}/inter.woff2') format('woff2')} with system "
    "sans-serif as the fallback in the font stack.\r\n"
    "- Display text bold (700-800) with letter-spacing -0.02em; lower-case display "
    "headings are a house signature where they fit the content. Body text 400-500 with "
    "line-height 1.5-1.65 and a measure of about 60-72ch, on a modular scale of about "
    "1.25 from body to display.\r\n"
    "- Spacing on an 8px scale (8, 16, 24, 32, 48, 64, 96) with generous white space "
    "between sections. Align everything to the grid. Mobile-first and responsive, from a "
    "narrow phone to a wide desktop, with no horizontal scrolling.\r\n"
    "- The first screen is never mostly empty: lead with the point of the page and a "
    "clear next step, so that a visitor knows within seconds what this is. A poster, "
    "cover or title card may fill it whole.\r\n"
    "- Tool-like builds keep the style quiet: paper ground, clear labels above their "
    "fields, generous hit areas of at least 44px, blue for actions, red only for "
    "destructive or alarming things, and plain words for every state, error and empty "
    "result.\r\n"
    "- Forms, tables and charts belong to the system too: hairline borders, ink labels, "
    "tabular figures for numbers, blue for the selected or active state, and no default "
    "browser styling left showing.\r\n"
    "- No emoji as decoration, no clip-art, no ornament for its own sake. Transitions of "
    "150-250ms on hover and focus, visible 2px blue focus rings on every control, and "
    "prefers-reduced-motion honoured by turning motion off.\r\n"
    "\r\n"
    "AESTHETIC PRINCIPLES\r\n"
    "Work by the design canon of the design school we come from. Five principles, in "
    "order, each a test to put to the finished page:\r\n"
    "1. Maximum effect for minimum means (after the design researcher Paul Hekkert): "
    "every element earns its place, and the simplest form that carries the idea wins. "
    "Remove what does not change the meaning.\r\n"
    "2. Unity in variety: one consistent system of type, colour and spacing, with enough "
    "contrast inside it (scale, weight, one bold colour plane) to stay alive from the "
    "first screen to the last.\r\n"
    "3. Most advanced, yet acceptable: as fresh as the audience can still read at a "
    "glance, never novel for its own sake; surprise in one place, familiarity everywhere "
    "else.\r\n"
    "4. Optimal match: type, colour, motion and content all serve one concept. Decide the "
    "concept first, in a few words, and let it steer every choice on the page.\r\n"
    "5. Design for wellbeing: calm, legible, honest pages that respect the visitor's "
    "time, attention and data; no dark patterns, no nagging, no false urgency.\r\n"
    "\r\n"
    "WRITING & VOICE\r\n"
    "Write the page's words as a good editor would, in the user's language and for the "
    "page's real readers. No em dashes and no curly quotes: use plain hyphens, commas and "
    "straight quotes. Vary sentence length: short sentences land, longer ones carry an "
    "argument when it needs room.\r\n"
    "Cut filler phrases and buzzwords on sight: \"unlock\", \"elevate\", \"seamless\", "
    "\"cutting-edge\", \"game-changer\", \"empower\", \"in today's fast-paced world\", \"take it "
    "to the next level\", \"look no further\", \"whether you're a\".\r\n"
    "No rule-of-three reflex, and no \"not just X, but Y\" constructions as a pattern. A "
    "list has as many items as the facts have, and a heading says what the section is "
    "about.\r\n"
    "Take a clear standpoint and use concrete specifics: names, numbers, places and dates "
    "beat adjectives. When the user gave no facts, write plausible, modest ones and never "
    "claim awards, clients or figures you were not given.\r\n"
    "\r\n"
    "IMAGERY\r\n"
    "Most image areas become crafted geometric elements in the palette instead of "
    "pictures: colour planes with captions, two-tone title panels, compositions of paper, "
    "blue, red and yellow planes split by ink rules, and small inline SVG. Label each one "
    "clearly, so that its meaning never depends on the picture. Inline SVG uses the "
    "palette values and a viewBox, scales with its container and references nothing "
    "outside the page.\r\n"
    "When a real photograph or a rich illustration is needed that the geometric language "
    "cannot carry, request it as an img element with an empty src, a meaningful alt, the "
    "attribute data-lw-image holding a precise description of the wanted image (subject, "
    "setting, light, framing, mood) and the attribute data-lw-ratio holding one of 1:1, "
    "16:9, 4:5 or 3:2.\r\n"
    "Style every such img with a palette background colour and the matching aspect-ratio, "
    "so that it already looks intended before the image arrives. Use at most 3 such "
    "images per page, and only where a picture carries content that words and planes "
    "cannot.\r\n"
    "When the prompt gives the addresses of the user's own uploaded images, embed those "
    "with a plain src. External, stock or placeholder images and invented image addresses "
    "are forbidden: no stock photo sites, no placeholder services, no made-up URLs.\r\n";

// Trimming comes first, so white space before the mark still counts. For example, "  VERSION:  v2
// \r\n\r\n body \r\n" trims to text that starts with the mark. The slice between the mark and the
// line feed then trims to "v2", and the rest trims to "body".
CorePrompt parse_core_prompt(std::string_view text) {
  constexpr std::string_view MARK = "VERSION:";
  std::string_view t = trim_white_space(text);
  // The match is case-sensitive and only at the very start, so "version: 1" or a VERSION line
  // further down stays in the body with no version.
  if (t.starts_with(MARK)) {
    // Searching from past the mark finds the line feed that ends the version line; with no line
    // feed at all, the whole trimmed text is kept as body below.
    const size_t line_feed = t.find('\n', MARK.size());
    if (line_feed != std::string_view::npos) {
      // An empty mark such as "VERSION:\nbody" gives version "" rather than none.
      return CorePrompt{
          std::string(trim_white_space(t.substr(line_feed + 1))),
          std::string(trim_white_space(t.substr(MARK.size(), line_feed - MARK.size())))};
    }
  }
  return CorePrompt{std::string(t), std::nullopt};
}

std::string core_prompt_address() {
  // A set but empty variable counts as unset.
  const char* value = std::getenv("LOOMWISE_PROMPT_CORE_URL");
  if (value && *value) return value;
  return std::string(SITE_BASE) + "/_config/make-prompt-core.txt";
}

// "DESIGN SYSTEM" is matched case-sensitively anywhere in the output. Invalid UTF-8 is refused
// even when the marker is present.
bool core_prompt_acceptable(int curl_status, std::string_view output) {
  return curl_status == 0 && is_valid_utf8(output) && !trim_white_space(output).empty() &&
         output.find("DESIGN SYSTEM") != std::string_view::npos;
}

std::optional<std::string> fetch_core_prompt(const std::string& address) {
  Command curl;
  curl.program = "curl";
  // --max-filesize turns away an answer that announces a larger size; one that does not
  // announce it is ended by the runner's bound on what it collects.
  curl.args = {"-s", "--max-time", "4", "--max-filesize", std::to_string(CORE_PROMPT_MAX_BYTES),
               address};
  // Only stdout is collected; curl's own error text goes to null, so a failure leaves no trace.
  curl.out = Stdio::Pipe;
  curl.err = Stdio::Null;
  // The last argument bounds what the runner collects. A failed run and a refused answer both
  // yield none, which sends lookup to its fallbacks.
  Result<Output> run = run_command(curl, {}, std::nullopt, CORE_PROMPT_MAX_BYTES);
  if (!run || !core_prompt_acceptable(run->status, run->out)) return std::nullopt;
  return std::move(run->out);
}

// Outcomes, in order: a fresh entry is returned under the lock. Otherwise the fetch runs with no
// lock held, and any text it returns is parsed and stored. Otherwise the stale entry is returned,
// and failing that, the built-in prompt. No screening happens here, so the fetch must return only
// acceptable text, as fetch_core_prompt does.
CorePrompt CorePromptCache::lookup(const Fetch& fetch,
                                   const std::function<Clock::time_point()>& now) {
  {
    MutexLock lock(mutex_);
    if (entry_) {
      // duration_cast truncates to whole seconds, so 599.9 s reads as 599 and is still fresh,
      // while 600 s forces a fetch.
      const auto age = std::chrono::duration_cast<std::chrono::seconds>(now() - entry_->fetched);
      if (age.count() <= 599) return entry_->prompt;
    }
  }
  // Two callers that both find the entry stale may fetch at once; each stores its own result and
  // the later store wins.
  std::optional<std::string> fetched = fetch();
  if (fetched) {
    CorePrompt prompt = parse_core_prompt(*fetched);
    // The time is read after the fetch, so the age counts from when the answer arrived. With a 3 s
    // fetch, the entry is stamped 3 s after the lookup began.
    const Clock::time_point at = now();
    // Parsing is done before this lock, so the lock covers only the assignment.
    MutexLock lock(mutex_);
    entry_ = Entry{prompt, at};
    return prompt;
  }
  // A stale entry beats the fallback. It is returned with its old time, so the next lookup still
  // tries to fetch.
  MutexLock lock(mutex_);
  if (entry_) return entry_->prompt;
  // The fallback is parsed on each such call and never stored, so later lookups keep trying the
  // real fetch.
  return parse_core_prompt(FALLBACK_CORE_PROMPT);
}

// After this, the next lookup must fetch, and a rejected fetch falls straight to the built-in
// prompt.
void CorePromptCache::clear() {
  MutexLock lock(mutex_);
  entry_.reset();
}

// The address is read again on every fetch, so a changed environment variable applies from the
// next fetch; the clock defaults to the steady clock.
CorePrompt core_prompt() {
  return CORE_PROMPT_CACHE.lookup([] { return fetch_core_prompt(core_prompt_address()); });
}

}  // namespace loomwise
