#include "engine/session_stats.h"

#include <optional>

#include "base/curl.h"
#include "base/json.h"
#include "engine/engine_interface.h"
#include "engine/lifecycle.h"
#include "server/control_server.h"
#include "server/responses.h"
#include "server/routes.h"

namespace loomwise {

namespace {

void add_number(double& sum, const Json& object, const char* key) {
  auto it = object.find(key);
  if (it != object.end() && it->is_number()) sum += it->get<double>();
}

std::string sums_json(double cost, double tokens) {
  return "{\"costEur\":" + json_number(cost) + ",\"tokens\":" + json_number(tokens) + "}";
}

}  // namespace

std::string session_stats_json(std::string_view engine_base) {
  double cost = 0;
  double tokens = 0;
  // An engine that takes the connection but does not answer (it does so while it starts)
  // must not hold the request's thread: after a few seconds the sums are zero.
  std::optional<Json> sessions = curl_json({"--max-time", "3", engine_sessions_url(engine_base)});
  if (sessions && sessions->is_array()) {
    for (const Json& session : *sessions) {
      if (!session.is_object()) continue;
      add_number(cost, session, "cost");
      auto used = session.find("tokens");
      if (used == session.end() || !used->is_object()) continue;
      for (const char* key : {"input", "output", "reasoning"}) add_number(tokens, *used, key);
    }
  }
  return sums_json(cost, tokens);
}

void handle_session_stats(const HttpRequest&, HttpResponse& response, const std::filesystem::path&) {
  // The figures are asked only of the engine that this program started, while it holds
  // the port: another program there is sent nothing, and its figures are not the user's.
  const std::shared_ptr<AppHandle>* app = APP_HANDLE.get();
  const bool ours = app && *app && engine_serves(engine_of(**app));
  json_response_no_cors(response, 200, ours ? session_stats_json(ENGINE_BASE) : sums_json(0, 0));
}

}  // namespace loomwise
