#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "SpineFixtures.h"
#include "host/HandleService.h"

namespace {

using spine_test::FakeHandleSuite;

class HandleServiceTest : public testing::Test {
 protected:
  void SetUp() override {
    // The fault settings are global, so one left behind by another test would strike here. They
    // are cleared before the block count is taken.
    Win32StandInFaultHooks() = Win32StandInFaults{};
    liveBlocksBefore = Win32StandInLiveGlobalBlocks();
  }
  void TearDown() override {
    Win32StandInFaultHooks() = Win32StandInFaults{};
    EXPECT_EQ(Win32StandInLiveGlobalBlocks(), liveBlocksBefore) << "global blocks leaked";
  }
  size_t liveBlocksBefore = 0;
};

// ---- Which suite is used ---------------------------------------------------------------

struct UsabilityCase {
  const char* name;
  int16_t version;
  uint16_t count;
  bool nullSetSize;
  bool nullNew;
  bool usable;
};

class HandleSuiteUsability : public HandleServiceTest, public testing::WithParamInterface<UsabilityCase> {};

TEST_P(HandleSuiteUsability, DecidesBetweenHostAndLocalHandles) {
  const UsabilityCase& c = GetParam();
  FakeHandleSuite suite;
  suite.procs.handleProcsVersion = c.version;
  // 0xFFFF becomes -1 in this signed field. The table expects that suite to be usable, so the
  // check has to read the count as unsigned 65535; a signed comparison with 8 would refuse it.
  suite.procs.numHandleProcs = int16_t(c.count);
  if (c.nullSetSize) suite.procs.setSizeProc = nullptr;
  if (c.nullNew) suite.procs.newProc = nullptr;

  EXPECT_EQ(HandleSuiteUsable(&suite.procs), c.usable);

  // Every operation follows the same decision.
  Handle h = HostNewHandle(&suite.procs, 16);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(suite.Owns(h), c.usable);
  // Locking returns the data address, the same one the handle's master pointer holds.
  EXPECT_EQ(HostLockHandle(&suite.procs, h, TRUE), *h);
  HostUnlockHandle(&suite.procs, h);
  // At least 16 and not exactly 16, since a global memory block can be larger than the size asked
  // for.
  EXPECT_GE(HostGetHandleSize(&suite.procs, h), 16);
  HostDisposeHandle(&suite.procs, h);
  // Each operation ran once above, so a counter that differs from the others reveals an operation
  // that chose the other side.
  const int hostCalls = c.usable ? 1 : 0;
  EXPECT_EQ(suite.newCalls, hostCalls);
  EXPECT_EQ(suite.lockCalls, hostCalls);
  EXPECT_EQ(suite.unlockCalls, hostCalls);
  EXPECT_EQ(suite.sizeCalls, hostCalls);
  EXPECT_EQ(suite.disposeCalls, hostCalls);
  EXPECT_EQ(suite.LiveHandles(), 0u);
}

// Count 8 is the lowest accepted and 7 is refused. The version must be exactly 1, as 0 and 2 both
// fail, and a null proc refuses the suite even when version and count fit.
INSTANTIATE_TEST_SUITE_P(Cases, HandleSuiteUsability,
                         testing::Values(UsabilityCase{"Version1Count8", 1, 8, false, false, true},
                                         UsabilityCase{"Version1Count10", 1, 10, false, false, true},
                                         UsabilityCase{"CountFFFFIsUnsigned", 1, 0xFFFF, false, false, true},
                                         UsabilityCase{"Count7", 1, 7, false, false, false},
                                         UsabilityCase{"Count0", 1, 0, false, false, false},
                                         UsabilityCase{"Version0", 0, 8, false, false, false},
                                         UsabilityCase{"Version2", 2, 8, false, false, false},
                                         UsabilityCase{"NullSetSize", 1, 8, true, false, false},
                                         UsabilityCase{"NullNew", 1, 8, false, true, false}),
                         [](const testing::TestParamInfo<UsabilityCase>& p) { return std::string(p.param.name); });

TEST_F(HandleServiceTest, NullSuiteIsNotUsable) { EXPECT_FALSE(HandleSuiteUsable(nullptr)); }

TEST_F(HandleServiceTest, HostSuitePassesMoveHighAndResultsThrough) {
  FakeHandleSuite suite;
  Handle h = HostNewHandle(&suite.procs, 7);
  ASSERT_TRUE(suite.Owns(h));
  EXPECT_EQ(HostLockHandle(&suite.procs, h, TRUE), *h);
  EXPECT_EQ(HostLockHandle(&suite.procs, h, FALSE), *h);
  EXPECT_EQ(suite.lockMoveHigh, (std::vector<Boolean>{TRUE, FALSE}));
  EXPECT_EQ(HostGetHandleSize(&suite.procs, h), 7);
  // Lock calls count from 1. Two were made above, so the next one is the third and fails; its null
  // must reach the caller unchanged.
  suite.failLockAt = 3;
  EXPECT_EQ(HostLockHandle(&suite.procs, h, TRUE), nullptr);
  HostDisposeHandle(&suite.procs, h);
  EXPECT_EQ(suite.LiveHandles(), 0u);
}

TEST_F(HandleServiceTest, DisposeOfNullDoesNothingWithEitherKind) {
  FakeHandleSuite suite;
  HostDisposeHandle(&suite.procs, nullptr);
  HostDisposeHandle(nullptr, nullptr);
  EXPECT_EQ(suite.disposeCalls, 0);
}

// ---- Local handles ---------------------------------------------------------------------

TEST_F(HandleServiceTest, LocalHandleLeadsToZeroFilledBlockAndCarriesTag) {
  Handle h = HostNewHandle(nullptr, 20);
  ASSERT_NE(h, nullptr);
  if (kGlobalBlocksCounted) {
    // A local handle takes two blocks, one for the master record and one for the data.
    EXPECT_EQ(Win32StandInLiveGlobalBlocks(), liveBlocksBefore + 2);
  }
  ASSERT_NE(*h, nullptr);
  // The length 20 is given on both sides, because a comparison as C strings would stop at the
  // first zero byte.
  EXPECT_EQ(std::string(*h, 20), std::string(20, '\0'));
  // The handle is the address of the master record. The data pointer must stay its first member,
  // or reading *h would give something else.
  const auto* master = reinterpret_cast<const LocalHandleRecord*>(h);
  EXPECT_EQ(std::string(master->tag, 4), "OTOF");
  EXPECT_EQ(HostLockHandle(nullptr, h, TRUE), *h);
  EXPECT_GE(HostGetHandleSize(nullptr, h), 20);
  HostDisposeHandle(nullptr, h);
  EXPECT_EQ(Win32StandInLiveGlobalBlocks(), liveBlocksBefore);
}

TEST_F(HandleServiceTest, LocalLockAndUnlockNeitherMoveNorChangeTheBlock) {
  Handle h = HostNewHandle(nullptr, 8);
  ASSERT_NE(h, nullptr);
  Ptr block = *h;
  // Seven letters and the NUL fill the 8-byte block exactly, which the EXPECT_STREQ below relies
  // on.
  std::memcpy(block, "content", 8);
  // Two unlocks without a lock before them must neither free nor move the block, so the address
  // taken at creation stays valid.
  HostUnlockHandle(nullptr, h);
  HostUnlockHandle(nullptr, h);
  EXPECT_EQ(HostLockHandle(nullptr, h, FALSE), block);
  EXPECT_EQ(HostLockHandle(nullptr, h, TRUE), block);
  HostUnlockHandle(nullptr, h);
  EXPECT_EQ(HostLockHandle(nullptr, h, TRUE), block);
  EXPECT_EQ(*h, block);
  EXPECT_STREQ(block, "content");
  HostDisposeHandle(nullptr, h);
}

TEST_F(HandleServiceTest, LocalSizeOfNullHandleIsZero) { EXPECT_EQ(HostGetHandleSize(nullptr, nullptr), 0); }

// A failed allocation or lock, of either block, leaves nothing allocated.
struct LocalFaultCase {
  const char* name;
  // Both fault numbers count calls from 1, and 0 means no fault of that kind.
  int failAllocAt;
  int failLockAt;
};

class LocalHandleFaults : public HandleServiceTest, public testing::WithParamInterface<LocalFaultCase> {};

TEST_P(LocalHandleFaults, NewHandleFailsCleanly) {
  GLYPHMILL_SKIP_ON_WINDOWS("the fault comes from the Win32 stand-in's hooks");
  Win32StandInFaultHooks().failGlobalAllocAt = GetParam().failAllocAt;
  Win32StandInFaultHooks().failGlobalLockAt = GetParam().failLockAt;
  EXPECT_EQ(HostNewHandle(nullptr, 32), nullptr);
  EXPECT_EQ(Win32StandInLiveGlobalBlocks(), liveBlocksBefore);
}

// The numbers follow the order of creation: the first allocation and lock belong to the master
// record, the second to the data. DataLock (0, 2) therefore fails when both blocks exist, and both
// have to be released.
INSTANTIATE_TEST_SUITE_P(Cases, LocalHandleFaults,
                         testing::Values(LocalFaultCase{"MasterAlloc", 1, 0}, LocalFaultCase{"DataAlloc", 2, 0},
                                         LocalFaultCase{"MasterLock", 0, 1}, LocalFaultCase{"DataLock", 0, 2}),
                         [](const testing::TestParamInfo<LocalFaultCase>& p) { return std::string(p.param.name); });

// As an unsigned byte count -1 would be an enormous request. The result must be null, with no
// master record left behind.
TEST_F(HandleServiceTest, NegativeLocalSizeGivesNoHandle) {
  EXPECT_EQ(HostNewHandle(nullptr, -1), nullptr);
  EXPECT_EQ(Win32StandInLiveGlobalBlocks(), liveBlocksBefore);
}

}  // namespace
