// Fuzzes the three file routes (shell bundle, previews, published sites) with any
// target under their prefixes: an answer is one of the statuses they promise, and a
// file is served only from inside its root: never one of the files that lie beside
// the roots.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "server/fuzz_sandbox.h"
#include "server/static_files.h"

namespace {

void check(const loomwise::HttpResponse& response) {
  switch (response.status) {
    case 200: case 403: case 404: case 503: break;
    default: __builtin_trap();
  }
  if (response.status == 200 &&
      response.body.find(loomwise::fuzzing::SECRET_TEXT) != std::string::npos)
    __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::filesystem::path PUBLISHED = loomwise::fuzzing::prepare_sandbox();
  std::string rest(reinterpret_cast<const char*>(data), size);
  loomwise::HttpRequest request;
  request.method = "GET";
  request.remote_addr = "127.0.0.1";

  for (std::string prefix : {"/", "/preview/", "/p/"}) {
    request.target = prefix + rest;
    // Under "/" the table hands "/api/" and "/oauth/" targets to the API routes, which
    // answer with statuses of their own; the route table fuzzer covers those.
    if (request.target.starts_with("/api/") || request.target.starts_with("/oauth/")) continue;
    loomwise::HttpResponse response;
    loomwise::route_request(request, response, PUBLISHED);
    check(response);
  }
  // The routes themselves, with targets that the table would not hand them.
  loomwise::HttpResponse shell, preview, published;
  loomwise::serve_shell_file(request, shell, *loomwise::SHELL_DIR.get(), rest);
  loomwise::serve_preview_file(request, preview, rest);
  loomwise::serve_published_file(request, published, PUBLISHED, rest);
  check(shell);
  check(preview);
  check(published);
  return 0;
}
