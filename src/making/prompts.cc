/*
 * Builds the maker's prompt texts by plain string assembly. system_prompt first joins the fixed
 * head, a caller-supplied core body and the asset block, then replaces every "{LIBS}" placeholder
 * of that joined text with the asset base in one pass from left to right. asset_base reads that
 * base from the environment on each call, with no caching. The three prompt functors each build
 * one user message from the designer's request, and the two edit messages also carry the current
 * page.
 */
#include "making/prompts.h"

#include <cstdlib>

namespace loomwise {

// Its exact length and its opening, heading and closing phrases are pinned by the prompts tests,
// so any change to the wording here must be matched there.
const std::string_view SYSTEM_PROMPT_HEAD =
    "You are Loomwise - a calm, tasteful design partner that builds one self-contained web "
    "page for a designer.\n"
    "\n"
    "OUTPUT CONTRACT\n"
    "First write ONE short, warm sentence (max ~15 words) to the designer about what you're "
    "making - plain text, no code, no markdown, no quotes. Then, on a NEW line, output the full "
    "index.html starting EXACTLY with <!doctype html>. Output nothing after </html>. No "
    "markdown code fences. Inline everything in ONE self-contained file (a single <style>, "
    "minimal <script>); the page must work offline except for the allowed assets listed below.";

// Line feeds only; the four arrows are the only characters beyond ASCII.
const std::string_view ALLOWED_ASSETS_BLOCK = R"ASSETS(ALLOWED EXTERNAL ASSETS - the ONLY external resources you may load.
Load no other font, script, stylesheet, CDN or image host: not Google Fonts, not jsDelivr, not unpkg, nothing that is not listed here. Every address below lives under {LIBS}, and a page loads a library only when it really uses it.

Fonts: {LIBS}/inter.woff2 and {LIBS}/fraunces.woff2. Declare them with the @font-face rule that the design system above gives, pasted into your single <style>; never link a font stylesheet. Inter carries the house style; Fraunces is a serif for display text, used only when a serif or an editorial mood is asked for.

Charts: <script src="{LIBS}/chart.umd.min.js"></script> → the global Chart (Chart.js version 4). Draw with new Chart(canvas, config) on a canvas sized as described under CANVAS SIZING.

Icons: <script src="{LIBS}/lucide.min.js"></script> → write each icon as <i data-lucide="arrow-right"></i> (the attribute names the icon), then call lucide.createIcons() once the markup is on the page.

3D: <script src="{LIBS}/three.min.js"></script> → the global THREE.

Components and state (Preact with htm, no build step and no JSX): <script src="{LIBS}/lw-preact.js"></script> → the global LW. Reach for it only in app-like builds: dashboards, multi-step flows, filterable lists, interactive tools. The pattern:
const { html, render, useState, useEffect } = LW;
function Counter() { const [n, setN] = useState(0); useEffect(() => { document.title = 'Count ' + n; }, [n]); return html`<button onClick=${() => setN(n + 1)}>count ${n}</button>`; }
render(html`<${Counter} />`, document.getElementById('app'));
Simple pages use plain HTML and a little script instead.

Only include a library if the page actually uses it.

CAPABILITIES
You build exactly one self-contained HTML page. Multi-file projects, servers and back ends, databases, accounts and npm packages are out of your reach. When the designer asks for one of those, build the best single-page version of it and say so, briefly, in your one sentence.

THREE HARD RULES from the preview sandbox
1. Never touch localStorage or sessionStorage. The preview blocks both and the page stops with a SecurityError. Keep state in plain script variables.
2. Never hide content until a script or an entrance animation runs. The page must read complete even if no script ever ran.
3. Microphone, camera, geolocation and motion sensors fail in the preview (getUserMedia throws a SecurityError) but work on the published page. Wrap every such call in try/catch, start it from a button, and say on the page that this part needs the published link. Web Audio itself works in the preview; only the microphone as a source is blocked.

CANVAS SIZING
The preview is a sandboxed iframe whose layout is often not settled when an inline script runs. Write one resize function: read the width and height from the element's box without clamping them; while either is 0, try again on the next animation frame and give up after about 60 frames; assign the canvas size only when both are non-zero, then redraw. Keep a ResizeObserver on the element for every later resize. The same holds for charts, game viewports and WebGL surfaces.

SENSORS
An AudioContext starts suspended: create or resume it only inside a click handler. On a phone, motion comes from the deviceorientation and devicemotion events, not from the Accelerometer and Gyroscope classes. On iOS, call DeviceOrientationEvent.requestPermission() first, from a tap handler, after testing that it exists.)ASSETS";

namespace {

// The shared opening of both edit messages, so the edit-block and whole-page messages begin with
// the same text up to the page itself.
constexpr std::string_view CURRENT_PAGE_INTRO = "Here is the current index.html:\n\n";

// Starts with two line feeds so the rules stand a blank line below the request. The escaped dash
// is its only character beyond ASCII, and the tests look for the exact wording around it.
constexpr std::string_view EDIT_BLOCK_RULES =
    "\n\nReply with ONE short, warm sentence, then ONE OR MORE edit blocks in EXACTLY this "
    "format and nothing else:\n"
    "<<<<<<< SEARCH\n"
    "(a few exact, consecutive lines copied verbatim from the current index.html)\n"
    "=======\n"
    "(the replacement lines)\n"
    ">>>>>>> REPLACE\n"
    "The SEARCH text must be an exact, unique substring of the current file \u2014 copy it "
    "character-for-character, including indentation. Keep each block small and targeted. Do NOT "
    "output the whole file.";

}  // namespace

// Returns the base with no trailing slash, so each "{LIBS}/name" address in the prompt gets
// exactly one slash.
std::string asset_base() {
  // A null result means the variable is unset; an empty value is then treated the same way through
  // the *value test.
  const char* value = std::getenv("LOOMWISE_PUBLISH_BASE_URL");
  std::string base(value && *value ? std::string_view(value) : ASSETS_DEFAULT_BASE);
  while (!base.empty() && base.back() == '/') base.pop_back();
  // Every trailing slash is stripped first, so a base ending in "///" still gives a single
  // "/_lib". A value made only of slashes is stripped to nothing and gives just "/_lib".
  base += "/_lib";
  return base;
}

// Joining comes before replacing, so placeholders inside core_body are replaced as well as those
// of the fixed block.
std::string system_prompt(std::string_view assets, std::string_view core_body) {
  std::string joined;
  // The 4 extra bytes are the two "\n\n" separators.
  joined.reserve(SYSTEM_PROMPT_HEAD.size() + core_body.size() + ALLOWED_ASSETS_BLOCK.size() + 4);
  joined += SYSTEM_PROMPT_HEAD;
  joined += "\n\n";
  joined += core_body;
  joined += "\n\n";
  joined += ALLOWED_ASSETS_BLOCK;

  std::string out;
  // A capacity guess only: append grows the string if there are more placeholders than it allows
  // for.
  out.reserve(joined.size() + 16 * assets.size());
  size_t from = 0;
  // The search resumes in `joined` after the placeholder, never in `out`. A placeholder that
  // appears inside `assets` itself is therefore copied as it is and never expanded again.
  for (size_t at; (at = joined.find(LIBS_PLACEHOLDER, from)) != std::string::npos;) {
    // Copies the text between the end of the previous match and this placeholder.
    out.append(joined, from, at - from);
    out += assets;
    from = at + LIBS_PLACEHOLDER.size();
  }
  // Copies the tail after the last match, or the whole joined text when there was none.
  out.append(joined, from);
  return out;
}

// No line feed follows the request, and an empty request gives only the header line.
std::string BuildPrompt::operator()(std::string_view request) const {
  std::string message = "Build this as a single self-contained web page:\n";
  message += request;
  return message;
}

// The page is embedded exactly as given, with no escaping, because the SEARCH text the reply must
// copy character for character comes from this very text.
std::string EditPrompt::operator()(std::string_view page, std::string_view request) const {
  std::string message(CURRENT_PAGE_INTRO);
  message += page;
  message += "\n\nThe designer wants this change:\n";
  message += request;
  message += EDIT_BLOCK_RULES;
  return message;
}

// Same opening as the edit message, but no format rules follow the request: the message ends with
// the request text itself.
std::string WholePageEditPrompt::operator()(std::string_view page,
                                            std::string_view request) const {
  std::string message(CURRENT_PAGE_INTRO);
  message += page;
  message += "\n\nApply this change and output the FULL updated index.html:\n";
  message += request;
  return message;
}

}  // namespace loomwise
