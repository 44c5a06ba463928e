// The host's handle suite: fill pattern, resizing, faults, live counts.
#include <gtest/gtest.h>

#include <cstring>

#include "FakeModule.h"

namespace {

using gmhost::Host;

// Exercises the handle procedures the host offers a module, from inside a prepare call. A test
// passes WithSuite a body; WithSuite wraps it in a script that takes handleProcs from the record,
// and host.Call makes the fake module run that script. What outlasts the call, such as LiveHandles
// and LastError, is checked after WithSuite returns. The script slot is shared between tests, so
// TearDown clears it, while each test has its own host.
class HandleSuiteTest : public ::testing::Test {
 protected:
  void TearDown() override { fake::CurrentScript() = nullptr; }

  // Runs `body` inside a prepare call with the record's handle suite.
  void WithSuite(std::function<void(HandleProcs*)> body) {
    fake::CurrentScript() = [&](int16_t, void* record, intptr_t*, int16_t*) {
      body(static_cast<ExportRecord*>(record)->handleProcs);
    };
    host.Call(exportSelectorPrepare);
  }

  Host host{&fake::Main};
};

TEST_F(HandleSuiteTest, NewBlocksAreNotZeroFilledAndResizeKeepsTheirBytes) {
  WithSuite([&](HandleProcs* p) {
    // A failed ASSERT leaves only this lambda, so the checks after WithSuite still run.
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->handleProcsVersion, 1);
    EXPECT_EQ(p->numHandleProcs, 8);
    Handle h = p->newProc(4);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(p->getSizeProc(h), 4);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(uint8_t((*h)[i]), 0xA5);
    std::memcpy(*h, "abcd", 4);

    EXPECT_EQ(p->setSizeProc(h, 6), noErr);
    EXPECT_EQ(p->getSizeProc(h), 6);
    EXPECT_EQ(std::memcmp(*h, "abcd", 4), 0);
    // Growing from 4 to 6 bytes adds bytes 4 and 5, and the last one must carry the fill pattern.
    EXPECT_EQ(uint8_t((*h)[5]), 0xA5);
    EXPECT_EQ(p->setSizeProc(h, 2), noErr);
    EXPECT_EQ(p->getSizeProc(h), 2);
    EXPECT_EQ(p->setSizeProc(h, -1), gmhost::kParamErr);

    Ptr block = p->lockProc(h, TRUE);
    EXPECT_EQ(block, *h);
    p->unlockProc(h);
    p->recoverSpaceProc(100);
    EXPECT_EQ(host.LiveHandles(), 1u);
    p->disposeRegularHandleProc(h);
    EXPECT_EQ(host.LiveHandles(), 0u);
    EXPECT_EQ(p->newProc(-1), nullptr);
    // Zero is a valid size, unlike -1: it gives a real handle, which counts as live until it is
    // disposed.
    Handle empty = p->newProc(0);
    EXPECT_NE(empty, nullptr);
    EXPECT_EQ(p->getSizeProc(empty), 0);
    p->disposeProc(empty);
  });
  EXPECT_EQ(host.LiveHandles(), 0u);
}

TEST_F(HandleSuiteTest, ForeignAndNullHandlesAreHarmless) {
  WithSuite([&](HandleProcs* p) {
    char* block = nullptr;
    Handle foreign = &block;
    p->disposeProc(nullptr);
    p->disposeProc(foreign);
    EXPECT_EQ(p->getSizeProc(foreign), 0);
    EXPECT_EQ(p->lockProc(foreign, FALSE), nullptr);
    EXPECT_EQ(p->setSizeProc(foreign, 3), gmhost::kParamErr);
    p->unlockProc(foreign);
  });
  EXPECT_NE(host.LastError().find("did not make"), std::string::npos);
  EXPECT_EQ(host.Log().at(1).args, (std::vector<int64_t>{-1}));
}

TEST_F(HandleSuiteTest, FaultsHitTheChosenCall) {
  // Fault positions count from one and hit a single call: the second newProc fails and the third
  // works again.
  host.Handles().failNewAt = 2;
  host.Handles().failLockAt = 3;
  host.Handles().negativeSizes = true;
  WithSuite([&](HandleProcs* p) {
    Handle a = p->newProc(1);
    EXPECT_NE(a, nullptr);
    EXPECT_EQ(p->newProc(1), nullptr);
    Handle b = p->newProc(1);
    EXPECT_NE(b, nullptr);
    EXPECT_NE(p->lockProc(a, FALSE), nullptr);
    EXPECT_NE(p->lockProc(a, FALSE), nullptr);
    EXPECT_EQ(p->lockProc(a, FALSE), nullptr);
    EXPECT_NE(p->lockProc(a, FALSE), nullptr);
    EXPECT_EQ(p->getSizeProc(a), -1);
    p->disposeProc(a);
    p->disposeProc(b);
  });
  // Only the counters restart; failNewAt is still 2, so the second newProc of the next run fails.
  // Counting on from the three calls above would let both succeed.
  host.ResetFaultCounters();
  WithSuite([&](HandleProcs* p) {
    EXPECT_NE(p->newProc(1), nullptr);
    EXPECT_EQ(p->newProc(1), nullptr);  // counted afresh
  });
  EXPECT_EQ(host.LiveHandles(), 1u);
}

TEST_F(HandleSuiteTest, SuiteShapeFollowsTheConfig) {
  host.Handles().version = 2;
  host.Handles().count = 6;
  host.Handles().nullSetSize = true;
  WithSuite([&](HandleProcs* p) {
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->handleProcsVersion, 2);
    EXPECT_EQ(p->numHandleProcs, 6);
    EXPECT_EQ(p->setSizeProc, nullptr);
    EXPECT_NE(p->unlockProc, nullptr);
    EXPECT_EQ(p->recoverSpaceProc, nullptr);  // past the count
    EXPECT_EQ(p->disposeRegularHandleProc, nullptr);
  });
  host.Handles().present = false;
  WithSuite([&](HandleProcs* p) { EXPECT_EQ(p, nullptr); });
  // Back to the defaults, so the suite is present again and the earlier version and null entry do
  // not carry over.
  host.Handles() = {};
  host.Handles().count = 0xFFFF;
  // The cast compares the 16 bits as unsigned, since 0xFFFF in a signed field would read as -1.
  WithSuite([&](HandleProcs* p) { EXPECT_EQ(uint16_t(p->numHandleProcs), 0xFFFF); });
}

TEST_F(HandleSuiteTest, TheHostFreesWhatIsStillLiveWhenItGoes) {
  // A host of its own on the heap can be destroyed inside the test. The script leaves the handle
  // in the data word, where DataWord finds it after the call.
  auto other = std::make_unique<Host>(&fake::Main);
  fake::CurrentScript() = [&](int16_t, void* record, intptr_t* data, int16_t*) {
    *data = reinterpret_cast<intptr_t>(static_cast<ExportRecord*>(record)->handleProcs->newProc(64));
  };
  other->Call(exportSelectorPrepare);
  EXPECT_EQ(other->LiveHandles(), 1u);
  EXPECT_TRUE(other->IsLiveHandle(reinterpret_cast<Handle>(other->DataWord())));
  other.reset();  // LeakSanitizer would report the block otherwise
}

}  // namespace
