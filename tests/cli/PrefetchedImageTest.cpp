// Rows decoded ahead on their own thread reach the host exactly as the
// source gives them: in order, out of order, and up to a row that fails.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "PrefetchedImage.h"

namespace {

using glyphmill::cli::PrefetchedImage;

// Rows whose bytes say which row they are; reading `failAt` fails, and
// reading `throwAt` throws (as a reader whose buffer cannot be allocated).
class CountingSource final : public gmhost::ImageSource {
 public:
  CountingSource(int32_t rows, int32_t columns, int32_t failAt = -1, bool slow = false, int32_t throwAt = -1)
      : rows_(rows), columns_(columns), failAt_(failAt), throwAt_(throwAt), slow_(slow) {}
  int32_t Rows() const override { return rows_; }
  int32_t Columns() const override { return columns_; }
  int32_t Planes() const override { return 3; }
  bool ReadRow(int32_t row, uint8_t* out) override {
    if (slow_) std::this_thread::sleep_for(std::chrono::microseconds(20));
    if (row == failAt_) {
      error_ = "row " + std::to_string(row) + " is damaged";
      return false;
    }
    if (row == throwAt_) throw std::bad_alloc();
    for (int32_t i = 0; i < columns_ * 3; ++i) out[i] = uint8_t(row * 7 + i);
    return true;
  }
  std::string Error() const override { return error_; }

 private:
  int32_t rows_, columns_, failAt_, throwAt_;
  bool slow_;
  std::string error_;
};

std::vector<uint8_t> Expected(int32_t row, int32_t columns) {
  std::vector<uint8_t> bytes(size_t(columns) * 3);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(row * 7 + int(i));
  return bytes;
}

TEST(PrefetchedImage, ServesEveryRowInOrderThroughASmallRing) {
  // 64 bytes ahead holds two rows of 10 pixels: the thread waits for the host.
  CountingSource source(500, 10);
  PrefetchedImage image(source, 64);
  EXPECT_EQ(image.Rows(), 500);
  std::vector<uint8_t> row(30);
  for (int32_t r = 0; r < 500; ++r) {
    ASSERT_TRUE(image.ReadRow(r, row.data())) << r;
    ASSERT_EQ(row, Expected(r, 10)) << r;
  }
}

// Either side may run out: a slow source makes the host sleep for rows, a
// slow host makes the thread sleep for free slots. Ring sizes whose blocks do
// not divide the rows, and a failure while the host sleeps, are included.
TEST(PrefetchedImage, HandsOverEveryRowWhicheverSideWaits) {
  struct Case {
    int32_t rows, columns;
    size_t aheadBytes;
    bool slowSource, slowHost;
    int32_t failAt;
  };
  for (const Case& c : {Case{301, 10, 64, true, false, -1}, Case{301, 10, 64, false, true, -1},
                        Case{1000, 3, 9 * 7, true, false, -1}, Case{1000, 3, 9 * 13, false, true, -1},
                        Case{257, 5, 15 * 40, true, false, 203}, Case{5, 2, 1 << 20, true, true, -1}}) {
    SCOPED_TRACE(::testing::Message() << c.rows << " rows of " << c.columns << ", " << c.aheadBytes << " bytes ahead");
    CountingSource source(c.rows, c.columns, c.failAt, c.slowSource);
    PrefetchedImage image(source, c.aheadBytes);
    std::vector<uint8_t> row(size_t(c.columns) * 3);
    const int32_t good = c.failAt >= 0 ? c.failAt : c.rows;
    for (int32_t r = 0; r < good; ++r) {
      if (c.slowHost) std::this_thread::sleep_for(std::chrono::microseconds(20));
      ASSERT_TRUE(image.ReadRow(r, row.data())) << r;
      ASSERT_EQ(row, Expected(r, c.columns)) << r;
    }
    if (c.failAt >= 0) {
      EXPECT_FALSE(image.ReadRow(c.failAt, row.data()));
      EXPECT_EQ(image.Error(), "row " + std::to_string(c.failAt) + " is damaged");
    }
  }
}

TEST(PrefetchedImage, RowsOutOfOrderAreReadFromTheSource) {
  CountingSource source(100, 4);
  PrefetchedImage image(source);
  std::vector<uint8_t> row(12);
  for (int32_t r : {0, 1, 2, 50, 3, 99, 0}) {
    ASSERT_TRUE(image.ReadRow(r, row.data())) << r;
    EXPECT_EQ(row, Expected(r, 4)) << r;
  }
}

TEST(PrefetchedImage, AFailingRowFailsWhenAskedForWithTheSourcesMessage) {
  CountingSource source(100, 4, 40);
  PrefetchedImage image(source);
  std::vector<uint8_t> row(12);
  for (int32_t r = 0; r < 40; ++r) ASSERT_TRUE(image.ReadRow(r, row.data())) << r;
  EXPECT_FALSE(image.ReadRow(40, row.data()));
  EXPECT_EQ(image.Error(), "row 40 is damaged");
}

// An exception on the decoding thread would end the program (std::terminate);
// it fails the row instead, and the rows before it still arrive.
TEST(PrefetchedImage, AnExceptionInTheSourceFailsItsRowInsteadOfEndingTheProgram) {
  CountingSource source(100, 4, -1, false, 30);
  PrefetchedImage image(source, 64);
  std::vector<uint8_t> row(12);
  for (int32_t r = 0; r < 30; ++r) ASSERT_TRUE(image.ReadRow(r, row.data())) << r;
  EXPECT_FALSE(image.ReadRow(30, row.data()));
  EXPECT_EQ(image.Error(), "row 30 cannot be read: out of memory");
}

TEST(PrefetchedImage, StopsItsThreadWhenDroppedHalfWay) {
  CountingSource source(100000, 4);
  auto image = std::make_unique<PrefetchedImage>(source, 64);
  std::vector<uint8_t> row(12);
  ASSERT_TRUE(image->ReadRow(0, row.data()));
  image.reset();  // joins; a hang or a crash here is the fault
}

}  // namespace
