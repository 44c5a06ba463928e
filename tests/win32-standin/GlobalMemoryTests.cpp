// Global memory: lock counts, address-to-handle lookup, rejection of values
// that are not blocks, fault hooks and the live-block count.
#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

#include "win32/Win32StandIn.h"

namespace {

class GlobalMemory : public ::testing::Test {
 protected:
  void SetUp() override {
    Win32StandInFaultHooks() = {};
    baseline_ = Win32StandInLiveGlobalBlocks();
  }
  void TearDown() override {
    Win32StandInFaultHooks() = {};
    EXPECT_EQ(Win32StandInLiveGlobalBlocks(), baseline_) << "a block leaked";
  }
  size_t baseline_ = 0;
};

// Returns true for a size of 0, so a caller must know that the block holds at least the bytes it
// asks about.
bool AllZero(const void* data, size_t size) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  for (size_t i = 0; i < size; ++i)
    if (bytes[i] != 0) return false;
  return true;
}

TEST_F(GlobalMemory, MoveableBlockIsZeroedCountsLocksAndMapsBackToItsHandle) {
  HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, 20);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(Win32StandInLiveGlobalBlocks(), baseline_ + 1);
  EXPECT_GE(GlobalSize(block), 20u);

  auto* first = static_cast<unsigned char*>(GlobalLock(block));
  ASSERT_NE(first, nullptr);
  EXPECT_NE(static_cast<void*>(first), block) << "a moveable handle is not its block's address";
  EXPECT_TRUE(AllZero(first, 20));
  // Marks the last requested byte, so that the relock at the end can show that the contents
  // outlive a lock count of zero.
  first[19] = 0x5A;
  EXPECT_EQ(GlobalLock(block), first);
  EXPECT_EQ(GlobalHandle(first), block);
  EXPECT_EQ(GlobalHandle(first + 1), nullptr) << "only a block's start maps to its handle";
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));

  // Two locks are open here. The first unlock leaves 1 and returns nonzero, the second leaves 0
  // and returns 0, and the third has nothing to undo and also returns 0. Only GetLastError tells
  // the last two apart, so it must be read before another call.
  EXPECT_NE(GlobalUnlock(block), 0) << "still locked once";
  EXPECT_EQ(GlobalUnlock(block), 0);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_SUCCESS)) << "reaching zero is no error";
  EXPECT_EQ(GlobalUnlock(block), 0) << "not locked any more";
  EXPECT_NE(GetLastError(), DWORD(ERROR_SUCCESS));

  unsigned char* again = static_cast<unsigned char*>(GlobalLock(block));
  EXPECT_EQ(again, first);
  EXPECT_EQ(again[19], 0x5A);
  // The lock taken just above is still open, and the free is expected to succeed all the same.
  EXPECT_EQ(GlobalFree(block), nullptr);
}

TEST_F(GlobalMemory, FixedBlockIsItsOwnHandle) {
  HGLOBAL block = GlobalAlloc(GMEM_FIXED, 64);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(GlobalLock(block), block);
  // The request has no GMEM_ZEROINIT, yet the bytes are expected to be zero. The handle can be
  // read directly because it is the address.
  EXPECT_TRUE(AllZero(block, 64));
  EXPECT_EQ(GlobalHandle(block), block);
  EXPECT_EQ(GlobalSize(block), 64u);
  EXPECT_NE(GlobalUnlock(block), 0);
  EXPECT_EQ(GlobalFree(block), nullptr);
}

TEST_F(GlobalMemory, ValuesThatAreNotLiveBlocksAreRejected) {
  alignas(8) unsigned char notABlock[16] = {};
  HGLOBAL bogus = notABlock;
  EXPECT_EQ(GlobalLock(bogus), nullptr);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
  EXPECT_EQ(GlobalUnlock(bogus), 0);
  EXPECT_EQ(GlobalSize(bogus), 0u);
  EXPECT_EQ(GlobalFree(bogus), bogus) << "a failed free hands the value back";
  EXPECT_EQ(GlobalLock(nullptr), nullptr);
  EXPECT_EQ(GlobalFree(nullptr), nullptr);

  // A freed handle is dead: using it again is refused, not a use after free.
  HGLOBAL block = GlobalAlloc(GHND, 8);
  void* address = GlobalLock(block);
  // Frees the block while it is locked, so both the handle and the address saved from the lock are
  // stale in the checks that follow.
  ASSERT_EQ(GlobalFree(block), nullptr);
  EXPECT_EQ(GlobalLock(block), nullptr);
  EXPECT_EQ(GlobalHandle(address), nullptr);
  EXPECT_EQ(GlobalFree(block), block);

  // A moveable block's address is no handle: the module's local handles rely on that.
  HGLOBAL record = GlobalAlloc(GHND, 8);
  void* recordAddress = GlobalLock(record);
  EXPECT_EQ(GlobalLock(recordAddress), nullptr);
  EXPECT_EQ(GlobalUnlock(recordAddress), 0);
  EXPECT_EQ(GlobalUnlock(record), 0) << "the record's own lock count is untouched";
  GlobalFree(record);
}

TEST_F(GlobalMemory, ImpossibleAndEmptyRequests) {
  EXPECT_EQ(GlobalAlloc(GHND, SIZE_MAX), nullptr);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_ENOUGH_MEMORY));
  EXPECT_EQ(GlobalAlloc(GHND, SIZE_T(0x80000000u)), nullptr);

  // As on Windows: a moveable block of 0 bytes has a handle but cannot be locked.
  HGLOBAL empty = GlobalAlloc(GHND, 0);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(GlobalLock(empty), nullptr);
  EXPECT_EQ(GlobalSize(empty), 0u);
  EXPECT_EQ(GlobalFree(empty), nullptr);
  HGLOBAL emptyFixed = GlobalAlloc(GMEM_FIXED, 0);
  // Unlike the moveable case, an empty fixed block is its own address and so must still be
  // non-null; it counts as live until it is freed.
  ASSERT_NE(emptyFixed, nullptr);
  EXPECT_EQ(GlobalFree(emptyFixed), nullptr);
}

TEST_F(GlobalMemory, FaultHooksFailTheCountedCallOnce) {
  // The hook counts allocations from the moment it is set: with 2, the first call passes, the
  // second returns null and resets the hook to 0, and the third passes again.
  Win32StandInFaultHooks().failGlobalAllocAt = 2;
  HGLOBAL first = GlobalAlloc(GHND, 4);
  HGLOBAL second = GlobalAlloc(GHND, 4);
  HGLOBAL third = GlobalAlloc(GHND, 4);
  EXPECT_NE(first, nullptr);
  EXPECT_EQ(second, nullptr);
  EXPECT_NE(third, nullptr);
  EXPECT_EQ(Win32StandInFaultHooks().failGlobalAllocAt, 0) << "disarmed after firing";

  // With 1 the very next lock fails. The block itself is unharmed, so the same call then succeeds.
  Win32StandInFaultHooks().failGlobalLockAt = 1;
  EXPECT_EQ(GlobalLock(first), nullptr);
  EXPECT_NE(GlobalLock(first), nullptr);
  GlobalFree(first);
  GlobalFree(third);
}

TEST_F(GlobalMemory, ConcurrentUseKeepsTheRegistryWhole) {
  std::vector<std::thread> workers;
  for (int worker = 0; worker < 4; ++worker) {
    workers.emplace_back([] {
      for (int i = 0; i < 500; ++i) {
        // Sizes run from 1 to 64 and start over, so i = 63 asks for 64 bytes and i = 64 for 1.
        // Four workers make 2000 blocks in all.
        HGLOBAL block = GlobalAlloc(GHND, size_t(i % 64 + 1));
        void* address = GlobalLock(block);
        // ADD_FAILURE lets the loop go on to the unlock and free; a fatal assertion would leave
        // the lambda and leak the block.
        if (GlobalHandle(address) != block) ADD_FAILURE() << "lost a block";
        GlobalUnlock(block);
        GlobalFree(block);
      }
    });
  }
  // Joining must come before the end of the test: destroying a joinable std::thread ends the
  // process, and TearDown's count is only meaningful once all workers have freed their blocks.
  for (std::thread& worker : workers) worker.join();
}

}  // namespace
