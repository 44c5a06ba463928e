// Serving bands: rectangles, plane subsets, padded strides, bad requests, faults.
#include <gtest/gtest.h>

#include "FakeModule.h"

namespace {

using gmhost::Host;
using gmhost::MemoryImage;

// 4 rows, 5 columns, 3 planes; sample = row*100 + column*10 + plane.
std::shared_ptr<MemoryImage> NumberedImage() {
  // The samples are stored interleaved: plane varies fastest, then column, then row, which makes 4
  // * 5 * 3 = 60 bytes.
  std::vector<uint8_t> samples;
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 5; ++c)
      for (int p = 0; p < 3; ++p) samples.push_back(uint8_t(r * 50 + c * 10 + p));
  return std::make_shared<MemoryImage>(4, 5, 3, samples);
}

// Must stay the same formula as in NumberedImage. The largest value is 3 * 50 + 4 * 10 + 2 = 192,
// which fits a byte, and no two samples are equal, so a shifted row, column or plane shows up as a
// mismatch.
uint8_t Sample(int r, int c, int p) { return uint8_t(r * 50 + c * 10 + p); }

class BandTest : public ::testing::Test {
 protected:
  void SetUp() override { host.SetDocument(plugInModeRGBColor, NumberedImage(), "n.psd"); }
  // The script lives in a function static shared by all tests and captures locals by reference, so
  // it must be gone before the next test runs.
  void TearDown() override { fake::CurrentScript() = nullptr; }

  // Requests one band at start and checks every delivered sample.
  void ExpectBand(Rect rect, int16_t lo, int16_t hi) {
    // These start values all count as failure: if the script never runs, code stays 1 and
    // samplesRight stays false.
    OSErr code = 1;
    bool samplesRight = false;
    int32_t rowBytes = 0;
    fake::CurrentScript() = fake::OnStart([&](ExportRecord& r, int16_t*) {
      // bottom and right are exclusive, while hi is inclusive.
      code = fake::Request(r, rect.top, rect.left, rect.bottom, rect.right, lo, hi);
      if (code != noErr) return;
      // Copied during the call, because the host resets rowBytes to 0 once the call returns.
      rowBytes = r.rowBytes;
      samplesRight = true;
      const auto* data = static_cast<const uint8_t*>(r.data);
      const int planes = hi - lo + 1;
      // The loops use image coordinates, but the buffer starts at the rectangle's top left corner
      // and holds only the requested planes. For Rect{2, 1, 3, 5} with planes 1..2, the sample at
      // row 2, column 3, plane 2 is at offset 0 + 2 * 2 + 1 = 5 and must be 2 * 50 + 3 * 10 + 2 =
      // 132.
      for (int row = rect.top; row < rect.bottom; ++row)
        for (int c = rect.left; c < rect.right; ++c)
          for (int p = lo; p <= hi; ++p)
            if (data[(row - rect.top) * r.rowBytes + (c - rect.left) * planes + (p - lo)] != Sample(row, c, p))
              samplesRight = false;
    });
    host.Call(exportSelectorStart);
    EXPECT_EQ(code, noErr);
    EXPECT_TRUE(samplesRight);
    EXPECT_EQ(rowBytes, (rect.right - rect.left) * (hi - lo + 1) + host.Bands().strideExtra);
  }

  Host host{&fake::Main};
};

TEST_F(BandTest, ServesWholeRowsAndSubsets) {
  ExpectBand(Rect{0, 0, 4, 5}, 0, 2);
  ExpectBand(Rect{1, 0, 3, 5}, 0, 2);
  // Starts away from both the top and the left edge, so a host that ignored either offset would
  // deliver wrong samples.
  ExpectBand(Rect{1, 2, 4, 4}, 0, 2);
  ExpectBand(Rect{0, 0, 4, 5}, 1, 1);
  ExpectBand(Rect{2, 1, 3, 5}, 1, 2);
  // The count adds up over separate calls, one band for each ExpectBand above.
  EXPECT_EQ(host.BandsServed(), 5);
}

TEST_F(BandTest, PaddedStrideKeepsRowsApartAndFillsThePadding) {
  // Full rows now take 5 * 3 + 7 = 22 bytes; the one-plane band two columns wide takes 2 + 7 = 9.
  host.Bands().strideExtra = 7;
  ExpectBand(Rect{0, 0, 4, 5}, 0, 2);
  ExpectBand(Rect{0, 1, 2, 3}, 2, 2);

  uint8_t padding = 0;
  fake::CurrentScript() = fake::OnStart([&](ExportRecord& r, int16_t*) {
    // A failed ASSERT leaves only the lambda, not the test. padding then stays 0 and the check
    // after the call fails as well.
    ASSERT_EQ(fake::Request(r, 0, 0, 2, 5, 0, 2), noErr);
    // Row 0 holds 5 * 3 = 15 sample bytes at 0..14, so index 15 is the first padding byte.
    padding = static_cast<const uint8_t*>(r.data)[15];
  });
  host.Call(exportSelectorStart);
  EXPECT_EQ(padding, 0xEE);
}

TEST_F(BandTest, BadRequestsAreRefusedWithoutDelivering) {
  struct Case {
    Rect rect;
    int16_t lo, hi;
  };
  // Each case breaks one limit of the 4 by 5 image with planes 0..2 and keeps the rest valid, so a
  // refusal can only come from that limit.
  const Case cases[] = {
      {{-1, 0, 2, 5}, 0, 2},  // above the image
      {{0, -1, 2, 5}, 0, 2},  // left of it
      {{0, 0, 5, 5}, 0, 2},   // below it
      {{0, 0, 2, 6}, 0, 2},   // right of it
      {{2, 0, 2, 5}, 0, 2},   // no rows
      {{3, 0, 2, 5}, 0, 2},   // bottom above top
      {{0, 3, 2, 3}, 0, 2},   // no columns
      {{0, 0, 2, 5}, -1, 2},  // plane below 0
      {{0, 0, 2, 5}, 0, 3},   // plane past the last
      {{0, 0, 2, 5}, 2, 1},   // planes reversed
  };
  for (const Case& c : cases) {
    OSErr code = 0;
    // A non-null marker that is never dereferenced. It proves that the script ran and that the
    // record's data pointer was null after the refusal.
    void* data = reinterpret_cast<void*>(1);
    fake::CurrentScript() = fake::OnStart([&](ExportRecord& r, int16_t*) {
      code = fake::Request(r, c.rect.top, c.rect.left, c.rect.bottom, c.rect.right, c.lo, c.hi);
      data = r.data;
    });
    host.Call(exportSelectorStart);
    EXPECT_EQ(code, exportBadParameters) << c.rect.top << "," << c.rect.left << "," << c.rect.bottom << ","
                                         << c.rect.right << " planes " << c.lo << ".." << c.hi;
    EXPECT_EQ(data, nullptr);
  }
  // Refused requests do not count as served.
  EXPECT_EQ(host.BandsServed(), 0);
  EXPECT_FALSE(host.LastError().empty());
}

TEST_F(BandTest, FailsTheChosenBandWithTheChosenCode) {
  // Bands are counted from 1, so the second request, the one for row 1, gets the chosen code.
  host.Bands().failAdvanceAtBand = 2;
  host.Bands().failAdvanceCode = -42;
  std::vector<OSErr> codes;
  fake::CurrentScript() = fake::OnStart([&](ExportRecord& r, int16_t*) {
    for (int16_t top = 0; top < 4; ++top) codes.push_back(fake::Request(r, top, 0, int16_t(top + 1), 5, 0, 2));
  });
  host.Call(exportSelectorStart);
  // The fault hits one band only; the requests after it succeed again, which leaves three served
  // out of four.
  EXPECT_EQ(codes, (std::vector<OSErr>{0, -42, 0, 0}));
  EXPECT_EQ(host.BandsServed(), 3);
}

TEST_F(BandTest, AdvanceStateCanBeMissing) {
  host.Bands().advanceStatePresent = false;
  bool missing = false;
  // The pointer is only compared, since calling it would crash here.
  fake::CurrentScript() = fake::OnStart([&](ExportRecord& r, int16_t*) { missing = r.advanceState == nullptr; });
  host.Call(exportSelectorStart);
  EXPECT_TRUE(missing);
}

TEST_F(BandTest, AnUnreadableImageFailsTheBand) {
  // An image of 3 rows, 2 columns and 1 plane whose middle row cannot be read. ReadRow still fills
  // both bytes of the row before it reports failure.
  struct Broken : gmhost::ImageSource {
    int32_t Rows() const override { return 3; }
    int32_t Columns() const override { return 2; }
    int32_t Planes() const override { return 1; }
    bool ReadRow(int32_t row, uint8_t* out) override {
      out[0] = out[1] = 0;
      return row != 1;
    }
    std::string Error() const override { return "bad block"; }
  };
  host.SetDocument(plugInModeGrayScale, std::make_shared<Broken>(), "b.psd");
  OSErr code = 0;
  // The band spans rows 0..2, so serving it has to reach the bad row 1 after a good row 0.
  fake::CurrentScript() = fake::OnStart([&](ExportRecord& r, int16_t*) { code = fake::Request(r, 0, 0, 3, 2, 0, 0); });
  host.Call(exportSelectorStart);
  EXPECT_EQ(code, gmhost::kIoErr);
  // The source's own error text must be part of the host's message, whatever wording surrounds it.
  EXPECT_NE(host.LastError().find("bad block"), std::string::npos);
}

TEST_F(BandTest, TheBandIsReleasedWhenTheCallReturns) {
  fake::CurrentScript() = fake::OnStart([&](ExportRecord& r, int16_t*) { fake::Request(r, 0, 0, 1, 5, 0, 2); });
  host.Call(exportSelectorStart);
  // Read after Call has returned: the band is valid only during the call, so a module must copy
  // what it wants to keep.
  EXPECT_EQ(host.Record().data, nullptr);
  EXPECT_EQ(host.Record().rowBytes, 0);
}

TEST_F(BandTest, AbortAtAnswersFromTheNthQuestionOn) {
  // Questions are counted from 1: the first two answers are 0, and from the third on each is 1.
  host.AbortAt(3);
  std::vector<int> answers;
  fake::CurrentScript() = fake::OnStart([&](ExportRecord& r, int16_t*) {
    for (int i = 0; i < 4; ++i) answers.push_back(r.abortProc());
  });
  host.Call(exportSelectorStart);
  EXPECT_EQ(answers, (std::vector<int>{0, 0, 1, 1}));

  // The hook's answer now decides alone. Its counter n lives in the mutable lambda, so only the
  // second question gets 1, and the third goes back to 0 although AbortAt(3) was set earlier.
  host.abortHook = [n = 0]() mutable { return ++n == 2; };
  answers.clear();
  host.Call(exportSelectorStart);
  EXPECT_EQ(answers, (std::vector<int>{0, 1, 0, 0}));
}

TEST_F(BandTest, ProgressGoesToTheHook) {
  std::vector<std::pair<int32_t, int32_t>> reports;
  host.progressHook = [&](int32_t done, int32_t total) { reports.emplace_back(done, total); };
  fake::CurrentScript() = fake::OnStart([&](ExportRecord& r, int16_t*) {
    r.progressProc(0, 2);
    r.progressProc(1, 2);
  });
  host.Call(exportSelectorStart);
  EXPECT_EQ(reports, (std::vector<std::pair<int32_t, int32_t>>{{0, 2}, {1, 2}}));
}

// The hook sees each request before the band is served, failed ones too.
TEST_F(BandTest, EachBandRequestGoesToTheHookBeforeItIsServed) {
  std::vector<int32_t> servedBefore;
  // Noting the served count at the moment of each request shows that the hook runs before the band
  // is counted.
  host.advanceHook = [&] { servedBefore.push_back(host.BandsServed()); };
  fake::CurrentScript() = fake::OnStart([&](ExportRecord& r, int16_t*) {
    fake::Request(r, 0, 0, 1, 5, 0, 0);
    fake::Request(r, 1, 0, 2, 5, 0, 0);
    fake::Request(r, 0, 0, 99, 5, 0, 0);  // outside the image
  });
  host.Call(exportSelectorStart);
  // The third entry belongs to the refused request: the hook ran for it, yet the final count stays
  // at 2.
  EXPECT_EQ(servedBefore, (std::vector<int32_t>{0, 1, 2}));
  EXPECT_EQ(host.BandsServed(), 2);
}

}  // namespace
