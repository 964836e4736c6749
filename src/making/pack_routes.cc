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

// A change of the folder that could not be stored: 400 with the system's words, and
// the folder that is stored (unchanged), so that the user interface shows the truth.
void library_not_stored(HttpResponse& response, const std::string& error) {
  std::optional<std::string> folder = read_library_folder();
  const size_t count = folder ? list_library_files(*folder).size() : 0;
  json_response(response, 400,
                "{\"error\":" + json_quote(error) + "," + library_answer(folder.value_or(""), count).substr(1));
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
    // A file that is not there is a folder cleared; one that stays is not.
    std::filesystem::remove(library_folder_file_path(), ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
      library_not_stored(response, ec.message());
      return;
    }
    json_response(response, 200, library_answer("", 0));
    return;
  }
  if (!std::filesystem::is_directory(path, ec)) {
    json_response(response, 400, R"({"error":"that folder doesn't exist"})");
    return;
  }
  if (Status stored = write_library_folder(path); !stored) {
    library_not_stored(response, stored.error());
    return;
  }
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
