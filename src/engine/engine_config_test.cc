/*
 * Tests the choice of credential mode and the engine files that get written. The EngineConfig
 * fixture saves and unsets every variable the mode depends on, points HOME at a scratch home, and
 * restores all of them in TearDown. clear() resets the data directory, the home and the variables
 * between table rows. ModeTable runs gateway_mode and configure_engine for each row and reads the
 * base URL and key back through written(). The other tests cover a missing HOME, the exact
 * document text, and failed writes.
 */
#include "engine/engine_config.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>

#include "base/files.h"
#include "base/json.h"
#include "base/settings.h"

namespace loomwise {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  // The stream is a temporary, so the file is flushed and closed at the end of the statement.
  std::ofstream(path, std::ios::binary) << text;
}

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  // Keeps the permission bits, including setuid, setgid and sticky. It gives 0 when stat fails,
  // which also fails any 0600 check.
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Every variable the mode depends on, set for one case and put back afterwards; HOME
// points at a scratch home and the data directory is a scratch directory.
class EngineConfig : public ::testing::Test {
 protected:
  // These are every variable that gateway_mode and find_provider_key read. Any of them left over
  // from the caller's environment would change the mode a case gets.
  static constexpr const char* VARS[] = {"HOME", "LOOMWISE_GATEWAY", "LOOMWISE_GATEWAY_URL",
                                         "SCALEWAY_API_KEY", "SCALEWAY_SECRET_KEY"};
  void SetUp() override {
    std::string t = (fs::temp_directory_path() / "lw-engine-config-XXXXXX").string();
    root_ = ::mkdtemp(t.data());
    for (const char* v : VARS) {
      // Only variables that were set are saved, so TearDown unsets the others rather than setting
      // them to empty.
      if (const char* old = std::getenv(v)) saved_[v] = old;
      ::unsetenv(v);
    }
    ::setenv("HOME", (root_ / "home").c_str(), 1);
  }
  void TearDown() override {
    for (const char* v : VARS) {
      auto it = saved_.find(v);
      if (it != saved_.end()) ::setenv(v, it->second.c_str(), 1);
      else ::unsetenv(v);
    }
    fs::remove_all(root_);
  }
  fs::path data() const { return root_ / "data"; }
  fs::path config_dir() const { return data() / "engine-config"; }
  fs::path engine_data_dir() const { return data() / "engine-data"; }
  fs::path config_file() const { return config_dir() / "opencode" / "opencode.json"; }
  fs::path auth_file() const { return engine_data_dir() / "opencode" / "auth.json"; }
  void store_session(std::string_view token) {
    // The session file holds nothing but a token, which ModeTable expects load_session to accept
    // as a stored session.
    write(data() / "auth" / "session.json", std::string(R"({"token":")") + std::string(token) + "\"}");
  }
  void clear() {
    fs::remove_all(data());
    fs::remove_all(root_ / "home");
    for (const char* v : VARS)
      if (std::string_view(v) != "HOME") ::unsetenv(v);
  }
  // The written base URL and key, none when the file is missing.
  std::optional<std::pair<std::string, std::string>> written() const {
    auto config = read_file(config_file());
    auto auth = read_file(auth_file());
    // Both files must exist; if either is missing the result is nullopt, which fails the
    // comparison with the expected pair.
    if (!config || !auth) return std::nullopt;
    Json c = Json::parse(*config), a = Json::parse(*auth);
    // Reads provider.loomwise.options.baseURL and loomwise.key, the two values configure_engine
    // chooses.
    return std::pair{c["provider"]["loomwise"]["options"]["baseURL"].get<std::string>(),
                     a["loomwise"]["key"].get<std::string>()};
  }

  fs::path root_;
  std::map<std::string, std::string> saved_;
};

TEST_F(EngineConfig, ModeTable) {
  const std::string cloud = std::string(CLOUD_API_BASE) + "/v1";
  const std::string gateway = std::string(GATEWAY_DEFAULT_BASE) + "/v1";
  // A token whose payload says it expired in 2001: the expiry is not looked at.
  const std::string expired = "eyJhbGciOiJIUzI1NiJ9.eyJleHAiOjEwMDAwMDAwMDB9.c2ln";
  // Each row gives a stored session token, environment variables, the content of the engine's own
  // auth file, and the expected mode name, base URL and key.
  struct Case {
    const char* what;
    std::optional<std::string> session;
    std::map<std::string, std::string> env;
    std::optional<std::string> engine_own_file;  // HOME/.local/share/opencode/auth.json
    const char* mode;
    std::string base;
    std::string key;
  } cases[] = {
      {"nothing", {}, {}, {}, "none", gateway, ""},
      {"session and a key: session wins", expired, {{"SCALEWAY_API_KEY", "sk"}}, {}, "session",
       gateway, expired},
      {"forced gateway beats a key", {}, {{"LOOMWISE_GATEWAY", "1"}, {"SCALEWAY_API_KEY", "sk"}}, {},
       "none", gateway, ""},
      {"forced gateway does not beat a session", "t.o.k", {{"LOOMWISE_GATEWAY", "1"}}, {}, "session",
       gateway, "t.o.k"},
      {"'1 ' is not '1'", {}, {{"LOOMWISE_GATEWAY", "1 "}, {"SCALEWAY_API_KEY", "sk"}}, {}, "devkey",
       cloud, "sk"},
      {"a word is not '1'", {}, {{"LOOMWISE_GATEWAY", "yes"}, {"SCALEWAY_API_KEY", "sk"}}, {},
       "devkey", cloud, "sk"},
      {"empty api key falls to the secret key", {},
       {{"SCALEWAY_API_KEY", ""}, {"SCALEWAY_SECRET_KEY", "secret"}}, {}, "devkey", cloud, "secret"},
      {"api key before secret key", {}, {{"SCALEWAY_API_KEY", "a"}, {"SCALEWAY_SECRET_KEY", "b"}}, {},
       "devkey", cloud, "a"},
      {"engine's own file", {}, {}, R"({"loomwise":{"type":"api","key":"own"}})", "devkey", cloud,
       "own"},
      {"engine's own file with an empty key", {}, {}, R"({"loomwise":{"key":""}})", "devkey", cloud,
       ""},
      {"engine's own file, key not a string", {}, {}, R"({"loomwise":{"key":5}})", "none", gateway,
       ""},
      {"engine's own file not JSON", {}, {}, "{oops", "none", gateway, ""},
      {"gateway URL with a trailing slash", {}, {{"LOOMWISE_GATEWAY_URL", "http://127.0.0.1:9/"}}, {},
       "none", "http://127.0.0.1:9//v1", ""},
      {"session through a local gateway", "t.o.k", {{"LOOMWISE_GATEWAY_URL", "http://127.0.0.1:9"}},
       {}, "session", "http://127.0.0.1:9/v1", "t.o.k"},
      {"empty gateway URL is the default", {}, {{"LOOMWISE_GATEWAY_URL", ""}}, {}, "none", gateway,
       ""},
  };
  // Each row starts from clear(), so files and variables from the previous row cannot leak in.
  for (const Case& c : cases) {
    clear();
    if (c.session) store_session(*c.session);
    for (const auto& [k, v] : c.env) ::setenv(k.c_str(), v.c_str(), 1);
    if (c.engine_own_file) write(root_ / "home/.local/share/opencode/auth.json", *c.engine_own_file);
    // The mode is checked by name first; configure_engine then works out the mode again on its
    // own, so both must agree with the row.
    EXPECT_EQ(gateway_mode_name(gateway_mode(data())), c.mode) << c.what;
    configure_engine(data(), config_dir(), engine_data_dir());
    EXPECT_EQ(written(), (std::pair{c.base, c.key})) << c.what;
    // Both files must be user-only in every mode, including None, where the key is empty.
    EXPECT_EQ(mode_of(config_file()), 0600u) << c.what;
    EXPECT_EQ(mode_of(auth_file()), 0600u) << c.what;
  }
}

TEST_F(EngineConfig, FindProviderKeyNeedsHomeForTheFile) {
  ::unsetenv("HOME");
  EXPECT_EQ(find_provider_key(), std::nullopt);
  ::setenv("SCALEWAY_SECRET_KEY", "s", 1);
  EXPECT_EQ(find_provider_key(), "s");
}

TEST_F(EngineConfig, DocumentsAreExactlyAsTheEngineReadsThem) {
  // Compared as exact text: sorted keys, two-space indentation, no final line break. The models
  // block must match ENGINE_MODELS entry for entry.
  EXPECT_EQ(engine_config_document("https://gw.test/v1"),
            R"json({
  "$schema": ")json" + std::string(ENGINE_SCHEMA_URL) + R"json(",
  "model": "loomwise/glm-5.2",
  "permission": {
    "external_directory": "deny"
  },
  "provider": {
    "loomwise": {
      "models": {
        "deepseek-v4-pro": {
          "limit": {
            "context": 256000,
            "output": 8192
          },
          "name": "DeepSeek V4 Pro (EU, agentic)"
        },
        "devstral-2-123b-instruct-2512": {
          "limit": {
            "context": 128000,
            "output": 8192
          },
          "name": "Devstral 2 (EU, coding)"
        },
        "glm-5.2": {
          "limit": {
            "context": 128000,
            "output": 8192
          },
          "name": "GLM 5.2 (EU)"
        },
        "kimi-k2.6": {
          "limit": {
            "context": 256000,
            "output": 8192
          },
          "name": "Kimi K2.6 (EU, reasoning)"
        },
        "kimi-k2.7-code": {
          "limit": {
            "context": 256000,
            "output": 8192
          },
          "name": "Kimi K2.7 Code (EU, coding)"
        },
        "mistral-medium-3.5-128b": {
          "limit": {
            "context": 128000,
            "output": 8192
          },
          "name": "Mistral Medium (EU, balanced)"
        },
        "mistral-small-3.2-24b-instruct-2506": {
          "limit": {
            "context": 128000,
            "output": 8192
          },
          "name": "Mistral Small (EU, fast)"
        },
        "qwen3.5-397b-a17b": {
          "limit": {
            "context": 256000,
            "output": 8192
          },
          "name": "Qwen 3.5 (EU, reasoning)"
        }
      },
      "name": "Loomwise (EU, metered)",
      "npm": "@ai-sdk/openai-compatible",
      "options": {
        "baseURL": "https://gw.test/v1"
      }
    }
  }
})json");
  // A quote in the key comes out escaped, so the key cannot break the document.
  EXPECT_EQ(engine_credentials_document("k\"ey"), R"({
  "loomwise": {
    "key": "k\"ey",
    "type": "api"
  }
})");
}

TEST_F(EngineConfig, UnwritableDirectoriesAreIgnored) {
  // A regular file where the directories should go makes create_directories and the write fail
  // without any report.
  write(root_ / "blocker", "a file where a directory should be");
  write_engine_config(root_ / "blocker", root_ / "blocker", "https://x/v1", "k");
  EXPECT_FALSE(fs::exists(root_ / "blocker" / "opencode"));
  // An earlier credential survives a failed replacement whole.
  write_engine_config(config_dir(), engine_data_dir(), "https://x/v1", "old-key");
  // Leaves the opencode folder readable and searchable but not writable, so no temporary file can
  // be created there for the replacement.
  fs::permissions(engine_data_dir() / "opencode", fs::perms::owner_read | fs::perms::owner_exec);
  write_engine_config(config_dir(), engine_data_dir(), "https://x/v1", "new-key");
  // Write permission is restored before the check, so TearDown can remove the tree.
  fs::permissions(engine_data_dir() / "opencode", fs::perms::owner_all);
  if (::geteuid() != 0) {  // root writes into a read-only directory all the same
    EXPECT_EQ(written()->second, "old-key");
  }
}

}  // namespace
}  // namespace loomwise
