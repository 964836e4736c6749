#include "engine/engine_interface.h"

#include <gtest/gtest.h>

namespace loomwise {
namespace {

// Every session address takes the id as it is and encodes it the same way.
TEST(EngineInterface, SessionAddressesEncodeTheIdAlike) {
  constexpr std::string_view BASE = "http://127.0.0.1:4271";
  for (std::string_view id : {"ses_1", "a/b c", "../x?y#z"}) {
    const std::string session = engine_session_url(BASE, id);
    EXPECT_EQ(session, std::string(BASE) + "/session/" + url_encode(id)) << id;
    EXPECT_EQ(engine_abort_url(BASE, id), session + "/abort") << id;
    EXPECT_EQ(engine_message_url(BASE, id), session + "/message") << id;
  }
}

}  // namespace
}  // namespace loomwise
