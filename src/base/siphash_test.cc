#include "base/siphash.h"

#include <gtest/gtest.h>

#include <string>

namespace loomwise {
namespace {

TEST(SipHash13, KnownAnswers) {
  // 'abc' followed by 0xFF under the zero key: the library cache's example name.
  EXPECT_EQ(siphash13(std::string("abc\xff")), 17224545590736200989ULL);
  // The reference key 00 01 .. 0f over the messages 00, 00 01, .. (lengths 0, 7, 8
  // and 15 cover an empty tail, a full tail, no tail and a block plus a tail).
  const uint64_t k0 = 0x0706050403020100ULL, k1 = 0x0f0e0d0c0b0a0908ULL;
  std::string message;
  for (int i = 0; i < 16; ++i) message += static_cast<char>(i);
  EXPECT_EQ(siphash13(message.substr(0, 0), k0, k1), 0xabac0158050fc4dcULL);
  EXPECT_EQ(siphash13(message.substr(0, 7), k0, k1), 0xd3927d989bb11140ULL);
  EXPECT_EQ(siphash13(message.substr(0, 8), k0, k1), 0x369095118d299a8eULL);
  EXPECT_EQ(siphash13(message.substr(0, 15), k0, k1), 0xd320d86d2a519956ULL);
}

}  // namespace
}  // namespace loomwise
