// The ports the tests pick: a claimed port is never handed to another picker while its claim
// lives, so a test never talks to another test's service.
#include "tests/platform/loopback_port.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

TEST(LoopbackPort, AClaimedPortIsNotClaimedAgainUntilItsClaimEnds) {
  auto first = std::make_unique<loopback_port_claim>();
  ASSERT_NE(first->port(), 0);
  uint16_t port = first->port();
  // A server that bound the same port itself learns that it is taken.
  EXPECT_EQ(loopback_port_claim(port).port(), 0);
  first.reset();
  loopback_port_claim again(port);
  EXPECT_EQ(again.port(), port);
}

TEST(LoopbackPort, LiveClaimsHoldDifferentPorts) {
  std::vector<std::unique_ptr<loopback_port_claim>> claims;
  std::set<uint16_t> ports;
  for (int i = 0; i < 32; ++i) {
    claims.push_back(std::make_unique<loopback_port_claim>());
    ASSERT_NE(claims.back()->port(), 0);
    ports.insert(claims.back()->port());
  }
  EXPECT_EQ(ports.size(), claims.size());
}
