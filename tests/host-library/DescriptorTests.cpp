// The descriptor suites: round trip through an action, alias ownership, key
// arrays, typed values, suite shapes and leak counts.
#include <gtest/gtest.h>

#include <cstring>

#include "FakeModule.h"

namespace {

using gmhost::Descriptor;
using gmhost::DescriptorValue;
using gmhost::Host;

constexpr DescriptorKeyID kKeyIn = FourCC('I', 'n', ' ', ' ');
constexpr DescriptorKeyID kKeyOther = FourCC('o', 't', 'h', 'r');

// The length comes from the handle's size, not from a terminator, so zeros inside or at the end of
// the data are kept.
std::string Bytes(Handle h, const HandleProcs* p) { return std::string(*h, size_t(p->getSizeProc(h))); }

class DescriptorTest : public ::testing::Test {
 protected:
  // Scripts capture the fixture or a test's locals by reference, so none may outlive its test.
  void TearDown() override { fake::CurrentScript() = nullptr; }

  // A module that records a path alias at finish and reads it back at start,
  // owning and disposing every handle it is given, as the real one does.
  void InstallRecordingModule(const std::string& pathToRecord) {
    // The path is captured by value, because the script runs long after the caller's string
    // argument may be gone.
    fake::CurrentScript() = [this, pathToRecord](int16_t selector, void* record, intptr_t*, int16_t* result) {
      auto& r = *static_cast<ExportRecord*>(record);
      PIDescriptorParameters* dp = r.descriptorParameters;
      HandleProcs* hp = r.handleProcs;
      if (selector == exportSelectorStart) {
        // The array asks for a single key and ends with 0, which marks its end.
        DescriptorKeyID keys[] = {kKeyIn, 0};
        PIReadDescriptor token = dp->readDescriptorProcs->openReadDescriptorProc(dp->descriptor, keys);
        // A null descriptor opens no token. This is the case at the first start, before any finish
        // has written one, and readBack and closeResult keep their initial values.
        if (token == nullptr) return;
        DescriptorKeyID key = 0;
        DescType type = 0;
        int32_t flags = 0;
        while (dp->readDescriptorProcs->getKeyProc(token, &key, &type, &flags)) {
          if (key != kKeyIn) continue;
          Handle alias = nullptr;
          dp->readDescriptorProcs->getAliasProc(token, &alias);
          // The bytes must be copied out before the handle is disposed on the next line.
          readBack = Bytes(alias, hp);
          // getAliasProc gives the module a handle of its own, so leaving this out would raise the
          // live handle count.
          hp->disposeProc(alias);
        }
        closeResult = dp->readDescriptorProcs->closeReadDescriptorProc(token);
        hp->disposeProc(dp->descriptor);
        // Cleared after disposal so that finish, which disposes any descriptor still in the
        // record, does not dispose the same handle twice.
        dp->descriptor = nullptr;
        *result = 0;
      } else if (selector == exportSelectorFinish) {
        PIWriteDescriptor token = dp->writeDescriptorProcs->openWriteDescriptorProc();
        if (token == nullptr) return;
        Handle path = hp->newProc(int32_t(pathToRecord.size()));
        std::memcpy(*path, pathToRecord.data(), pathToRecord.size());
        dp->writeDescriptorProcs->putAliasProc(token, kKeyIn, path);
        // putAliasProc has copied the bytes, so the path handle can go before the token is closed;
        // the recorded alias still holds the full path.
        hp->disposeProc(path);
        // The old descriptor must go before the record's pointer is overwritten below, or its
        // handle would be lost while still live.
        if (dp->descriptor) hp->disposeProc(dp->descriptor);
        PIDescriptorHandle written = nullptr;
        dp->writeDescriptorProcs->closeWriteDescriptorProc(token, &written);
        // The new handle stays in the record, where the next start finds it.
        dp->descriptor = written;
        dp->recordInfo = 0;
      }
    };
  }

  Host host{&fake::Main};
  std::string readBack;
  // Starts as something other than noErr, so the check fails if start never gets as far as closing
  // its token.
  OSErr closeResult = 1;
};

TEST_F(DescriptorTest, WhatFinishWritesTheNextReplayReadsBack) {
  // Seven characters and two zeros make 9 bytes. The explicit length is needed because a plain
  // literal would stop at the first zero.
  const std::string path("D:\\out\\\0\0", 9);
  InstallRecordingModule(path);
  // Set to 1 so that the 0 checked below must have been written by the module.
  host.SetRecordInfo(1);
  EXPECT_EQ(host.RunExport(), 0);
  // An ASSERT, since the lines below look inside the recorded descriptor.
  ASSERT_TRUE(host.HasRecordedDescriptor());
  Descriptor recorded = host.RecordedDescriptor();
  ASSERT_NE(recorded.Find(kKeyIn), nullptr);
  EXPECT_EQ(*recorded.Find(kKeyIn), DescriptorValue::Alias(path));
  EXPECT_EQ(host.RecordInfo(), 0);
  EXPECT_EQ(host.LiveDescriptorHandles(), 1u);  // the recorded descriptor, in the record

  // In the second run start reads what the first finish left in the record, and finish then writes
  // a new descriptor.
  host.SetPlayInfo(plugInDialogDontDisplay);
  host.RunExport();
  EXPECT_EQ(readBack, path);
  EXPECT_EQ(closeResult, noErr);
  // Start disposed both the first descriptor and the alias it read, so two runs leave no more
  // behind than one.
  EXPECT_EQ(host.LiveHandles(), 1u);  // only the descriptor of the second finish
  EXPECT_EQ(host.LiveDescriptorTokens(), 0u);
}

TEST_F(DescriptorTest, PlaybackDescriptorReachesTheModuleAndItsAliasIsANewHandle) {
  Descriptor d;
  // Put first, so the module has to step past another key before it meets the alias.
  d.Put(kKeyOther, DescriptorValue::Integer(5));
  d.Put(kKeyIn, DescriptorValue::Alias(std::string("C:\\a.txt\0\0", 10)));
  host.SetPlayback(&d, plugInDialogDontDisplay);
  EXPECT_EQ(host.PlayInfo(), 0);
  Handle descriptorHandle = host.DescriptorParameters().descriptor;
  EXPECT_TRUE(host.IsLiveHandle(descriptorHandle));

  Handle alias = nullptr, second = nullptr;
  fake::CurrentScript() = fake::OnStart([&](ExportRecord& r, int16_t*) {
    auto* rp = r.descriptorParameters->readDescriptorProcs;
    // A null key array asks for every key.
    PIReadDescriptor token = rp->openReadDescriptorProc(r.descriptorParameters->descriptor, nullptr);
    DescriptorKeyID key = 0;
    while (rp->getKeyProc(token, &key, nullptr, nullptr))
      if (key == kKeyIn) {
        // The same value is read twice without moving to another key, to show that each read makes
        // a new handle.
        rp->getAliasProc(token, &alias);
        rp->getAliasProc(token, &second);
      }
    rp->closeReadDescriptorProc(token);
  });
  host.Call(exportSelectorStart);
  ASSERT_NE(alias, nullptr);
  EXPECT_NE(alias, second);  // every read hands out a handle of its own
  EXPECT_NE(alias, descriptorHandle);
  // Eight characters plus the two closing zeros: the alias comes back byte for byte.
  EXPECT_EQ(host.HandleBytes(alias), (std::vector<uint8_t>{'C', ':', '\\', 'a', '.', 't', 'x', 't', 0, 0}));
  EXPECT_EQ(host.LiveHandles(), 3u);  // the descriptor and the module's two aliases
  // The script left both aliases to the test, which gives them back directly through the host,
  // outside any call.
  host.DisposeHandle(alias);
  host.DisposeHandle(second);
}

TEST_F(DescriptorTest, KeyArrayChoosesTheKeysAndCloseReportsMissingOnes) {
  Descriptor d;
  d.Put(kKeyOther, DescriptorValue::Integer(1));
  d.Put(kKeyIn, DescriptorValue::Alias(std::string("x")));
  struct Case {
    std::vector<DescriptorKeyID> keys;  // without the closing 0; empty here means a null array
    bool nullArray;
    std::vector<DescriptorKeyID> expected;
    OSErr close;
  };
  // A null array selects everything, whereas an array holding only the closing 0 selects nothing.
  // A requested key that the descriptor lacks is not reported while keys are read; it shows up as
  // errMissingParameter at close.
  const Case cases[] = {
      {{}, true, {kKeyOther, kKeyIn}, noErr},
      {{kKeyIn}, false, {kKeyIn}, noErr},
      {{kKeyIn, kKeyOther}, false, {kKeyOther, kKeyIn}, noErr},  // the descriptor's order
      {{FourCC('n', 'o', 'n', 'e')}, false, {}, errMissingParameter},
      {{}, false, {}, noErr},
  };
  for (const Case& c : cases) {
    // Installed again for each case, so every round starts from the same two items.
    host.SetPlayback(&d, 0);
    std::vector<DescriptorKeyID> seen;
    OSErr close = 1;
    fake::CurrentScript() = fake::OnStart([&](ExportRecord& r, int16_t*) {
      auto* rp = r.descriptorParameters->readDescriptorProcs;
      // Adding the closing 0 to a copy also gives the empty case a valid array, one that holds
      // just the 0.
      std::vector<DescriptorKeyID> array = c.keys;
      array.push_back(0);
      PIReadDescriptor token =
          rp->openReadDescriptorProc(r.descriptorParameters->descriptor, c.nullArray ? nullptr : array.data());
      DescriptorKeyID key = 0;
      while (rp->getKeyProc(token, &key, nullptr, nullptr)) seen.push_back(key);
      close = rp->closeReadDescriptorProc(token);
    });
    host.Call(exportSelectorStart);
    EXPECT_EQ(seen, c.expected);
    EXPECT_EQ(close, c.close);
  }
  // A configured result replaces the one close would work out, here for a read that would
  // otherwise end in noErr.
  host.Descriptors().closeReadResult = -1;
  host.SetPlayback(&d, 0);
  fake::CurrentScript() = fake::OnStart([&](ExportRecord& r, int16_t*) {
    auto* rp = r.descriptorParameters->readDescriptorProcs;
    rp->closeReadDescriptorProc(rp->openReadDescriptorProc(r.descriptorParameters->descriptor, nullptr));
  });
  host.Call(exportSelectorStart);
  // The open call is nested inside the close call and so is logged first, which makes close the
  // last entry.
  EXPECT_EQ(host.Log().back().result, -1);
}

TEST_F(DescriptorTest, TypedValuesRoundTrip) {
  PIDescriptorSimpleReference ref{};
  ref.desiredClass = FourCC('L', 'y', 'r', ' ');
  ref.keyData.index = 3;
  // One script serves both selectors: finish writes one item of each kind, and start reads them
  // back. The test calls finish first, so start finds the descriptor in the record.
  fake::CurrentScript() = [&](int16_t selector, void* record, intptr_t*, int16_t*) {
    auto& r = *static_cast<ExportRecord*>(record);
    auto* dp = r.descriptorParameters;
    auto* wp = dp->writeDescriptorProcs;
    auto* rp = dp->readDescriptorProcs;
    if (selector == exportSelectorFinish) {
      // The inner descriptor must be closed into a handle of its own before the outer one can take
      // it as an object value.
      PIWriteDescriptor inner = wp->openWriteDescriptorProc();
      wp->putIntegerProc(inner, FourCC('i', 'n', 'n', 'r'), 9);
      PIDescriptorHandle innerHandle = nullptr;
      wp->closeWriteDescriptorProc(inner, &innerHandle);

      PIWriteDescriptor w = wp->openWriteDescriptorProc();
      const double f = 2.5, uf = 10.0;
      // A Pascal string: the length byte 3, then the characters, with no closing zero.
      const unsigned char pstr[] = {3, 'a', 'b', 'c'};
      EXPECT_EQ(wp->putIntegerProc(w, FourCC('i', 'n', 't', ' '), -7), noErr);
      wp->putFloatProc(w, FourCC('f', 'l', 't', ' '), &f);
      wp->putUnitFloatProc(w, FourCC('u', 'f', 'l', 't'), FourCC('#', 'P', 'x', 'l'), &uf);
      wp->putBooleanProc(w, FourCC('b', 'o', 'o', 'l'), TRUE);
      wp->putEnumeratedProc(w, FourCC('e', 'n', 'u', 'm'), FourCC('T', 'y', 'p', 'e'), FourCC('V', 'a', 'l', ' '));
      wp->putClassProc(w, FourCC('c', 'l', 's', ' '), FourCC('C', 'l', 's', 's'));
      wp->putSimpleReferenceProc(w, FourCC('r', 'e', 'f', ' '), &ref);
      wp->putObjectProc(w, FourCC('o', 'b', 'j', ' '), FourCC('O', 'C', 'l', 's'), innerHandle);
      wp->putCountProc(w, FourCC('c', 'n', 't', ' '), 4);
      wp->putStringProc(w, FourCC('s', 't', 'r', ' '), pstr);
      // A null alias is refused and adds no item, so this key never turns up in the read loop and
      // the item count stays at ten.
      EXPECT_EQ(wp->putAliasProc(w, FourCC('b', 'a', 'd', ' '), nullptr), gmhost::kParamErr);
      // Disposed before the outer token is closed. The inner value 9 can still be read later,
      // because putObjectProc copied the contents.
      r.handleProcs->disposeProc(innerHandle);
      PIDescriptorHandle out = nullptr;
      wp->closeWriteDescriptorProc(w, &out);
      dp->descriptor = out;
      return;
    }
    if (selector != exportSelectorStart) return;
    PIReadDescriptor t = rp->openReadDescriptorProc(dp->descriptor, nullptr);
    DescriptorKeyID key = 0;
    DescType type = 0;
    int32_t i = 0;
    uint32_t count = 0, unit = 0, enumValue = 0, cls = 0, objClass = 0;
    double f = 0, uf = 0, pinned = 0;
    Boolean b = FALSE;
    Str255 s{};
    PIDescriptorSimpleReference gotRef{};
    PIDescriptorHandle obj = nullptr;
    while (rp->getKeyProc(t, &key, &type, nullptr)) {
      switch (key) {
        case FourCC('i', 'n', 't', ' '):
          EXPECT_EQ(type, gmhost::kTypeInteger);
          rp->getIntegerProc(t, &i);
          // An integer is not converted to a Boolean. The failed read does not end the loop, and
          // the remaining keys still follow.
          EXPECT_EQ(rp->getBooleanProc(t, &b), gmhost::kCoercionFailed);
          break;
        case FourCC('f', 'l', 't', ' '): {
          rp->getFloatProc(t, &f);
          // With a null minimum only the upper limit applies, so the stored 2.5 comes back as 1.0,
          // while getFloatProc above gives it unchanged.
          const double max = 1.0;
          rp->getPinnedFloatProc(t, nullptr, &max, &pinned);
          break;
        }
        case FourCC('u', 'f', 'l', 't'): rp->getUnitFloatProc(t, &unit, &uf); break;
        case FourCC('b', 'o', 'o', 'l'): rp->getBooleanProc(t, &b); break;
        case FourCC('e', 'n', 'u', 'm'): rp->getEnumeratedProc(t, &enumValue); break;
        case FourCC('c', 'l', 's', ' '): rp->getClassProc(t, &cls); break;
        case FourCC('r', 'e', 'f', ' '): rp->getSimpleReferenceProc(t, &gotRef); break;
        case FourCC('o', 'b', 'j', ' '): rp->getObjectProc(t, &objClass, &obj); break;
        case FourCC('c', 'n', 't', ' '): rp->getCountProc(t, &count); break;
        case FourCC('s', 't', 'r', ' '): rp->getStringProc(t, &s); break;
        // Fails on a key that finish did not store, such as the one used for the refused alias.
        default: ADD_FAILURE() << "unexpected key " << key;
      }
    }
    rp->closeReadDescriptorProc(t);
    EXPECT_EQ(i, -7);
    EXPECT_EQ(f, 2.5);
    EXPECT_EQ(pinned, 1.0);
    EXPECT_EQ(uf, 10.0);
    EXPECT_EQ(unit, FourCC('#', 'P', 'x', 'l'));
    EXPECT_EQ(b, TRUE);
    EXPECT_EQ(enumValue, FourCC('V', 'a', 'l', ' '));
    EXPECT_EQ(cls, FourCC('C', 'l', 's', 's'));
    EXPECT_EQ(gotRef.keyData.index, 3);
    EXPECT_EQ(count, 4u);
    // s[0] holds the length, 3, and the text starts at s[1].
    EXPECT_EQ(std::string(reinterpret_cast<char*>(s + 1), s[0]), "abc");
    EXPECT_EQ(objClass, FourCC('O', 'C', 'l', 's'));
    // Leaves the script here if no object came back, since the lines below open and dispose it.
    ASSERT_NE(obj, nullptr);
    PIReadDescriptor inner = rp->openReadDescriptorProc(obj, nullptr);
    int32_t innerValue = 0;
    EXPECT_TRUE(rp->getKeyProc(inner, &key, &type, nullptr));
    rp->getIntegerProc(inner, &innerValue);
    EXPECT_EQ(innerValue, 9);
    rp->closeReadDescriptorProc(inner);
    // Like an alias, an object is read into a new handle that the module owns. Disposing it leaves
    // only the recorded descriptor live.
    r.handleProcs->disposeProc(obj);
  };
  host.Call(exportSelectorFinish);
  // Ten accepted puts give ten items; the inner integer sits inside the object item and is not
  // counted.
  EXPECT_EQ(host.RecordedDescriptor().items.size(), 10u);
  host.Call(exportSelectorStart);
  EXPECT_EQ(host.LiveDescriptorTokens(), 0u);
  EXPECT_EQ(host.LiveHandles(), 1u);  // the recorded descriptor
}

TEST_F(DescriptorTest, TokensLeftOpenAreCounted) {
  // No descriptor is supplied, so the record has nothing to play back.
  host.SetPlayback(nullptr, 1);
  fake::CurrentScript() = fake::OnStart([&](ExportRecord& r, int16_t*) {
    auto* dp = r.descriptorParameters;
    // A failed open must not add to the token count.
    EXPECT_EQ(dp->readDescriptorProcs->openReadDescriptorProc(nullptr, nullptr), nullptr);
    // The token is dropped on purpose: it is the one that the count after the call must find.
    dp->writeDescriptorProcs->openWriteDescriptorProc();
  });
  host.Call(exportSelectorStart);
  EXPECT_EQ(host.LiveDescriptorTokens(), 1u);
}

TEST_F(DescriptorTest, SuiteShapeFollowsTheConfig) {
  // A reference into the host, so each change below, including the later reset, takes effect at
  // the next Call.
  auto& config = host.Descriptors();
  config.parametersVersion = 1;
  config.readVersion = 1;
  config.writeVersion = -1;
  // Limits the read suite to its first 17 callbacks: getPinnedFloatProc is still inside, while
  // getPinnedUnitFloatProc falls outside and is null.
  config.readCount = 17;
  config.writeCount = 0xFFFF;
  // Empties a single slot, here putAliasProc, and leaves later ones such as putTextProc in place.
  config.nullWriteCallback = 8;
  config.failOpenRead = true;
  // The callback pointer stays valid, but calling it returns a null token.
  config.failOpenWrite = true;
  fake::CurrentScript() = fake::OnStart([&](ExportRecord& r, int16_t*) {
    auto* dp = r.descriptorParameters;
    ASSERT_NE(dp, nullptr);
    EXPECT_EQ(dp->descriptorParametersVersion, 1);
    EXPECT_EQ(dp->readDescriptorProcs->readDescriptorProcsVersion, 1);
    EXPECT_EQ(dp->writeDescriptorProcs->writeDescriptorProcsVersion, -1);
    EXPECT_EQ(dp->readDescriptorProcs->numReadDescriptorProcs, 17);
    // Compared as uint16_t, so 0xFFFF matches even if the field is signed and would read as -1.
    EXPECT_EQ(uint16_t(dp->writeDescriptorProcs->numWriteDescriptorProcs), 0xFFFF);
    EXPECT_NE(dp->readDescriptorProcs->getPinnedFloatProc, nullptr);
    EXPECT_EQ(dp->readDescriptorProcs->getPinnedUnitFloatProc, nullptr);  // past the count
    EXPECT_EQ(dp->writeDescriptorProcs->putAliasProc, nullptr);
    EXPECT_NE(dp->writeDescriptorProcs->putTextProc, nullptr);
    EXPECT_EQ(dp->writeDescriptorProcs->openWriteDescriptorProc(), nullptr);
  });
  host.Call(exportSelectorStart);

  // Puts every setting back to its default, so that the missing read suite is the only difference
  // in the next call.
  config = {};
  config.readSuitePresent = false;
  fake::CurrentScript() = fake::OnStart([&](ExportRecord& r, int16_t*) {
    EXPECT_EQ(r.descriptorParameters->readDescriptorProcs, nullptr);
    EXPECT_NE(r.descriptorParameters->writeDescriptorProcs, nullptr);
  });
  host.Call(exportSelectorStart);
  // Takes away the whole parameter block, not just one suite, so a module must check this pointer
  // before it looks at either suite.
  config.present = false;
  fake::CurrentScript() = fake::OnStart([&](ExportRecord& r, int16_t*) { EXPECT_EQ(r.descriptorParameters, nullptr); });
  host.Call(exportSelectorStart);
}

TEST(DescriptorFlatForm, ParsesWhatItFlattensAndRefusesDamage) {
  Descriptor d;
  // The zero in the middle shows that the flat form stores lengths and does not stop at a
  // terminator.
  d.Put(kKeyIn, DescriptorValue::Alias(std::string("a\0b", 3)));
  d.Put(kKeyOther, DescriptorValue::Float(1.5));
  d.Put(kKeyIn, DescriptorValue::Text("t"));  // replaces in place
  // Three puts leave two items, and the replaced key keeps its first position, although its type
  // changed from alias to text.
  ASSERT_EQ(d.items.size(), 2u);
  EXPECT_EQ(d.items[0].second, DescriptorValue::Text("t"));
  std::vector<uint8_t> flat = d.Flatten();
  auto parsed = Descriptor::Parse(flat.data(), flat.size());
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, d);
  EXPECT_EQ(parsed->Find(kKeyOther)->AsFloat(), 1.5);
  // Tries each shorter length from 0 to one byte less than the full size; none may parse, not even
  // the empty input.
  for (size_t cut = 0; cut < flat.size(); ++cut) EXPECT_FALSE(Descriptor::Parse(flat.data(), cut)) << cut;
  // One extra byte at the end is refused too, so the parser must use up its input exactly.
  flat.push_back(0);
  EXPECT_FALSE(Descriptor::Parse(flat.data(), flat.size()));
}

}  // namespace
