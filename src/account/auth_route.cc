// The account routes under "/api/auth/" (loopback peers only, which the route table
// enforces): the sign-in status, sign-in and sign-out. Answered without CORS headers.
#include <memory>
#include <string_view>

#include "account/sign_in.h"
#include "base/app_values.h"
#include "server/responses.h"
#include "server/routes.h"

namespace loomwise {

void handle_auth(const HttpRequest& request, HttpResponse& response, const std::filesystem::path&) {
  // The rest of the target is tested by prefix, so "/api/auth/state?x" is the state.
  const std::string_view target = request.target;
  const bool get = request.method == "GET";
  const bool post = request.method == "POST";
  if (get && target.starts_with("/api/auth/state")) {
    json_response_no_cors(response, 200, sign_in_status_json(data_dir()));
    return;
  }
  const bool sign_in = post && target.starts_with("/api/auth/signin");
  const bool sign_out_request = post && target.starts_with("/api/auth/signout");
  if (!sign_in && !sign_out_request) {
    json_response_no_cors(response, 404, R"({"error":"unknown auth route"})");
    return;
  }
  // Sign-in and sign-out restart the engine, which needs the desktop application.
  const std::shared_ptr<AppHandle>* app = APP_HANDLE.get();
  if (!app || !*app) {
    json_response_no_cors(response, 503, R"({"error":"app not ready"})");
    return;
  }
  if (sign_in) {
    json_response_no_cors(response, 200, start_sign_in(*app, data_dir()));
  } else {
    sign_out(*app, data_dir());
    json_response_no_cors(response, 200, sign_in_status_json(data_dir()));
  }
}

}  // namespace loomwise
