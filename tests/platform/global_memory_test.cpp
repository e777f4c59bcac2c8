/*
 * Tests global memory blocks. Allocations, including one of size 0, are zero-filled and counted in
 * a live count. Lock gives the same pointer every time, and unlock fails once unlocks outnumber
 * locks. A freed handle is refused afterwards with an invalid-handle error.
 */
#include "platform/global_memory.h"
#include "platform/error_text.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

TEST(GlobalMemory, BlocksAreZeroFilledAndCounted) {
  // The counts are checked relative to this starting value, so blocks already live before the test
  // do not matter.
  const size_t before = plat_global_live_count();
  plat_hglobal a = plat_global_alloc(4096);
  plat_hglobal b = plat_global_alloc(0);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(plat_global_live_count(), before + 2);
  EXPECT_EQ(plat_global_size(a), 4096u);
  EXPECT_EQ(plat_global_size(b), 0u);

  auto* bytes = static_cast<unsigned char*>(plat_global_lock(a));
  ASSERT_NE(bytes, nullptr);
  for (size_t i = 0; i < 4096; i++) ASSERT_EQ(bytes[i], 0) << "byte " << i;
  std::memset(bytes, 0xAB, 4096);
  EXPECT_EQ(plat_global_lock(a), bytes) << "a block does not move";
  EXPECT_TRUE(plat_global_unlock(a));
  EXPECT_TRUE(plat_global_unlock(a));
  // The block was locked twice above, so a third unlock has nothing to undo.
  EXPECT_FALSE(plat_global_unlock(a)) << "more unlocks than locks";
  EXPECT_NE(plat_global_lock(b), nullptr);

  EXPECT_TRUE(plat_global_free(a));
  EXPECT_TRUE(plat_global_free(b));  // freeing a locked block is allowed
  EXPECT_EQ(plat_global_live_count(), before);
}

TEST(GlobalMemory, StaleHandlesAreRefused) {
  plat_hglobal a = plat_global_alloc(16);
  ASSERT_TRUE(plat_global_free(a));
  EXPECT_FALSE(plat_global_free(a));
  EXPECT_EQ(plat_last_error(), PLAT_ERR_INVALID_HANDLE);
  EXPECT_EQ(plat_global_lock(a), nullptr);
  // A stale handle reports size 0, the same value a real zero-byte block gives.
  EXPECT_EQ(plat_global_size(a), 0u);
  EXPECT_FALSE(plat_global_free(nullptr));
}

}  // namespace
