// POST "/api/make": starts a make job and answers with its event stream.
#include <optional>
#include <string>

#include "making/maker.h"
#include "server/responses.h"
#include "server/routes.h"

namespace loomwise {

void handle_make(const HttpRequest& request, HttpResponse& response,
                 const std::filesystem::path&) {
  Json body = read_json_body(request);
  std::string text = json_string_field(body, "text");
  std::optional<std::string> project = json_nonempty_string(body, "project");
  std::string model = make_model(body);
  Json docs = nullptr;
  if (body.is_object()) {
    auto member = body.find("docs");
    // Moved, not copied: an upload's base64 text can be hundreds of MB.
    if (member != body.end()) docs = std::move(*member);
  }
  event_stream_response(response, /*with_cors=*/true,
                        [text = std::move(text), model = std::move(model),
                         project = std::move(project), docs = std::move(docs)](UniqueFd pipe) mutable {
                          run_make_job(std::move(text), std::move(model), std::move(project),
                                       std::move(docs), std::move(pipe));
                        });
}

}  // namespace loomwise
