/*
 * Checks the response helpers on concrete inputs: bodies that are not one JSON document read as
 * null, the query readers split pieces and stop at a second "?", SSE frames have exact bytes, and
 * a write to a closed pipe fails quietly. It also checks the header order and pipe contents of
 * event-stream answers. Table rows carry their expected results, and each failure message names
 * the target or the start of the body.
 */
#include "server/responses.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/process.h"

namespace loomwise {
namespace {

// Only the method and the body are set, since the JSON readers look at nothing else.
HttpRequest with_body(std::string body) {
  HttpRequest request;
  request.method = "POST";
  request.body = std::move(body);
  return request;
}

TEST(Responses, BodiesThatAreNotOneJsonDocumentReadAsNull) {
  // Covers empty and blank bodies, an unclosed object, two documents in a row, a cut-off literal,
  // several raw byte strings, and 100000 nested brackets.
  const std::string bad[] = {"",        "   ",        "{",      "{\"a\":1} {}", "nul",
                             "\xff\xfe", "\"\xc3\x28\"", "{\"a\":\"\xed\xa0\x80\"}",
                             std::string(100000, '[')};
  for (const std::string& body : bad) {
    Json parsed = read_json_body(with_body(body));
    // Only the first 20 bytes go into the failure message, so the bracket case cannot flood the
    // output.
    EXPECT_TRUE(parsed.is_null()) << body.substr(0, 20);
    EXPECT_EQ(json_string_field(parsed, "project"), "") << body.substr(0, 20);
    EXPECT_FALSE(json_optional_string(parsed, "path")) << body.substr(0, 20);
  }
  // Whitespace and a trailing newline around one document still parse.
  Json ok = read_json_body(with_body(" {\"project\":\"caf\xc3\xa9\",\"n\":3,\"e\":\"\"} \n"));
  EXPECT_EQ(json_string_field(ok, "project"), "caf\xc3\xa9");
  EXPECT_EQ(json_string_field(ok, "n"), "");  // not a string
  // A present empty string is distinct from a missing member: the optional holds "".
  EXPECT_EQ(json_optional_string(ok, "e"), std::optional<std::string>(""));
  EXPECT_FALSE(json_nonempty_string(ok, "e"));
  EXPECT_FALSE(json_nonempty_string(ok, "n"));
  // An array body is not an object, so even its element "project" reads as "".
  EXPECT_EQ(json_string_field(read_json_body(with_body("[\"project\"]")), "project"), "");
}

TEST(Responses, QueryReaders) {
  struct Code {
    const char* target;
    std::optional<std::string> code;
  } codes[] = {
      {"/oauth/callback?code=", ""},
      {"/oauth/callback?code", std::nullopt},
      {"/oauth/callback?state=x&code=abc", "abc"},
      {"/oauth/callback?a=1?code=2", std::nullopt},  // the query ends at the second "?"
      {"/oauth/callback?code=a=b&code=c", "a=b"},
      {"/oauth/callback?xcode=1&code%3D=2", std::nullopt},
      {"/oauth/callback", std::nullopt},
  };
  // The rows "xcode=1" and "code%3D=2" show that keys must match exactly and are not
  // percent-decoded.
  for (const Code& c : codes) EXPECT_EQ(query_value(c.target, "code"), c.code) << c.target;

  struct Project {
    const char* target;
    std::optional<std::string> project;
  } projects[] = {
      {"/api/history?project=a%20b", "a%20b"},
      {"/api/history?x=1&project=", ""},
      {"/api/history?x=1&project=a&project=b", "a"},
      {"/api/history?myproject=a", std::nullopt},
      {"/api/history?", std::nullopt},
      {"/api/history", std::nullopt},
  };
  // When the key repeats, the first piece wins, and "%20" comes back undecoded.
  for (const Project& p : projects) EXPECT_EQ(query_value(p.target, "project"), p.project) << p.target;
  EXPECT_EQ(query_part("/api/history?project=a?b"), std::optional<std::string_view>("project=a"));
}

TEST(Responses, SseEventsAreWrittenWholeAndAFailedWriteIsQuiet) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  send_sse_event(ends[1], Json{{"v", "x\ny"}, {"t", "say"}});
  ::close(ends[1]);
  // The expected bytes list the members in key order, with the newline inside the value written as
  // an escape. Closing the write end first lets read_all see end of file.
  EXPECT_EQ(read_all(ends[0]), "data: {\"t\":\"say\",\"v\":\"x\\ny\"}\n\n");
  ::close(ends[0]);

  // The reader has gone: the write fails and the caller carries on (the server ignores
  // SIGPIPE for the whole process; here the test does).
  auto old = ::signal(SIGPIPE, SIG_IGN);
  ASSERT_EQ(::pipe(ends), 0);
  ::close(ends[0]);
  // The read end is already closed, so the write fails. With SIGPIPE ignored, the call just
  // returns, and reaching the next line is the check.
  send_sse_event(ends[1], Json{{"t", "done"}});
  ::close(ends[1]);
  ::signal(SIGPIPE, old);
}

TEST(Responses, EventStreamHeadersAndItsJobsPipe) {
  HttpResponse make;
  event_stream_response(make, true, [](UniqueFd out) { send_sse_event(out.get(), Json{{"t", 1}}); });
  ASSERT_TRUE(make.stream.valid());
  std::vector<std::string> names;
  for (const auto& [k, v] : make.headers) names.push_back(k);
  // The CORS headers come first because event_stream_response adds them before Content-Type and
  // Cache-Control.
  EXPECT_EQ(names, (std::vector<std::string>{"Access-Control-Allow-Origin",
                                             "Access-Control-Allow-Methods",
                                             "Access-Control-Allow-Headers", "Content-Type",
                                             "Cache-Control"}));
  EXPECT_EQ(read_all(make.stream.get()), "data: {\"t\":1}\n\n");  // ends when the job does

  HttpResponse chat;
  // The empty job drops its write end at once, so the stream reads as "".
  event_stream_response(chat, false, [](UniqueFd) {});
  EXPECT_EQ(chat.status, 200);
  // Without CORS, only Content-Type and Cache-Control remain.
  ASSERT_EQ(chat.headers.size(), 2u);
  EXPECT_EQ(chat.headers[0].second, "text/event-stream; charset=utf-8");
  EXPECT_EQ(read_all(chat.stream.get()), "");
}

}  // namespace
}  // namespace loomwise
