// GET "/api/session-token": the stored account session for the UI (loopback peers
// only, which the route table enforces).
#include "base/app_values.h"
#include "base/json.h"
#include "base/session.h"
#include "server/responses.h"
#include "server/routes.h"

namespace loomwise {

void handle_session_token(const HttpRequest&, HttpResponse& response, const std::filesystem::path&) {
  std::optional<Session> session = load_session(data_dir());
  if (!session) {
    json_response_no_cors(response, 200, R"({"token":null})");
    return;
  }
  json_response_no_cors(response, 200,
                        R"({"token":)" + json_quote(session->token) + R"(,"email":)" +
                            json_quote(session->email) + "}");
}

}  // namespace loomwise
