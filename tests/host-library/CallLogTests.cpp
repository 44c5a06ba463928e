// The call log: every callback, in order, with its scalar arguments.
#include <gtest/gtest.h>

#include "FakeModule.h"

namespace {

using gmhost::CallRecord;
using gmhost::Host;
using gmhost::MemoryImage;

// Reduces the log to its names, so that one comparison checks both the set of calls and their
// order.
std::vector<std::string> Names(const std::vector<CallRecord>& log) {
  std::vector<std::string> names;
  for (const auto& c : log) names.push_back(c.name);
  return names;
}

TEST(CallLog, RecordsEveryCallbackInOrderWithItsArguments) {
  Host host(&fake::Main);
  // Two rows of three columns and one plane, hence six samples.
  host.SetDocument(plugInModeGrayScale, std::make_shared<MemoryImage>(2, 3, 1, std::vector<uint8_t>(6, 9)), "g.psd");
  fake::CurrentScript() = fake::OnStart([](ExportRecord& r, int16_t*) {
    HandleProcs* hp = r.handleProcs;
    Handle h = hp->newProc(12);
    hp->lockProc(h, TRUE);
    hp->unlockProc(h);
    r.abortProc();
    fake::Request(r, 0, 0, 2, 3, 0, 0);
    r.progressProc(0, 2);
    // Bottom 3 lies past the two rows. The refused request must still be logged, with its error
    // code as the result.
    fake::Request(r, 0, 0, 3, 3, 0, 0);
    PIWriteDescriptor w = r.descriptorParameters->writeDescriptorProcs->openWriteDescriptorProc();
    r.descriptorParameters->writeDescriptorProcs->putAliasProc(w, FourCC('I', 'n', ' ', ' '), h);
    hp->disposeProc(h);
  });
  host.Call(exportSelectorStart);
  fake::CurrentScript() = nullptr;

  const auto& log = host.Log();
  EXPECT_EQ(Names(log),
            (std::vector<std::string>{"newProc", "lockProc", "unlockProc", "abortProc", "advanceState", "progressProc",
                                      "advanceState", "openWriteDescriptorProc", "putAliasProc", "disposeProc"}));
  EXPECT_EQ(log[0].args, (std::vector<int64_t>{12}));
  EXPECT_EQ(log[0].result, 1);  // the handle's serial
  // A handle is logged as its serial rather than its address, which keeps the expected values the
  // same on every run.
  EXPECT_EQ(log[1].args, (std::vector<int64_t>{1, TRUE}));
  // The arguments are top, left, bottom, right, first plane and last plane, taken from the record
  // when advanceState is called.
  EXPECT_EQ(log[4].args, (std::vector<int64_t>{0, 0, 2, 3, 0, 0}));
  EXPECT_EQ(log[4].result, 0);
  EXPECT_EQ(log[5].args, (std::vector<int64_t>{0, 2}));
  EXPECT_EQ(log[6].result, exportBadParameters);
  // Write token, key, handle serial. Tokens are numbered apart from handles, so both the first
  // token and the first handle are 1.
  EXPECT_EQ(log[8].args, (std::vector<int64_t>{1, FourCC('I', 'n', ' ', ' '), 1}));
  EXPECT_EQ(log[9].args, (std::vector<int64_t>{1}));

  host.ClearLog();
  EXPECT_TRUE(host.Log().empty());
  // With logging off the callback still runs but leaves no entry.
  host.SetLogging(false);
  fake::CurrentScript() = fake::OnStart([](ExportRecord& r, int16_t*) { r.abortProc(); });
  host.Call(exportSelectorStart);
  fake::CurrentScript() = nullptr;
  EXPECT_TRUE(host.Log().empty());
}

// Each callback needs a host that is inside Call. Without one it returns its own failure value.
TEST(CallLog, CallbacksWithoutACurrentHostFailQuietly) {
  Host host(&fake::Main);
  ExportRecord& r = host.Record();  // callbacks called outside any PluginMain call
  EXPECT_EQ(r.advanceState(), gmhost::kParamErr);
  // TRUE means abort, so a module that asks outside a call is told to stop.
  EXPECT_EQ(r.abortProc(), TRUE);
  EXPECT_EQ(r.handleProcs->newProc(4), nullptr);
  EXPECT_EQ(r.descriptorParameters->writeDescriptorProcs->openWriteDescriptorProc(), nullptr);
  // Nothing is logged, even though the record belongs to this host.
  EXPECT_TRUE(host.Log().empty());
}

}  // namespace
