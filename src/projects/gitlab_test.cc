#include "projects/gitlab.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <set>

namespace loomwise {
namespace {

TEST(PkceTest, VerifierIsSixtyFourLowerHexDigitsAndFresh) {
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    std::optional<std::string> v = pkce_verifier();
    ASSERT_TRUE(v);
    EXPECT_EQ(v->size(), 64u);
    EXPECT_EQ(v->find_first_not_of("0123456789abcdef"), std::string::npos) << *v;
    seen.insert(*v);
  }
  EXPECT_EQ(seen.size(), 8u);
}

TEST(PkceTest, ChallengeIsS256) {
  // The worked example of RFC 7636, appendix B.
  EXPECT_EQ(pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(GitLabPushEnvTest, BasicHeaderScopedToTheConnectionHost) {
  auto env = gitlab_push_env({"git.example.org:8443", "s3cr\"et", "me"});
  ASSERT_EQ(env.size(), 3u);
  EXPECT_EQ(env[0], (std::pair<std::string, std::string>{"GIT_CONFIG_COUNT", "1"}));
  EXPECT_EQ(env[1].first, "GIT_CONFIG_KEY_0");
  EXPECT_EQ(env[1].second, "http.https://git.example.org:8443/.extraHeader");
  EXPECT_EQ(env[2].first, "GIT_CONFIG_VALUE_0");
  // base64("oauth2:s3cr\"et")
  EXPECT_EQ(env[2].second, "Authorization: Basic b2F1dGgyOnMzY3IiZXQ=");
}

TEST(GitLabSettingsTest, HostAndClientIdCountOnlyWhenSetNonEmptyAndUtf8) {
  struct Case {
    const char* value;  // nullptr: unset
    std::string host;
    std::optional<std::string> client_id;
  } cases[] = {
      {nullptr, "gitlab.com", std::nullopt},
      {"", "gitlab.com", std::nullopt},
      {"\xff\xfe", "gitlab.com", std::nullopt},
      {"git.example.org", "git.example.org", "git.example.org"},
  };
  for (const Case& c : cases) {
    if (c.value) {
      ::setenv("LOOMWISE_GITLAB_HOST", c.value, 1);
      ::setenv("LOOMWISE_GITLAB_CLIENT_ID", c.value, 1);
    } else {
      ::unsetenv("LOOMWISE_GITLAB_HOST");
      ::unsetenv("LOOMWISE_GITLAB_CLIENT_ID");
    }
    EXPECT_EQ(gitlab_host(), c.host) << (c.value ? c.value : "(unset)");
    EXPECT_EQ(gitlab_client_id(), c.client_id) << (c.value ? c.value : "(unset)");
  }
  ::unsetenv("LOOMWISE_GITLAB_HOST");
  ::unsetenv("LOOMWISE_GITLAB_CLIENT_ID");
}

}  // namespace
}  // namespace loomwise
