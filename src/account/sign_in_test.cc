/*
 * Tests the sign-in helpers against fixed inputs. token_expired must read only the middle segment
 * of a token as strict URL-safe Base64 holding a JSON object with a whole-number "exp", and count
 * the token as expired when that time is at or before the clock. The tests expect false for every
 * token it cannot read that way. The other tests check the status text's sorted keys and nulls,
 * how the poll interval is taken from a reply and clamped into a pause, and the host named in the
 * device-code failure message.
 */
#include "account/sign_in.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/base64.h"

namespace loomwise {
namespace {

// A fixed clock so that every exp in the table is compared with the same second.
constexpr std::uint64_t NOW = 1'700'000'000;

// Wraps a payload in a fixed header and signature, so only the middle segment differs between
// cases.
std::string jwt(std::string_view payload) { return "eyJhbGciOiJIUzI1NiJ9." + base64url_encode(payload) + ".c2ln"; }

TEST(TokenExpiry, ReadsThePayloadStrictly) {
  // A payload whose URL-safe form holds "_": written with "/" it is not URL-safe Base64.
  const std::string both = base64url_encode(R"({"exp":0,"n":"0~~?>"})");
  // Without a "_" the two replacements below would change nothing, and the "/" and "+" cases would
  // not test the alphabet at all.
  ASSERT_NE(both.find('_'), std::string::npos);
  std::string standard = both;
  std::replace(standard.begin(), standard.end(), '_', '/');
  std::string plus = both;
  std::replace(plus.begin(), plus.end(), '_', '+');

  struct Case {
    std::string token;
    bool expired;
  } cases[] = {
      {jwt(R"({"exp":1699999999})"), true},
      {jwt(R"({"exp":1700000000})"), true},  // expires at the second itself
      {jwt(R"({"exp":1700000001})"), false},
      {jwt(R"({"exp":0})"), true},
      {jwt(R"({"sub":"x","exp":1,"iat":0})"), true},
      {"h." + base64url_encode(R"({"exp":1})"), true},         // no second "."
      {"h." + base64url_encode(R"({"exp":1})") + "..x", true},  // only the second segment counts
      {"h." + base64url_encode(R"({"exp":1})") + "==.s", true},  // padding removed first
      {"h." + both + ".s", true},
      {"h." + standard + ".s", false},  // "/" is outside the alphabet
      {"h." + plus + ".s", false},      // so is "+"
      {"h.eyJleHAiOjEwfQ.s", true},     // {"exp":10}
      {"h.eyJleHAiOjEwfR.s", false},    // the same with spare bits set
      {"h.eyJleHAiOjB9.s", true},       // {"exp":0}
      {"h.eyJleHAiOjB9A.s", false},     // one symbol over
      {"h.eyJle=HAiOjEwfQ.s", false},   // "=" inside
      {"abc", false},
      {"", false},
      {"h..s", false},
      {jwt("not json"), false},
      {jwt("[1]"), false},
      {jwt(std::string(R"({"exp":1})") + '\0'), false},  // a NUL after the JSON
      {jwt(R"({"exp":1.5})"), false},
      {jwt(R"({"exp":1000.0})"), false},
      {jwt(R"({"exp":-1})"), false},
      {jwt(R"({"exp":"1"})"), false},
      {jwt(R"({"exp":null})"), false},
      {jwt(R"({"exp":18446744073709551616})"), false},  // beyond 64 bits
      {jwt(R"({"iat":1})"), false},
  };
  // The token is streamed on failure so that the failing row can be found in the table.
  for (const Case& c : cases) EXPECT_EQ(token_expired(c.token, NOW), c.expired) << c.token;
}

// The one-argument form reads the current time, so only values far before and far after any
// plausible clock are used.
TEST(TokenExpiry, UsesTheSystemClock) {
  EXPECT_TRUE(token_expired(jwt(R"({"exp":1})")));
  EXPECT_FALSE(token_expired(jwt(R"({"exp":9999999999})")));
}

// Keys come out in alphabetical order with camelCase names, and an unset optional is written as
// null rather than left out.
TEST(SignInStatusText, KeepsSortedMembersAndNulls) {
  SignInStatus empty;
  empty.mode = "none";
  EXPECT_EQ(sign_in_status_text(empty),
            R"({"email":null,"error":null,"expired":false,"mode":"none","pending":false,)"
            R"("signedIn":false,"userCode":null,"verificationUri":null})");

  // An empty email stays "" rather than null, quotes in the error are escaped, and the "&" in the
  // URI is written as is.
  SignInStatus full{.email = "", .error = "bad \"x\"", .expired = true, .mode = "session",
                    .pending = true, .signed_in = true, .user_code = "AB-CD",
                    .verification_uri = "https://a.example/v?c=1&d=2"};
  EXPECT_EQ(sign_in_status_text(full),
            R"({"email":"","error":"bad \"x\"","expired":true,"mode":"session","pending":true,)"
            R"("signedIn":true,"userCode":"AB-CD","verificationUri":"https://a.example/v?c=1&d=2"})");
}

// A non-negative whole "interval" is taken as given, 0 included; missing, negative, fractional
// (even 3.0), string, null or huge values fall back to 5.
TEST(SignInPoll, IntervalAndPause) {
  const std::pair<const char*, std::uint64_t> intervals[] = {
      {R"({"interval":0})", 0},     {R"({"interval":7})", 7},      {R"({"interval":120})", 120},
      {R"({})", 5},                 {R"({"interval":-3})", 5},     {R"({"interval":2.5})", 5},
      {R"({"interval":"3"})", 5},   {R"({"interval":null})", 5},   {R"({"interval":3.0})", 5},
      {R"({"interval":1e30})", 5},
  };
  for (const auto& [reply, interval] : intervals)
    EXPECT_EQ(reply_interval(*parse_json(reply)), interval) << reply;

  // The pause is clamped to 1 to 30 seconds: 0 becomes 1, 31 becomes 30, and UINT64_MAX also gives
  // 30 without wrapping.
  const std::pair<std::uint64_t, std::int64_t> pauses[] = {
      {0, 1}, {1, 1}, {5, 5}, {30, 30}, {31, 30}, {120, 30}, {UINT64_MAX, 30}};
  for (const auto& [interval, seconds] : pauses) EXPECT_EQ(poll_pause(interval).count(), seconds) << interval;
}

TEST(SignInMessages, NameTheAccountHost) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://account.loomwise.nl", "account.loomwise.nl"},
      {"http://127.0.0.1:5123", "127.0.0.1"},
      {"https://user:pw@Accounts.Example.COM:8443/base/", "accounts.example.com"},
      {"http://[::1]:9/x", "[::1]"},
      {"not a url", "not a url"},
  };
  // The host is lowercased and stripped of user information and port, an IPv6 literal keeps its
  // brackets, and text that is not a URL is named verbatim.
  for (const auto& [base, host] : cases)
    EXPECT_EQ(device_code_failure_message(base),
              std::string("Couldn't reach ") + host + " \u2014 check your connection and try again.")
        << base;
}

}  // namespace
}  // namespace loomwise
