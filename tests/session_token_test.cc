// The route "/api/session-token" over the stored session.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include "base/json.h"
#include "base/session.h"

#include "server/http.h"
#include "support/test_env.h"

namespace loomwise {
namespace {

using testing::call_route;
using testing::header_of;

// The cases run in order over one data directory that is emptied only here, so the case without a
// file must come first; each later case overwrites "session.json" through write_text.
TEST(SessionTokenRoute, AnswersTheStoredSessionOrNull) {
  const auto& data = testing::shared_data_dir();
  std::filesystem::remove_all(data / "auth");
  struct Case {
    const char* file;  // nullptr: no "session.json"
    // The exact response body expected. An absent e-mail comes back as an empty string, and an
    // escaped quote in the e-mail stays escaped.
    const char* body;
  } cases[] = {
      {nullptr, R"({"token":null})"},
      {R"({"token":""})", R"({"token":null})"},
      {R"({"email":"a@b.nl"})", R"({"token":null})"},
      {R"({"token":"h.p.s"})", R"({"token":"h.p.s","email":""})"},
      {R"({"email":"d\"q@b.nl","token":"h.p.s"})", R"({"token":"h.p.s","email":"d\"q@b.nl"})"},
  };
  for (const Case& c : cases) {
    if (c.file) testing::write_text(data / "auth" / "session.json", c.file);
    HttpResponse r = call_route("GET", "/api/session-token");
    EXPECT_EQ(r.status, 200) << c.body;
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(header_of(r, "Content-Type"), "application/json");
    EXPECT_EQ(header_of(r, "Access-Control-Allow-Origin"), "") << "answered without CORS";
  }
}

// A "session.json" that is not a regular file is no stored session: a FIFO that nobody
// writes into blocks neither the routes nor the engine's configuration.
TEST(SessionTokenRoute, AFifoIsNoSessionAndBlocksNothing) {
  const auto& data = testing::shared_data_dir();
  std::filesystem::remove_all(data / "auth");
  std::filesystem::create_directories(data / "auth");
  const std::filesystem::path fifo = data / "auth" / "session.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::promise<std::string> answers;
  std::future<std::string> done = answers.get_future();
  // The reads run on a detached thread so that a read blocked on the FIFO cannot hang the test in
  // a join. The promise carries the three results back as one string.
  std::thread([&answers, &data] {
    std::string out = call_route("GET", "/api/session-token").body + " ";
    Json state = parse_json(call_route("GET", "/api/auth/state").body).value_or(Json());
    // Defaulting to true makes a missing or unparsable state read as signed in, so it fails the
    // expectation below.
    out += state.value("signedIn", true) ? "signed in" : "signed out";
    out += load_session(data) ? " session" : " none";
    answers.set_value(out);
  }).detach();
  if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    // Unblock the reader before failing, so that the process can end.
    int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
    // Waiting here keeps the detached thread from outliving the promise and path that it uses by
    // reference.
    done.wait();
    FAIL() << "reading the stored session blocked on a FIFO";
  }
  EXPECT_EQ(done.get(), R"({"token":null} signed out none)");
  std::filesystem::remove(fifo);
}

TEST(SessionTokenRoute, RefusesOtherPeers) {
  testing::shared_data_dir();
  testing::write_text(testing::shared_data_dir() / "auth" / "session.json", R"({"token":"h.p.s"})");
  // The last argument is the peer address. A peer other than the local one gets 403, and the body
  // must not carry the stored token.
  HttpResponse r = call_route("GET", "/api/session-token", "", {}, std::string("192.168.1.9"));
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body.find("h.p.s"), std::string::npos);
}

}  // namespace
}  // namespace loomwise
