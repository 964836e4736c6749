// The routes "/api/library" (the document library folder) and "/api/packs" (the
// feature-pack list and switches).
#include <system_error>

#include "base/text.h"
#include "making/packs.h"
#include "server/responses.h"
#include "server/routes.h"

namespace loomwise {

namespace {

std::string library_answer(std::string_view path, size_t count) {
  return "{\"path\":" + json_quote(path) + ",\"count\":" + std::to_string(count) + "}";
}

}  // namespace

void handle_library(const HttpRequest& request, HttpResponse& response,
                    const std::filesystem::path&) {
  if (request.method == "GET") {
    std::optional<std::string> folder = read_library_folder();
    if (!folder) {
      json_response(response, 200, library_answer("", 0));
      return;
    }
    json_response(response, 200, library_answer(*folder, list_library_files(*folder).size()));
    return;
  }
  const std::string body_path = json_string_field(read_json_body(request), "path");
  const std::string path(trim_white_space(body_path));
  std::error_code ec;
  if (path.empty()) {
    std::filesystem::remove(library_folder_file_path(), ec);
    json_response(response, 200, library_answer("", 0));
    return;
  }
  if (!std::filesystem::is_directory(path, ec)) {
    json_response(response, 400, R"({"error":"that folder doesn't exist"})");
    return;
  }
  write_library_folder(path);
  json_response(response, 200, library_answer(path, list_library_files(path).size()));
}

void handle_packs(const HttpRequest& request, HttpResponse& response, const std::filesystem::path&) {
  if (request.method == "POST") {
    Json body = read_json_body(request);
    if (body.is_object()) {
      auto id = body.find("id");
      auto enabled = body.find("enabled");
      if (id != body.end() && id->is_string() && enabled != body.end() && enabled->is_boolean())
        set_pack_enabled(id->get<std::string>(), enabled->get<bool>());
    }
  }
  json_response(response, 200, json_compact(list_packs()));
}

}  // namespace loomwise
