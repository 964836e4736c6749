// Drives tests/fakes/gitlab.py from a test: starts it on an ephemeral port, points curl
// and git at its self-signed certificate, writes its configuration and reads back the
// requests it recorded. Also the recording stand-ins for `curl` and `git`, which log
// every command line they are given and then run the real program.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "support/python_fake.h"
#include "support/test_env.h"

namespace loomwise::testing {

class FakeGitLab {
 public:
  // Starts one instance with its own state directory. Instances that are given the same
  // `cert` share one certificate (the first one makes it).
  FakeGitLab(const fs::path& state, const fs::path& cert)
      : state_(state), fake_("gitlab.py", {state.string(), cert.string(), cert.string() + ".key"}) {
    // The tests' environment alone trusts the certificate.
    ::setenv("CURL_CA_BUNDLE", cert.c_str(), 1);
    ::setenv("GIT_SSL_CAINFO", cert.c_str(), 1);
    for (const char* proxy : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY",
                              "all_proxy"})
      ::unsetenv(proxy);
  }
  FakeGitLab(const FakeGitLab&) = delete;
  FakeGitLab& operator=(const FakeGitLab&) = delete;

  // "127.0.0.1:<port>", the form LOOMWISE_GITLAB_HOST takes.
  std::string host() const { return "127.0.0.1:" + std::to_string(fake_.port()); }

  // Replaces the fake's behaviour (members as in DEFAULTS of gitlab.py).
  void configure(const Json& config) const {
    write_text(state_ / "config.json", json_compact(config));
  }

  // Every request so far, oldest first: {"method", "path", "headers": [[k, v]...], "body"}.
  std::vector<Json> requests() const {
    std::vector<Json> all;
    std::ifstream in(state_ / "requests.jsonl");
    for (std::string line; std::getline(in, line);)
      if (auto value = parse_json(line)) all.push_back(std::move(*value));
    return all;
  }

  // The bare repository that a project "namespace/name" lives in.
  fs::path repo(std::string_view path_with_namespace) const {
    return state_ / "repos" / (std::string(path_with_namespace) + ".git");
  }

  const fs::path& state() const { return state_; }

 private:
  fs::path state_;
  PythonFake fake_;
};

// The value of a request's header (exact name as sent), "" when absent.
inline std::string request_header(const Json& request, std::string_view name) {
  for (const Json& pair : request["headers"])
    if (pair[0].get<std::string>() == name) return pair[1].get<std::string>();
  return "";
}

// Puts recording stand-ins for `curl` and `git` first on PATH. Each appends one line to
// `log` per call: its name and its arguments separated by spaces, then runs the real
// program with the same arguments, standard input and environment.
inline void install_recording_stand_ins(const fs::path& bin, const fs::path& log) {
  fs::create_directories(bin);
  for (const char* name : {"curl", "git"}) {
    std::optional<std::string> real = find_program(name);
    ASSERT_TRUE(real) << name;
    fs::path script = bin / name;
    write_text(script, "#!/bin/sh\nprintf '%s' " + std::string(name) + " >> '" + log.string() +
                           "'\nfor a in \"$@\"; do printf ' %s' \"$a\" >> '" + log.string() +
                           "'; done\necho >> '" + log.string() + "'\nexec '" + *real + "' \"$@\"\n");
    fs::permissions(script, fs::perms::owner_all);
  }
  std::string path = bin.string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
  ::setenv("PATH", path.c_str(), 1);
}

inline std::string file_text(const fs::path& path) { return read_file(path).value_or(""); }

}  // namespace loomwise::testing
