/*
 * Tests the core prompt helpers and the cache: parse cases as a table, the fixed shape of the
 * built-in prompt, and the acceptance rule. Cache behaviour is tested through CacheRig, which
 * scripts the fetch answer and moves a fake clock by hand so that ages are exact.
 */
#include "making/core_prompt.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace loomwise {
namespace {

using namespace std::chrono_literals;
using Clock = CorePromptCache::Clock;

// Each row is input text, expected body and expected version. The rows cover CRLF and padding, a
// missing line feed, a mark that is not first, a lower-case mark and an empty version.
TEST(CorePrompt, ParseCases) {
  const struct {
    const char* text;
    const char* body;
    std::optional<std::string> version;
  } cases[] = {
      {"VERSION: 7\nDESIGN SYSTEM x\n", "DESIGN SYSTEM x", "7"},
      {"  VERSION:  v2 \r\n\r\n body \r\n", "body", "v2"},
      {"VERSION: no line feed", "VERSION: no line feed", std::nullopt},
      {"DESIGN SYSTEM\nVERSION: 3\n", "DESIGN SYSTEM\nVERSION: 3", std::nullopt},
      {"version: 1\nbody", "version: 1\nbody", std::nullopt},
      {"VERSION:\nbody", "body", ""},
  };
  for (const auto& c : cases) {
    CorePrompt p = parse_core_prompt(c.text);
    EXPECT_EQ(p.body, c.body) << c.text;
    EXPECT_EQ(p.version, c.version) << c.text;
  }
}

TEST(CorePrompt, FallbackIsCrlfAsciiWithVersion) {
  std::string_view text = FALLBACK_CORE_PROMPT;
  size_t lines = 0;
  // Each line feed must have a carriage return right before it, and the text must end with one, so
  // the count equals the number of "\r\n" pairs.
  for (size_t at = 0; at < text.size();) {
    size_t lf = text.find('\n', at);
    ASSERT_NE(lf, std::string_view::npos) << "unterminated last line";
    ASSERT_GT(lf, at) << "bare line feed at " << lf;
    EXPECT_EQ(text[lf - 1], '\r') << "line " << lines + 1;
    at = lf + 1;
    ++lines;
  }
  // These pin the line count and, within 100 bytes, the size; any edit to the prompt text must
  // update them.
  EXPECT_EQ(lines, 41u);
  for (unsigned char c : text) ASSERT_LT(c, 0x80);
  EXPECT_NEAR(static_cast<double>(text.size()), 7140, 100);
  EXPECT_TRUE(text.starts_with("VERSION: 2026-07-16.1\r\n\r\nYOUR USER\r\n"));
  for (const char* needle :
       {"DESIGN SYSTEM", "AESTHETIC PRINCIPLES", "WRITING & VOICE", "IMAGERY", "#F3EFE6", "#EFEEE8",
        "#1A1A1A", "#5C584F", "#B7B1A4", "#0048C0", "#D81818", "#E8C018", "#242424", "#7C9BFF",
        "data-lw-image", "data-lw-ratio", "1:1, 16:9, 4:5 or 3:2", "at most 3",
        "@font-face{font-family:'Inter';font-weight:100 900;font-display:swap;"
        "src:url('{LIBS}/inter.woff2') format('woff2')}"})
    EXPECT_NE(text.find(needle), std::string_view::npos) << needle;

  CorePrompt parsed = parse_core_prompt(text);
  EXPECT_EQ(parsed.version, "2026-07-16.1");
  EXPECT_TRUE(parsed.body.starts_with("YOUR USER\r\n"));
  // The built-in prompt must pass the same acceptance rule as a fetched one.
  EXPECT_TRUE(core_prompt_acceptable(0, text));
}

TEST(CorePrompt, AcceptanceRule) {
  EXPECT_TRUE(core_prompt_acceptable(0, "DESIGN SYSTEM\nbe calm"));
  EXPECT_FALSE(core_prompt_acceptable(28, "DESIGN SYSTEM"));          // time-out
  EXPECT_FALSE(core_prompt_acceptable(0, "<html>Not found</html>"));  // host error page
  EXPECT_FALSE(core_prompt_acceptable(0, "design system"));
  EXPECT_FALSE(core_prompt_acceptable(0, " \r\n\t"));
  EXPECT_FALSE(core_prompt_acceptable(0, ""));
  // A trailing 0xff byte makes the text invalid UTF-8, and the marker does not outweigh that.
  EXPECT_FALSE(core_prompt_acceptable(0, "DESIGN SYSTEM \xff"));
}

// A cache driven by a hand-moved clock and a scripted fetch.
struct CacheRig {
  CorePromptCache cache;
  Clock::time_point now = Clock::time_point{} + 1000h;
  std::optional<std::string> answer;
  int fetches = 0;
  // This advances the fake clock inside the fetch, which shows the entry's time is taken after the
  // fetch returns.
  std::chrono::milliseconds fetch_takes{0};

  CorePrompt lookup() {
    return cache.lookup(
        [&] {
          ++fetches;
          now += fetch_takes;
          return answer;
        },
        [&] { return now; });
  }
};

// The entry is stamped 3 s after start. 599.9 s later the age truncates to 599, so the cache
// answers. 0.1 s more makes it 600 and triggers the second fetch.
TEST(CorePromptCache, TenMinutesInWholeSeconds) {
  CacheRig rig;
  rig.answer = "VERSION: 1\nDESIGN SYSTEM one";
  rig.fetch_takes = 3s;  // the age counts from the end of the fetch
  EXPECT_EQ(rig.lookup().body, "DESIGN SYSTEM one");
  EXPECT_EQ(rig.fetches, 1);

  rig.answer = "DESIGN SYSTEM two";
  rig.now += 599900ms;
  EXPECT_EQ(rig.lookup().body, "DESIGN SYSTEM one");
  EXPECT_EQ(rig.fetches, 1);

  rig.now += 100ms;  // 600 s
  EXPECT_EQ(rig.lookup().body, "DESIGN SYSTEM two");
  EXPECT_EQ(rig.fetches, 2);
}

TEST(CorePromptCache, RejectedFetchKeepsTheLastAcceptedPromptOfAnyAge) {
  CacheRig rig;
  rig.answer = "DESIGN SYSTEM kept";
  rig.lookup();
  rig.answer.reset();
  // Each hour the entry is stale, so a fetch is tried, rejected and the old entry served: 1
  // accepted plus 3 rejected fetches makes 4.
  for (int hours = 1; hours <= 3; ++hours) {
    rig.now += 1h;
    EXPECT_EQ(rig.lookup().body, "DESIGN SYSTEM kept");
  }
  EXPECT_EQ(rig.fetches, 4);  // a stale entry never stops the next attempt
}

// With no answer, every lookup fetches and falls back, since the built-in prompt is not stored;
// the first accepted answer then takes over.
TEST(CorePromptCache, FallbackIsUsedButNeverStored) {
  CacheRig rig;
  CorePrompt first = rig.lookup();
  EXPECT_TRUE(first.body.starts_with("YOUR USER"));
  EXPECT_EQ(first.version, "2026-07-16.1");
  rig.lookup();
  EXPECT_EQ(rig.fetches, 2);
  rig.answer = "DESIGN SYSTEM fetched";
  EXPECT_EQ(rig.lookup().body, "DESIGN SYSTEM fetched");
}

}  // namespace
}  // namespace loomwise
