#include "base/app_values.h"

namespace loomwise {

const std::filesystem::path& data_dir() {
  static const std::filesystem::path empty;
  return DATA_DIR.get_or(empty);
}

std::filesystem::path projects_dir() { return data_dir() / "projects"; }

}  // namespace loomwise
