#include "base/app_values.h"
#include "base/no_destructor.h"

namespace loomwise {

const std::filesystem::path& data_dir() {
  static const NoDestructor<std::filesystem::path> empty;
  return DATA_DIR.get_or(*empty);
}

std::filesystem::path projects_dir() { return data_dir() / "projects"; }

}  // namespace loomwise
