// Files that a user, another program or the agent can replace with something that is
// not a small regular file: the GitLab connection, the engine's own credential file in
// the home, a project's package.json and its page. A FIFO that nobody writes, a link to
// an endless device and an oversized file each count as unreadable at once, over the
// HTTP API, and a sound file is still read.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <string>

#include "base/files.h"
#include "base/json.h"
#include "server/control_server.h"
#include "support/http_client.h"
#include "support/python_fake.h"
#include "support/test_env.h"

namespace loomwise::testing {
namespace {

// Long enough for any sound read; a read of /dev/zero that is not bounded grows the
// process by gigabytes in this time.
constexpr std::chrono::seconds LIMIT(10);

enum class Shape { Fifo, EndlessDevice, Oversized, Sound };

const char* name_of(Shape shape) {
  switch (shape) {
    case Shape::Fifo: return "a FIFO";
    case Shape::EndlessDevice: return "a link to /dev/zero";
    case Shape::Oversized: return "a file over 1 MiB";
    case Shape::Sound: return "a small file";
  }
  return "";
}

// Puts `sound` at `path` in the given shape; an oversized file is the sound text with
// more than a mebibyte of white space after it, still the same JSON document.
void lay(const fs::path& path, Shape shape, const std::string& sound) {
  std::error_code ec;
  fs::remove(path, ec);
  fs::create_directories(path.parent_path());
  switch (shape) {
    case Shape::Fifo: ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); break;
    case Shape::EndlessDevice: fs::create_symlink("/dev/zero", path); break;
    case Shape::Oversized: write_text(path, sound + std::string((size_t{1} << 20) + 1, ' ')); break;
    case Shape::Sound: write_text(path, sound); break;
  }
}

// The kind of the last event of a make.
std::string make_ending(const std::string& body) {
  HttpResponse response = call_route("POST", "/api/make", body);
  std::string data = read_stream(response);
  size_t at = data.rfind("data: ");
  if (at == std::string::npos) return "no events";
  size_t end = data.find("\n\n", at);
  return parse_json(data.substr(at + 6, end - at - 6)).value_or(Json::object()).value("t", std::string("?"));
}

TEST(ReplacedFiles, OnlyASmallRegularFileIsRead) {
  const fs::path data = shared_data_dir();
  PythonFake chat("chat_completions.py");
  for (const char* name : {"LOOMWISE_GATEWAY", "SCALEWAY_API_KEY", "SCALEWAY_SECRET_KEY",
                           "LOOMWISE_GITLAB_CLIENT_ID"})
    ::unsetenv(name);
  ::setenv("LOOMWISE_GATEWAY_URL", chat.base().c_str(), 1);
  ::setenv("LOOMWISE_PROMPT_CORE_URL", (chat.base() + "/core.txt").c_str(), 1);
  fs::remove_all(data / "auth");
  const fs::path engine_auth = fs::path(std::getenv("HOME")) / ".local/share/opencode/auth.json";
  const fs::path page = projects_dir() / "replaced-page" / "index.html";

  struct Case {
    std::string what;
    fs::path path;
    std::string sound;
    std::function<std::string()> read;
    std::string when_sound;
    std::string otherwise;
  };
  const Case cases[] = {
      {"the GitLab connection", data / "gitlab.json", R"({"host":"gitlab.test","token":"t","user":"designer"})",
       [] { return call_route("GET", "/api/gitlab").body; },
       R"({"configured":false,"connected":true,"user":"designer"})",
       R"({"configured":false,"connected":false,"user":""})"},
      {"the engine's credential file", engine_auth, R"({"loomwise":{"key":"k","type":"api"}})",
       [] { return parse_json(call_route("GET", "/api/auth/state").body).value_or(Json())["mode"].dump(); },
       R"("devkey")", R"("none")"},
      // Without a "dev" script there is no dev server either way; what counts is that the
      // answer comes.
      {"a project's package.json", projects_dir() / "replaced-package" / "package.json", R"({"name":"p"})",
       [] { return call_route("POST", "/api/preview", R"({"project":"replaced-package"})").body; },
       R"({"ok":true,"preview":"/preview/replaced-package/"})",
       R"({"ok":true,"preview":"/preview/replaced-package/"})"},
  };
  for (const Case& c : cases) {
    for (Shape shape : {Shape::Fifo, Shape::EndlessDevice, Shape::Oversized, Shape::Sound}) {
      const std::string name = c.what + " as " + name_of(shape);
      SCOPED_TRACE(name);
      lay(c.path, shape, c.sound);
      EXPECT_EQ(bounded(name, c.read, LIMIT), shape == Shape::Sound ? c.when_sound : c.otherwise);
    }
    fs::remove(c.path);
  }

  // A page that is no regular file is no page to edit: the make builds one in its place.
  write_text(data / "auth" / "session.json", R"({"email":"d@x.test","token":"tok"})");
  for (Shape shape : {Shape::Fifo, Shape::EndlessDevice}) {
    const std::string name = std::string("a page as ") + name_of(shape);
    SCOPED_TRACE(name);
    lay(page, shape, "");
    auto scripted = http_request(chat.port(), "POST", "/_script",
                                 R"([{"deltas":["<!doctype html><p>new</p>"],"lines":["data: [DONE]"]}])");
    ASSERT_TRUE(scripted && scripted->status == 200);
    EXPECT_EQ(bounded(name, [] { return make_ending(R"({"text":"a page","project":"replaced-page"})"); }, LIMIT),
              "done");
    EXPECT_EQ(read_file(page), "<!doctype html><p>new</p>");
  }
  fs::remove_all(data / "auth");
}

}  // namespace
}  // namespace loomwise::testing
