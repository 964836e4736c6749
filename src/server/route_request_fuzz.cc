// Fuzzes the whole route table with arbitrary requests. The input is read as lines:
// the method, the target, header lines ("name: value") up to an empty line, then the
// body; a first byte of 0x01 makes the peer a foreign address. Every request must be
// answered (or left for the server's 500) without a crash, hang or sanitizer report,
// with a status in 100..599, and an event stream must come to its end.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/process.h"
#include "server/fuzz_sandbox.h"

namespace {

std::string_view take_line(std::string_view& rest) {
  size_t end = rest.find('\n');
  std::string_view line = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::filesystem::path PUBLISHED = loomwise::fuzzing::prepare_sandbox();
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  loomwise::HttpRequest request;
  request.remote_addr = "127.0.0.1";
  if (!rest.empty() && rest[0] == '\x01') {
    request.remote_addr = "192.0.2.7";
    rest.remove_prefix(1);
  }
  request.method = take_line(rest);
  request.target = take_line(rest);
  while (!rest.empty()) {
    std::string_view line = take_line(rest);
    if (line.empty()) break;
    size_t colon = line.find(':');
    std::string_view name = line.substr(0, colon);
    std::string_view value = colon == std::string_view::npos ? "" : line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    request.headers.emplace_back(name, value);
  }
  request.body = rest;

  loomwise::HttpResponse response = loomwise::serve_request(request, PUBLISHED);
  if (response.status < 100 || response.status > 599) __builtin_trap();
  if (response.stream.valid()) {
    loomwise::read_all(response.stream.get());
    response.stream.reset();
  }
  return 0;
}
