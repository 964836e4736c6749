// The product mark: a yellow triangle, a red square and a blue circle side by side on
// one baseline, on a transparent ground. The logo and every icon are drawn from it.
#pragma once

#include "base/png.h"

namespace loomwise {

// The mark drawn at size x size pixels (the design is 512 x 512), edges antialiased.
RgbaImage draw_mark(int size);

}  // namespace loomwise
