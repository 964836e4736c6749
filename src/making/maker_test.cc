/*
 * Checks the maker's stream parsing, line reading, model choice, endpoint choice and request body
 * against what its header promises. EventPipe catches the events written to a non-blocking pipe
 * and turns them back into "t:v" texts, and delta builds one streamed event line that carries a
 * single content piece. The MakeStream tests feed lines straight to take_line, while the
 * read_make_stream test sends whole outputs through a real pipe from a writer thread. The
 * ChooseEndpoint cases run in order against one temporary data folder, each one writing or
 * removing the session file and setting the environment before its call.
 */
#include "making/maker.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/process.h"
#include "support/scoped_env.h"

namespace loomwise {
namespace {

using testing::ScopedEnv;

// A pipe whose write end collects events and whose read end gives back those written
// so far as a list of "t:v" texts ("say:Hi", "step:writing").
class EventPipe {
 public:
  EventPipe() {
    int ends[2];
    // The read end is non-blocking so that events() stops at EAGAIN rather than waiting for events
    // that never come; close-on-exec keeps both ends out of any program the process execs.
    EXPECT_EQ(::pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
    read_.reset(ends[0]);
    write_.reset(ends[1]);
  }
  int fd() const { return write_.get(); }
  // Each event is framed as "data: " + JSON + a blank line. A read drains only what is not yet
  // read, so successive calls give successive batches, which
  // StartPreferenceAndReplyWithoutDocument relies on.
  std::vector<std::string> events() {
    std::string data = read_all(read_.get());  // up to EAGAIN
    std::vector<std::string> out;
    for (size_t at = 0; at < data.size();) {
      // A frame without its closing blank line, or one not starting with "data: ", fails the test.
      size_t end = data.find("\n\n", at);
      EXPECT_NE(end, std::string::npos);
      EXPECT_EQ(data.compare(at, 6, "data: "), 0);
      Json event = Json::parse(data.substr(at + 6, end - at - 6));
      // An event without "v", such as "done", shows as "done:".
      out.push_back(event["t"].get<std::string>() + ":" + event.value("v", ""));
      at = end + 2;
    }
    return out;
  }

 private:
  UniqueFd read_, write_;
};

// The event line shape that take_line reads deltas from: {"choices":[{"delta":{"content":...}}]}
// after "data: ".
std::string delta(std::string_view content) {
  return "data: " + json_compact(Json{{"choices", Json::array({Json{{"delta", {{"content", content}}}}})}});
}

// The needles are split across deltas ("<!doc" + "TYPE", "<fo" + "rm"), so the start and the steps
// must be found across piece boundaries. "<!doc" alone is not yet a start, so it still goes out as
// a "say". The trailing "<img>" after "</html>" brings no second "photos" step.
TEST(MakeStream, SayUntilTheStartThenEachStepOnceInOrder) {
  EventPipe pipe;
  MakeStream stream(pipe.fd());
  for (const char* piece : {"Here is ", "your page.\n<!doc", "TYPE html><html><head><STYLE>",
                            "</style><body><main>", "<img src=''><fo", "rm><input></form></bo",
                            "dy></html>", "<img>"})
    EXPECT_TRUE(stream.take_line(delta(piece)));
  EXPECT_EQ(pipe.events(),
            (std::vector<std::string>{"say:Here is ", "say:your page.\n<!doc", "step:writing",
                                      "step:layout", "step:photos", "step:form", "step:final"}));
  EXPECT_TRUE(stream.reply().starts_with("Here is your page.\n<!docTYPE html>"));
}

// The first block shows that a doctype beats an earlier "<html" and that the layout step waits
// until "<hea" + "der>" has arrived. The second block shows the SEARCH marker as the start when
// there is no doctype or html. The third shows that without any start every delta is said, and
// that "<body" brings no step.
TEST(MakeStream, StartPreferenceAndReplyWithoutDocument) {
  {
    EventPipe pipe;
    MakeStream stream(pipe.fd());
    // "<html" comes first but a doctype anywhere wins; the start is fixed once found, and
    // a needle before it ("<main") does not count.
    stream.take_line(delta("a <main><html> b <!doctype html>"));
    stream.take_line(delta(" <<<<<<< SEARCH <hea"));
    EXPECT_EQ(pipe.events(), (std::vector<std::string>{"say:a <main><html> b ", "step:writing"}));
    stream.take_line(delta("der>"));
    EXPECT_EQ(pipe.events(), (std::vector<std::string>{"step:layout"}));
  }
  {
    EventPipe pipe;
    MakeStream stream(pipe.fd());
    stream.take_line(delta("Sure, warmer colours.\n<<<<<<< SEARCH\n<style>"));
    EXPECT_EQ(pipe.events(), (std::vector<std::string>{"say:Sure, warmer colours.\n",
                                                       "step:writing", "step:layout"}));
  }
  {
    EventPipe pipe;
    MakeStream stream(pipe.fd());
    stream.take_line(delta("no document "));
    stream.take_line(delta("at all, <body"));
    EXPECT_EQ(pipe.events(), (std::vector<std::string>{"say:no document ", "say:at all, <body"}));
  }
}

// Payloads that are not JSON, not an object, or carry empty choices or content that is empty or
// not a string add nothing and keep the reading going. An "error" without a "message" does not
// stop the content beside it, and "data:" with no space is still parsed.
TEST(MakeStream, LineRules) {
  EventPipe pipe;
  MakeStream stream(pipe.fd());
  EXPECT_TRUE(stream.take_line("data:"));                      // empty payload: not JSON
  EXPECT_TRUE(stream.take_line("data: {broken"));
  EXPECT_TRUE(stream.take_line("data: 42"));
  EXPECT_TRUE(stream.take_line(R"(data: {"choices":[]})"));
  EXPECT_TRUE(stream.take_line(R"(data: {"choices":[{"delta":{"content":""}}]})"));
  EXPECT_TRUE(stream.take_line(R"(data: {"choices":[{"delta":{"content":7}}]})"));
  EXPECT_TRUE(stream.take_line(R"(data: {"error":{"code":1},"choices":[{"delta":{"content":"a"}}]})"));
  EXPECT_TRUE(stream.take_line(R"(data: {"error":"busy","choices":[{"delta":{"content":"b"}}]})"));
  EXPECT_TRUE(stream.take_line(R"(data:{"choices":[{"delta":{"content":"c"}}]})"));
  EXPECT_TRUE(stream.take_line(": keep-alive"));
  EXPECT_TRUE(stream.take_line(""));
  EXPECT_TRUE(stream.take_line("dat"));
  // "[DONE]" is recognised with white space around it and ends the reading.
  EXPECT_FALSE(stream.take_line("data: \t [DONE]  "));
  EXPECT_EQ(stream.reply(), "abc");
  // Only lines that are not event lines reach raw, each followed by "\n", so the empty line adds a
  // lone "\n" and the empty "data:" payload adds nothing.
  EXPECT_EQ(stream.raw(), ": keep-alive\n\ndat\n");
  EXPECT_FALSE(stream.stream_error());
  EXPECT_EQ(pipe.events(), (std::vector<std::string>{"say:a", "say:b", "say:c"}));

  // A pipe of -1 is enough because no event is expected; an error object with a "message" stops
  // the reading and keeps the message.
  MakeStream failing(-1);
  EXPECT_FALSE(failing.take_line(R"(data: {"error":{"message":"quota exceeded"}})"));
  EXPECT_EQ(failing.stream_error(), "quota exceeded");
}

TEST(MakeStream, RawStopsGrowingOnceItHolds2048Bytes) {
  MakeStream stream(-1);
  const std::string line(1000, 'r');
  for (int i = 0; i < 5; ++i) stream.take_line(line);
  // 1001, 2002, then one more line because 2002 < 2048; nothing after 3003.
  EXPECT_EQ(stream.raw().size(), 3003u);
}

// In order, the cases show: CRLF lines, and a final line without a break still taken once the
// output closes; "\r\r\n" loses only one carriage return yet the "[DONE]" line still stops the
// reading, so "x" is never taken; a line that is not UTF-8 stops the reading; "[DONE]" stops it;
// and a 20,000-byte line spanning several 8 KiB reads.
TEST(ReadMakeStream, SplitsLinesAndStopsAtBrokenText) {
  const struct {
    const char* name;
    std::string output;
    std::string reply;
  } cases[] = {
      {"crlf lines and a final line without break",
       delta("a") + "\r\n\r\n" + delta("b") + "\n" + delta("c"), "abc"},
      {"one carriage return only is dropped", "data: [DONE]\r\r\n" + delta("x"), ""},
      {"invalid UTF-8 ends the reading", delta("a") + "\n\xff\xfe\n" + delta("b") + "\n", "a"},
      {"done ends the reading", delta("a") + "\ndata: [DONE]\n" + delta("b") + "\n", "a"},
      {"a line far longer than the buffer", delta(std::string(20000, 'z')) + "\n",
       std::string(20000, 'z')},
  };
  for (const auto& c : cases) {
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    UniqueFd in(ends[0]), out(ends[1]);
    // Closing the write end after writing is what ends the reading for the cases that do not stop
    // early.
    std::thread writer([&] {
      write_all(out.get(), c.output);
      out.reset();
    });
    MakeStream stream(-1);
    read_make_stream(in.get(), stream);
    writer.join();
    EXPECT_EQ(stream.reply(), c.reply) << c.name;
  }
}

// Only a byte-exact table id is kept: a different case, a trailing space, a prefix, a number, a
// missing field and a null body all fall back to the default.
TEST(MakeModel, OnlyExactIdsOfTheTable) {
  const struct {
    const char* body;
    const char* model;
  } cases[] = {
      {R"({"model":"glm-5.2"})", "glm-5.2"},
      {R"({"model":"deepseek-v4-pro"})", "deepseek-v4-pro"},
      {R"({"model":"GLM-5.2"})", "mistral-small-3.2-24b-instruct-2506"},
      {R"({"model":"glm-5.2 "})", "mistral-small-3.2-24b-instruct-2506"},
      {R"({"model":"glm-5"})", "mistral-small-3.2-24b-instruct-2506"},
      {R"({"model":5.2})", "mistral-small-3.2-24b-instruct-2506"},
      {R"({})", "mistral-small-3.2-24b-instruct-2506"},
      {"null", "mistral-small-3.2-24b-instruct-2506"},
  };
  for (const auto& c : cases) EXPECT_EQ(make_model(Json::parse(c.body)), c.model) << c.body;
}

// Covers the session token winning over set provider keys, a gateway URL getting
// "/v1/chat/completions" appended as it stands (hence the double slash), the API key winning over
// the secret key, and an empty API key meaning no endpoint at all. Overriding the cloud base lets
// the provider cases expect a fixed local URL.
TEST(ChooseEndpoint, SessionThenProviderKey) {
  char tmpl[] = "/tmp/lw-endpoint-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::filesystem::path data = tmpl;
  std::filesystem::create_directories(data / "auth");
  override_cloud_api_base("http://127.0.0.1:9");

  const struct {
    const char* name;
    bool session;
    std::optional<std::string> gateway, api_key, secret_key;
    std::optional<std::string> url, key;
  } cases[] = {
      {"session with the default gateway", true, std::nullopt, "k", std::nullopt,
       "https://gateway.loomwise.nl/v1/chat/completions", "tok"},
      {"session with a gateway of its own, taken unchanged", true, "http://127.0.0.1:5/", "k",
       std::nullopt, "http://127.0.0.1:5//v1/chat/completions", "tok"},
      {"api key", false, std::nullopt, "api", "secret", "http://127.0.0.1:9/v1/chat/completions",
       "api"},
      {"secret key when the api key is unset", false, std::nullopt, std::nullopt, "secret",
       "http://127.0.0.1:9/v1/chat/completions", "secret"},
      {"an empty api key hides the secret key", false, std::nullopt, "", "secret", std::nullopt,
       std::nullopt},
      {"nothing", false, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    if (c.session) ASSERT_TRUE(write_file_atomic(data / "auth" / "session.json", R"({"token":"tok"})").ok());
    else std::filesystem::remove(data / "auth" / "session.json");
    // A nullopt value leaves the variable unset for that case, as the "api key is unset" case
    // relies on.
    ScopedEnv gateway("LOOMWISE_GATEWAY_URL", c.gateway), api("SCALEWAY_API_KEY", c.api_key),
        secret("SCALEWAY_SECRET_KEY", c.secret_key);
    std::optional<ModelEndpoint> got = choose_endpoint(data);
    EXPECT_EQ(got.has_value(), c.url.has_value()) << c.name;
    if (got && c.url) {
      EXPECT_EQ(got->url, *c.url) << c.name;
      EXPECT_EQ(got->key, *c.key) << c.name;
    }
  }
  override_cloud_api_base(std::nullopt);
  std::filesystem::remove_all(data);
}

// The body is compared byte for byte: keys are sorted inside the messages too ("content" before
// "role"), and quotes in the system text are escaped. When stream is false, the "stream" key is
// left out entirely rather than set to false.
TEST(ChatCompletionRequest, CompactSortedAndStreamOnlyWhenAsked) {
  EXPECT_EQ(chat_completion_request("glm-5.2", "sys \"q\"", "user", true),
            R"({"max_tokens":8000,"messages":[{"content":"sys \"q\"","role":"system"},)"
            R"({"content":"user","role":"user"}],"model":"glm-5.2","stream":true,"temperature":0.4})");
  EXPECT_EQ(chat_completion_request("m", "s", "u", false).find("stream"), std::string::npos);
}

}  // namespace
}  // namespace loomwise
