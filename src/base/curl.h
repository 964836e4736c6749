// The one way the program's own code calls a web service: the outside program curl.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace loomwise {

// A value quoted for curl's configuration syntax: in double quotes, with backslash and
// double quote escaped (and line breaks written as \n, \r, \t).
std::string curl_config_quote(std::string_view value);

// One configuration line "name = "value"" for the secret options of curl_json.
std::string curl_config_line(std::string_view option, std::string_view value);

// Runs curl with "-s" and `args`; with `secret_options` also "--config" "-" and the
// options written to curl's standard input. Parses the whole standard output as one
// JSON document. None when curl cannot be started, its input cannot be written or the
// output is not exactly one JSON document; the exit status is not examined. Blocks
// until curl ends.
std::optional<Json> curl_json(const std::vector<std::string>& args,
                              const std::optional<std::string>& secret_options = std::nullopt);

}  // namespace loomwise
