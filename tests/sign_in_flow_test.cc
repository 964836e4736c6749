// Device-code sign-in end to end through the account routes: a fake account service,
// the recording URL handler as the browser, and a stand-in engine program (through
// OPENCODE_BIN) that records each start together with the "auth.json" it finds.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "account/sign_in.h"
#include "base/base64.h"
#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "server/control_server.h"
#include "support/http_client.h"
#include "support/python_fake.h"
#include "support/recording_app.h"
#include "support/test_env.h"

namespace loomwise {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::call_route;

// Kept as an escape so the expected error messages carry the same dash as the routes' answers.
const std::string EM_DASH = "\u2014";

// The poll's clock for these tests: each pause advances a virtual "now" and is
// recorded, with only a few milliseconds of real sleep so that the poll does not spin.
// The thread ids of the polls are kept in the order of their first pause.
struct FakeClock {
  // Guards every field, since the poll threads and the test thread reach them concurrently.
  std::mutex mutex;
  // Virtual time. It starts at the real time of first use and is moved only by the fake sleep.
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
  // Each pause in whole seconds, in the order taken.
  std::vector<std::int64_t> pauses;
  // Kernel thread ids, each listed once; thread_ended matches them against /proc/self/task.
  std::vector<pid_t> polls;
};
FakeClock& fake_clock() {
  static FakeClock* clock = new FakeClock;  // outlives any detached poll thread
  return *clock;
}
// Installs the fake clock for the poll. A deadline taken from now is reached once the pauses add
// up, so 30 pauses of 30 s reach 900 s with only 3 ms of real sleep each.
void use_fake_clock() {
  set_poll_clock({.now =
                      [] {
                        std::lock_guard lock(fake_clock().mutex);
                        return fake_clock().now;
                      },
                  .sleep =
                      [](std::chrono::seconds pause) {
                        {
                          std::lock_guard lock(fake_clock().mutex);
                          fake_clock().now += pause;
                          fake_clock().pauses.push_back(pause.count());
                          // syscall(SYS_gettid) gives the kernel id that names this thread's entry
                          // under /proc/self/task.
                          const auto tid = static_cast<pid_t>(::syscall(SYS_gettid));
                          std::vector<pid_t>& polls = fake_clock().polls;
                          if (std::find(polls.begin(), polls.end(), tid) == polls.end()) polls.push_back(tid);
                        }
                        std::this_thread::sleep_for(3ms);
                      }});
}
std::vector<std::int64_t> pauses() {
  std::lock_guard lock(fake_clock().mutex);
  return fake_clock().pauses;
}
// Clears the thread ids as well, so poll_thread(0) names the first poll to pause after this call.
void clear_pauses() {
  std::lock_guard lock(fake_clock().mutex);
  fake_clock().pauses.clear();
  fake_clock().polls.clear();
}
// The thread id of the n-th poll (from 0) once it has paused, else 0.
pid_t poll_thread(size_t n) {
  std::lock_guard lock(fake_clock().mutex);
  return n < fake_clock().polls.size() ? fake_clock().polls[n] : 0;
}

// Checks the condition every 10 ms and returns false once the limit has passed without it holding.
// The 20 s default is real time and is not affected by the fake clock.
bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit = 20s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Whether thread `tid` of this process has ended.
bool thread_ended(pid_t tid) {
  std::error_code ec;
  // The entry vanishes when the thread exits. Requiring no error keeps a failed lookup from
  // counting as an ended thread.
  return !fs::exists("/proc/self/task/" + std::to_string(tid), ec) && !ec;
}

// Builds a token of three dot-separated parts in which only the middle one carries data, so the
// code under test reads claims such as exp from the payload.
std::string jwt(std::string_view payload) { return "eyJhbGciOiJIUzI1NiJ9." + base64url_encode(payload) + ".c2ln"; }
// The expiry lies far in the future, so this token reads as signed in and not expired.
const std::string VALID = jwt(R"({"exp":9999999999,"sub":"u1"})");

// Passing nullptr for the e-mail leaves that field out of the reply.
std::string token_reply(const std::string& token, const char* email = "d@studio.nl") {
  Json reply = {{"access_token", token}, {"token_type", "Bearer"}};
  if (email) reply["email"] = email;
  return reply.dump();
}
std::string error_reply(const char* error) { return Json{{"error", error}}.dump(); }

// A null interval leaves the field out, and complete adds the address with the code already in it.
std::string device_reply(Json interval = 0, bool complete = false) {
  Json reply = {{"device_code", "dev-1"},
                {"user_code", "WXYZ-1234"},
                {"verification_uri", "http://127.0.0.1:9/device"}};
  if (complete) reply["verification_uri_complete"] = "http://127.0.0.1:9/device?code=WXYZ-1234";
  if (!interval.is_null()) reply["interval"] = interval;
  return reply.dump();
}

// The account service, with its script and request log.
class AccountFake {
 public:
  // Starts the scripted service. script and log both talk to its own control paths on the same
  // port, outside the routes under test.
  AccountFake() : fake_("account.py") {}
  std::string base() const { return fake_.base(); }
  void script(const Json& change) {
    auto r = testing::http_request(fake_.port(), "POST", "/control", change.dump());
    // Inside a void function, ASSERT_TRUE only returns from script; the fatal failure still marks
    // the test as failed.
    ASSERT_TRUE(r && r->status == 200);
  }
  Json log() {
    auto r = testing::http_request(fake_.port(), "GET", "/log");
    // An unreachable service or an unparsable log both read as no requests.
    if (!r) return Json::array();
    return parse_json(r->body).value_or(Json::array());
  }
  // Log entries are objects whose path, body, contentType and time fields the tests below read.
  std::vector<Json> requests(std::string_view path) {
    std::vector<Json> out;
    for (const Json& entry : log())
      if (entry["path"] == path) out.push_back(entry);
    return out;
  }

 private:
  testing::PythonFake fake_;
};

// Assumes the state body parses as JSON.
Json get_state() { return *parse_json(call_route("GET", "/api/auth/state").body); }
// Any status other than 200 fails the test. A body that does not parse becomes a null Json, so
// later lookups read null.
Json post(const std::string& target) {
  HttpResponse r = call_route("POST", target);
  EXPECT_EQ(r.status, 200) << target << " " << r.body;
  return parse_json(r.body).value_or(Json());
}
bool is_pending() { return get_state()["pending"] == true; }

// The routes while the application handle is unset. The handle is set once per
// process, so this runs only in a process where no other test has set it (ctest runs
// every test in a process of its own).
TEST(AuthRoutes, AnswerUnknownRoutesAndAppNotReady) {
  testing::shared_data_dir();
  // APP_HANDLE can only be set, so a process where another test already set it cannot show the
  // unset case.
  if (APP_HANDLE.is_set()) GTEST_SKIP() << "the application handle is already set in this process";
  AccountFake account;
  ::setenv("LOOMWISE_ACCOUNT_URL", account.base().c_str(), 1);

  // Wrong methods and near-miss targets, such as one missing its last letter, all get the same 404
  // body.
  const std::pair<const char*, const char*> unknown[] = {
      {"POST", "/api/auth/state"}, {"GET", "/api/auth/signin"}, {"GET", "/api/auth/signout"},
      {"DELETE", "/api/auth/signout"}, {"GET", "/api/auth/"}, {"PUT", "/api/auth/signin"},
      {"GET", "/api/auth/stat"},
  };
  for (const auto& [method, target] : unknown) {
    HttpResponse r = call_route(method, target);
    EXPECT_EQ(r.status, 404) << method << " " << target;
    EXPECT_EQ(r.body, R"({"error":"unknown auth route"})") << method << " " << target;
  }
  // "/api/auth/signinX" counts as sign-in, since targets match by prefix. All three need the
  // application and answer 503 before any call to the account service.
  for (const char* target : {"/api/auth/signin", "/api/auth/signout", "/api/auth/signinX"}) {
    HttpResponse r = call_route("POST", target);
    EXPECT_EQ(r.status, 503) << target;
    EXPECT_EQ(r.body, R"({"error":"app not ready"})") << target;
    EXPECT_EQ(testing::header_of(r, "Access-Control-Allow-Origin"), "") << target;
  }
  EXPECT_TRUE(account.log().empty()) << "no request without the application";

  // The state needs no application; the rest of the target is tested by prefix.
  for (const char* target : {"/api/auth/state", "/api/auth/stateX", "/api/auth/state?x=1"}) {
    HttpResponse r = call_route("GET", target);
    EXPECT_EQ(r.status, 200) << target;
    EXPECT_EQ(testing::header_of(r, "Content-Type"), "application/json");
    EXPECT_EQ(testing::header_of(r, "Access-Control-Allow-Origin"), "");
    // No space anywhere in the body shows that the JSON is compact.
    EXPECT_EQ(r.body.find(' '), std::string::npos) << "compact: " << r.body;
  }
  // Even the state is refused to a peer other than the local one.
  EXPECT_EQ(call_route("GET", "/api/auth/state", "", {}, std::string("10.0.0.2")).status, 403);
  ::unsetenv("LOOMWISE_ACCOUNT_URL");
}

class SignInFlow : public ::testing::Test {
 protected:
  // Each test starts with no stored session, an empty engine start log and an Idle flow, because
  // the data directory and SIGN_IN are shared across the process.
  void SetUp() override {
    data_ = testing::shared_data_dir();
    for (const char* name : {"LOOMWISE_GATEWAY", "SCALEWAY_API_KEY", "SCALEWAY_SECRET_KEY"}) ::unsetenv(name);
    fs::remove_all(data_ / "auth");
    starts_log_ = testing::isolate_environment() / "engine-starts";
    fs::remove(starts_log_);
    fs::path stand_in = testing::isolate_environment() / "stand-in-engine";
    testing::write_text(stand_in, "#!/bin/sh\nprintf '%s|%s\\n' \"$*\" \"$(tr -d ' \\n' < \"$XDG_DATA_HOME/opencode/auth.json\")\" >> '" +
                                      starts_log_.string() + "'\n");
    // Owner read, write and execute, so the script can be run as the engine.
    fs::permissions(stand_in, fs::perms::owner_all);
    ::setenv("OPENCODE_BIN", stand_in.c_str(), 1);

    app_ = std::make_shared<testing::RecordingApp>(data_);
    APP_HANDLE.set(app_);
    {
      // SIGN_IN outlives each test, so it is reset to Idle under its own mutex before the next
      // flow.
      MutexLock lock(SIGN_IN.mutex);
      SIGN_IN.state.value = SignInState::Idle{};
    }
    ::setenv("LOOMWISE_ACCOUNT_URL", account_.base().c_str(), 1);
    // Installed in every test because RealPausesBetweenRequests swaps in the real clock.
    use_fake_clock();
    clear_pauses();
  }
  void TearDown() override { ::unsetenv("LOOMWISE_ACCOUNT_URL"); }

  // The engine starts so far, each as "<arguments>|<auth.json without blanks>".
  std::vector<std::string> engine_starts() {
    std::vector<std::string> lines;
    std::ifstream in(starts_log_);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // Returns the lines present at the limit even when there are fewer than n, so callers still
  // check the count.
  std::vector<std::string> wait_for_starts(size_t n) {
    wait_until([&] { return engine_starts().size() >= n; });
    return engine_starts();
  }
  static std::string auth_with(const std::string& key) {
    return R"({"loomwise":{"key":")" + key + R"(","type":"api"}})";
  }
  // How many times the recording application was asked to open this address.
  size_t opened(const std::string& url) {
    auto urls = testing::recorded_urls();
    return static_cast<size_t>(std::count(urls.begin(), urls.end(), url));
  }

  fs::path data_;
  fs::path starts_log_;
  std::shared_ptr<testing::RecordingApp> app_;
  AccountFake account_;
};

TEST_F(SignInFlow, IdlePendingSignedInSignedOut) {
  Json idle = get_state();
  EXPECT_EQ(idle.dump(), R"({"email":null,"error":null,"expired":false,"mode":"none","pending":false,)"
                         R"("signedIn":false,"userCode":null,"verificationUri":null})");

  // The service answers the device request with a complete address, and answers every token
  // request with authorization_pending until rescripted.
  account_.script({{"device", device_reply(0, true)}, {"tokens", {error_reply("authorization_pending")}}});
  const std::string uri = "http://127.0.0.1:9/device?code=WXYZ-1234";
  Json pending = post("/api/auth/signin");
  EXPECT_EQ(pending["pending"], true);
  EXPECT_EQ(pending["userCode"], "WXYZ-1234");
  EXPECT_EQ(pending["verificationUri"], uri) << "the complete address wins";
  EXPECT_EQ(pending["error"], nullptr);
  EXPECT_TRUE(wait_until([&] { return opened(uri) == 1; }));

  // A second start makes no request and opens the same address again.
  EXPECT_EQ(post("/api/auth/signin"), pending);
  EXPECT_TRUE(wait_until([&] { return opened(uri) == 2; }));
  std::vector<Json> codes = account_.requests("/device/code");
  ASSERT_EQ(codes.size(), 1u);
  // The device request carries an empty JSON object.
  EXPECT_EQ(codes[0]["body"], "{}");
  EXPECT_EQ(codes[0]["contentType"], "application/json");

  // Two token requests show that the poll went on past the first pending reply.
  ASSERT_TRUE(wait_until([&] { return account_.requests("/device/token").size() >= 2; }));
  EXPECT_EQ(account_.requests("/device/token")[0]["body"], R"({"device_code":"dev-1"})");
  EXPECT_TRUE(is_pending()) << "authorization_pending keeps polling";

  account_.script({{"tokens", {token_reply(VALID)}}});
  ASSERT_TRUE(wait_until([] { return !is_pending(); }));
  Json signed_in = get_state();
  EXPECT_EQ(signed_in.dump(), R"({"email":"d@studio.nl","error":null,"expired":false,"mode":"session",)"
                              R"("pending":false,"signedIn":true,"userCode":null,"verificationUri":null})");
  fs::path session = data_ / "auth" / "session.json";
  // The stored session is indented JSON with the e-mail before the token.
  EXPECT_EQ(read_file(session).value_or(""), "{\n  \"email\": \"d@studio.nl\",\n  \"token\": \"" + VALID + "\"\n}");
  struct stat st {};
  ASSERT_EQ(::stat(session.c_str(), &st), 0);
  // Only the owner may read or write the stored token.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::vector<std::string> starts = wait_for_starts(1);
  ASSERT_EQ(starts.size(), 1u);
  // A successful sign-in restarts the engine once, on the fixed port and loopback host, with the
  // token as the loomwise API key.
  EXPECT_EQ(starts[0], "serve --port 4271 --hostname 127.0.0.1|" + auth_with(VALID));

  Json signed_out = post("/api/auth/signout");
  // Signing out returns exactly the idle state seen at the start.
  EXPECT_EQ(signed_out.dump(), idle.dump());
  EXPECT_FALSE(fs::exists(session));
  starts = wait_for_starts(2);
  ASSERT_EQ(starts.size(), 2u);
  // The restart after sign-out finds the loomwise key emptied.
  EXPECT_EQ(starts[1], "serve --port 4271 --hostname 127.0.0.1|" + auth_with(""));

  // Signing out again is harmless: no file, Idle, another restart.
  EXPECT_EQ(post("/api/auth/signout").dump(), idle.dump());
  EXPECT_EQ(wait_for_starts(3).size(), 3u);
}

TEST_F(SignInFlow, SignOutWhilePendingAndALaterApproval) {
  account_.script({{"device", device_reply()}, {"tokens", {error_reply("authorization_pending")}}});
  ASSERT_EQ(post("/api/auth/signin")["pending"], true);
  // Sign-out drops the pending code and address from the state at once and restarts the engine.
  Json out = post("/api/auth/signout");
  EXPECT_EQ(out["pending"], false);
  EXPECT_EQ(out["userCode"], nullptr);
  EXPECT_EQ(out["verificationUri"], nullptr);
  EXPECT_EQ(wait_for_starts(1).size(), 1u);

  // The poll goes on: a later approval still signs the user in.
  account_.script({{"tokens", {token_reply(VALID, nullptr)}}});
  ASSERT_TRUE(wait_until([] { return get_state()["signedIn"] == true; }));
  Json state = get_state();
  // A missing e-mail is kept as an empty string, not null.
  EXPECT_EQ(state["email"], "") << "no e-mail in the reply";
  EXPECT_EQ(state["mode"], "session");
  std::vector<std::string> starts = wait_for_starts(2);
  ASSERT_EQ(starts.size(), 2u);
  // Only the part after the bar, the auth.json, is compared.
  EXPECT_EQ(starts[1].substr(starts[1].find('|') + 1), auth_with(VALID));
}

// A flow that is no longer the current one (given up by sign-out) and then fails
// leaves the state alone: neither a newer pending flow nor the signed-out Idle turns
// into an error.
TEST_F(SignInFlow, AFailureOfAFlowGivenUpLeavesTheStateAlone) {
  auto device = [](const char* device_code, const char* user_code) {
    return Json{{"device_code", device_code}, {"user_code", user_code},
                {"verification_uri", "http://127.0.0.1:9/device"}, {"interval", 0}}.dump();
  };
  // True once a token request carrying this device code has been logged.
  auto old_flow_answered = [&](const char* device_code) {
    return wait_until([&] {
      for (const Json& r : account_.requests("/device/token"))
        if (r["body"].get<std::string>().find(device_code) != std::string::npos) return true;
      return false;
    });
  };
  const Json pending = error_reply("authorization_pending");
  account_.script({{"device", device("dev-old", "OLD-CODE")}, {"tokens", {pending}}});
  ASSERT_EQ(post("/api/auth/signin")["userCode"], "OLD-CODE");
  pid_t old_poll = 0;
  // The first pause recorded after clear_pauses belongs to the old flow's poll.
  ASSERT_TRUE(wait_until([&] { return (old_poll = poll_thread(0)) != 0; }));
  post("/api/auth/signout");
  // Only the device reply changes, so both flows keep receiving authorization_pending.
  account_.script({{"device", device("dev-new", "NEW-CODE")}});
  ASSERT_EQ(post("/api/auth/signin")["userCode"], "NEW-CODE");
  pid_t new_poll = 0;
  ASSERT_TRUE(wait_until([&] { return (new_poll = poll_thread(1)) != 0; }));

  // The old flow's code expires while the new one waits for the user.
  account_.script({{"tokens_for", {{"dev-old", {error_reply("expired_token")}}}}, {"clear", true}});
  ASSERT_TRUE(old_flow_answered("dev-old"));
  // The state is checked only after the old poll thread has exited, which shows that its failure
  // wrote nothing.
  ASSERT_TRUE(wait_until([&] { return thread_ended(old_poll); })) << "the old flow's poll has ended";
  Json state = get_state();
  EXPECT_EQ(state["pending"], true) << state.dump();
  EXPECT_EQ(state["userCode"], "NEW-CODE");
  EXPECT_EQ(state["error"], nullptr);

  // The same after a sign-out with no newer flow: Idle stays Idle.
  post("/api/auth/signout");
  // Now the given-up new flow is denied while nothing else is pending.
  account_.script({{"tokens_for", {{"dev-new", {error_reply("access_denied")}}}}, {"clear", true}});
  ASSERT_TRUE(old_flow_answered("dev-new"));
  ASSERT_TRUE(wait_until([&] { return thread_ended(new_poll); })) << "the given-up flow's poll has ended";
  state = get_state();
  EXPECT_EQ(state["pending"], false);
  EXPECT_EQ(state["error"], nullptr) << state.dump();
}

// Account-service replies are read up to a bound, whether or not the reply announces
// its length: beyond it the call failed.
TEST_F(SignInFlow, AHugeReplyIsACallThatFailed) {
  // A device reply past the bound fails sign-in at once with the unreachable message instead of
  // going pending.
  const std::string unreachable = "Couldn't reach 127.0.0.1 " + EM_DASH + " check your connection and try again.";
  struct Case {
    const char* what;
    size_t pad;
    bool announced;
    bool pending;
  } cases[] = {
      {"just under the bound", ACCOUNT_REPLY_LIMIT - 1000, true, true},
      {"past the bound, its length announced", 3 * ACCOUNT_REPLY_LIMIT, true, false},
      {"past the bound, its length not announced", 3 * ACCOUNT_REPLY_LIMIT, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Signs out first so that each case starts a new flow instead of getting back the previous
    // pending one.
    post("/api/auth/signout");
    // The padding makes the reply either just under the bound or three times past it. unannounced
    // leaves its length unstated.
    account_.script({{"device", device_reply()}, {"pad", c.pad}, {"unannounced", !c.announced},
                     {"tokens", {error_reply("authorization_pending")}}});
    Json state = post("/api/auth/signin");
    EXPECT_EQ(state["pending"], c.pending);
    EXPECT_EQ(state["error"], c.pending ? Json(nullptr) : Json(unreachable));
  }
  post("/api/auth/signout");
}

TEST_F(SignInFlow, OverlappingStartsMakeOneFlow) {
  // A 0.3 s stall on each reply holds the first device request open long enough for the second
  // start to arrive during it.
  account_.script({{"device", device_reply()}, {"tokens", {error_reply("authorization_pending")}},
                   {"stall", 0.3}});
  Json first, second;
  std::thread a([&] { first = post("/api/auth/signin"); });
  std::thread b([&] { second = post("/api/auth/signin"); });
  a.join();
  b.join();
  EXPECT_EQ(first["pending"], true);
  // Both callers get the same pending state from the one device request.
  EXPECT_EQ(first, second);
  EXPECT_EQ(account_.requests("/device/code").size(), 1u);

  // Ending the poll with expired_token leaves no pending flow for the next test.
  account_.script({{"stall", 0}, {"tokens", {error_reply("expired_token")}}});
  ASSERT_TRUE(wait_until([] { return !is_pending(); }));
}

TEST_F(SignInFlow, FailuresEndInError) {
  const std::string unreachable = "Couldn't reach 127.0.0.1 " + EM_DASH + " check your connection and try again.";
  const std::string incomplete = "Sign-in didn't complete " + EM_DASH + " try again.";
  struct Case {
    const char* name;
    std::string device;
    std::vector<std::string> tokens;
  } cases[] = {
      {"device reply not JSON", "<html>busy</html>", {}},
      {"device reply without device_code", R"({"user_code":"A","verification_uri":"http://127.0.0.1:9/d"})", {}},
      {"device reply without user_code", R"({"device_code":"d","verification_uri":"http://127.0.0.1:9/d"})", {}},
      {"verification address not text",
       R"({"device_code":"d","user_code":"A","verification_uri":7,"verification_uri_complete":null})", {}},
      {"denied", device_reply(), {error_reply("authorization_pending"), error_reply("access_denied")}},
      {"error not text then expired", device_reply(),
       {R"({"error":5})", error_reply("slow_down"), error_reply("expired_token")}},
  };
  // Device failures never reach the poll, so their token list is only a placeholder. clear resets
  // the log, so the token count below covers this case only.
  for (const Case& c : cases) {
    account_.script({{"device", c.device}, {"tokens", c.tokens.empty() ? Json::array({"{}"}) : Json(c.tokens)},
                     {"clear", true}});
    post("/api/auth/signin");  // from Error as from Idle
    ASSERT_TRUE(wait_until([] { return !is_pending(); })) << c.name;
    Json state = get_state();
    // A bad device reply reads as an unreachable service. A token poll that ends without a token
    // reads as an incomplete sign-in.
    EXPECT_EQ(state["error"], c.tokens.empty() ? unreachable : incomplete) << c.name;
    EXPECT_EQ(state["pending"], false) << c.name;
    EXPECT_EQ(state["userCode"], nullptr) << c.name;
    if (!c.tokens.empty()) {
      // Fatal replies end the poll at their own request. The non-text error and slow_down are
      // retried; access_denied and expired_token are not.
      EXPECT_EQ(account_.requests("/device/token").size(), c.tokens.size()) << c.name << ": ends at once";
    }
  }
  // None of these cases stored a token, so the engine was never restarted.
  EXPECT_TRUE(engine_starts().empty()) << "no restart without a token";

  // The deadline: 900 s of pauses of at most 30 s are 30 requests.
  account_.script({{"device", device_reply(120)}, {"tokens", {error_reply("authorization_pending")}}, {"clear", true}});
  clear_pauses();
  post("/api/auth/signin");
  ASSERT_TRUE(wait_until([] { return !is_pending(); }));
  EXPECT_EQ(get_state()["error"], incomplete);
  EXPECT_EQ(account_.requests("/device/token").size(), 30u);
  EXPECT_EQ(pauses(), std::vector<std::int64_t>(30, 30));

  // No account service at all.
  ::setenv("LOOMWISE_ACCOUNT_URL", "http://127.0.0.1:1", 1);
  EXPECT_EQ(post("/api/auth/signin")["error"], unreachable);
}

// Each case: the device reply's interval, the token replies up to the end of the poll,
// and the status afterwards.
TEST_F(SignInFlow, PausesRetriesAndStoredTokens) {
  // The cases imply this pause rule: an integer interval is clamped to 1 through 30 s, so 0 gives
  // 1 and 120 gives 30. An absent, text or negative interval gives 5 s, and one pause comes before
  // each token request.
  struct Case {
    const char* name;
    Json interval;  // null: absent
    std::vector<std::string> tokens;
    // The expected length of every pause in this case.
    std::int64_t pause;
    bool signed_in, expired;
    Json email, mode;
  } cases[] = {
      {"interval 0", 0, {token_reply(VALID)}, 1, true, false, "d@studio.nl", "session"},
      {"interval 120", 120, {token_reply(VALID)}, 30, true, false, "d@studio.nl", "session"},
      {"interval absent", nullptr, {token_reply(VALID)}, 5, true, false, "d@studio.nl", "session"},
      {"interval text", "3", {token_reply(VALID)}, 5, true, false, "d@studio.nl", "session"},
      {"interval negative", -3, {token_reply(VALID)}, 5, true, false, "d@studio.nl", "session"},
      {"retries keep the pause", 2,
       {"not json", "{}", "[]", error_reply("slow_down"), error_reply("authorization_pending"),
        R"({"access_token":7})", token_reply(VALID)},
       2, true, false, "d@studio.nl", "session"},
      {"expired token", 4, {token_reply(jwt(R"({"exp":1})"))}, 4, false, true, "d@studio.nl", "session"},
      {"unreadable expiry", 4, {token_reply("abc")}, 4, true, false, "d@studio.nl", "session"},
      {"email not text", 4, {R"({"access_token":"abc","email":7})"}, 4, true, false, "", "session"},
      {"empty token", 4, {token_reply("")}, 4, false, false, nullptr, "none"},
  };
  // Counted across cases, since the start log is removed only in SetUp.
  size_t restarts = 0;
  for (const Case& c : cases) {
    // Removing the stored session for each case keeps one case's token out of the next case's
    // state.
    fs::remove_all(data_ / "auth");
    account_.script({{"device", device_reply(c.interval)}, {"tokens", c.tokens}, {"clear", true}});
    clear_pauses();
    Json pending = post("/api/auth/signin");
    // Without a complete address, the plain verification address is shown.
    EXPECT_EQ(pending["verificationUri"], "http://127.0.0.1:9/device") << c.name;
    ASSERT_TRUE(wait_until([] { return !is_pending(); })) << c.name;
    // Unusable replies, slow_down and pending all keep the same pause, so seven replies with
    // interval 2 give seven pauses of 2 s.
    EXPECT_EQ(pauses(), std::vector<std::int64_t>(c.tokens.size(), c.pause)) << c.name;
    Json state = get_state();
    EXPECT_EQ(state["error"], nullptr) << c.name;
    EXPECT_EQ(state["signedIn"], c.signed_in) << c.name;
    // exp 1 lies in the past, so that token is stored but reads as expired and not signed in. A
    // token whose expiry cannot be read counts as signed in.
    EXPECT_EQ(state["expired"], c.expired) << c.name;
    // An e-mail that is not text is stored as an empty string. An empty token leaves email null
    // and mode none.
    EXPECT_EQ(state["email"], c.email) << c.name;
    EXPECT_EQ(state["mode"], c.mode) << c.name;
    // Every token, even an empty one, restarts the engine.
    EXPECT_EQ(wait_for_starts(++restarts).size(), restarts) << c.name;
  }
  EXPECT_TRUE(fs::exists(data_ / "auth" / "session.json")) << "the empty token is stored";
}

// The one case with the real clock: the first request comes one clamped interval after
// the start, the next one another interval later.
TEST_F(SignInFlow, RealPausesBetweenRequests) {
  // The real clock makes the logged times show the actual pauses. It replaces the fake one until
  // the next SetUp.
  set_poll_clock({.now = [] { return std::chrono::steady_clock::now(); },
                  .sleep = [](std::chrono::seconds pause) { std::this_thread::sleep_for(pause); }});
  account_.script({{"device", device_reply(0)}, {"tokens", {error_reply("authorization_pending"), token_reply(VALID)}}});
  post("/api/auth/signin");
  ASSERT_TRUE(wait_until([] { return !is_pending(); }));
  Json log = account_.log();
  // One device request and two token requests.
  ASSERT_EQ(log.size(), 3u);
  // Interval 0 is clamped to 1 s, so each token request comes at least a second after the one
  // before it.
  EXPECT_GE(log[1]["time"].get<double>() - log[0]["time"].get<double>(), 1.0);
  EXPECT_GE(log[2]["time"].get<double>() - log[1]["time"].get<double>(), 1.0);
  EXPECT_EQ(wait_for_starts(1).size(), 1u);
}

TEST_F(SignInFlow, CurlPostJsonKeepsTheBodyOffTheCommandLine) {
  // A curl in front of the real one that records its arguments.
  std::optional<std::string> real = find_program("curl");
  ASSERT_TRUE(real);
  testing::TempDir shim("lw-curl-shim");
  // The shim writes each argument on its own line to args, then runs the real curl with the same
  // arguments.
  testing::write_text(shim / "curl", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + (shim / "args").string() +
                                         "'\nexec '" + *real + "' \"$@\"\n");
  fs::permissions(shim / "curl", fs::perms::owner_all);
  const std::string path = std::getenv("PATH");
  ::setenv("PATH", (shim.path().string() + ":" + path).c_str(), 1);
  account_.script({{"tokens", {R"({"ok": true})"}}});
  std::optional<Json> reply = curl_post_json(account_.base() + "/device/token", R"({"device_code":"s3cret"})");
  ::setenv("PATH", path.c_str(), 1);

  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, Json({{"ok", true}}));
  std::vector<Json> seen = account_.requests("/device/token");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["body"], R"({"device_code":"s3cret"})");
  EXPECT_EQ(seen[0]["contentType"], "application/json");
  std::string args = read_file(shim / "args").value_or("");
  EXPECT_NE(args.find("POST"), std::string::npos) << args;
  // The method appears among the arguments while the device code from the body does not, so the
  // body reaches curl by some route other than its command line.
  EXPECT_EQ(args.find("s3cret"), std::string::npos) << args;

  // A stalled service is given up at the limit; the answer that comes later is lost.
  account_.script({{"stall", 3}});
  // A 3 s stall against a 1 s limit gives no reply.
  EXPECT_FALSE(curl_post_json(account_.base() + "/device/token", "{}", 1s));
  account_.script({{"stall", 0}, {"tokens", {"not json"}}});
  // A reply that is not JSON also gives no value.
  EXPECT_FALSE(curl_post_json(account_.base() + "/device/token", "{}"));
}

}  // namespace
}  // namespace loomwise
