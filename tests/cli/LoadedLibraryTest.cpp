// LibraryFunctions: the functions of a library loaded on first use, bound by
// name, and the message a reader gives when the library or one of its
// functions is missing. A library that is not there stands for a missing
// libwebp or libswscale; the C library's libm for one that is there.
#include <gtest/gtest.h>

#include <string>

#include "LoadedLibrary.h"

namespace glyphmill::cli {
namespace {

using Cosine = double (*)(double);

template <LibraryName::Message kMessage>
struct AbsentLibrary : LibraryFunctions {
  AbsentLibrary() : LibraryFunctions({"libglyphmill-absent.so.1", "libglyphmill-absent1", kMessage}) {}
  Function<Cosine> cosine{this, "cos"};
};

template <LibraryName::Message kMessage>
struct LibmLackingOne : LibraryFunctions {
  LibmLackingOne() : LibraryFunctions({"libm.so.6", "libc6", kMessage}) {}
  Function<Cosine> cosine{this, "cos"};
  Function<Cosine> absent{this, "glyphmill_absent_function"};
  Function<Cosine> alsoAbsent{this, "glyphmill_second_absent_function"};
};

struct LibmWithOptional : LibraryFunctions {
  LibmWithOptional() : LibraryFunctions({"libm.so.6", "libc6", LibraryName::Message::CannotLoad, /*lazy=*/true}) {}
  Function<Cosine> cosine{this, "cos"};
  Function<Cosine> optional{this, "glyphmill_absent_function", Optional};
};

// A C function taking further arguments (as libtiff's TIFFGetField does).
struct LibcFormatting : LibraryFunctions {
  LibcFormatting() : LibraryFunctions({"libc.so.6", "libc6"}) {}
  Function<int (*)(char*, size_t, const char*, ...)> format{this, "snprintf"};
};

TEST(LoadedLibrary, AFunctionWithFurtherArgumentsIsCalledWithThem) {
  std::string error;
  const LibcFormatting* libc = LoadOnce<LibcFormatting>("formatting", error);
  ASSERT_NE(libc, nullptr) << error;
  char text[32] = {};
  EXPECT_EQ(libc->format(text, sizeof text, "%d-%s-%.1f", 42, "rows", 2.5), 11);
  EXPECT_STREQ(text, "42-rows-2.5");
}

TEST(LoadedLibrary, AMissingLibraryIsNamedByItsPackage) {
  std::string error;
  EXPECT_EQ(LoadOnce<AbsentLibrary<LibraryName::Message::NotInstalled>>("WebP", error), nullptr);
  EXPECT_EQ(error, "WebP needs libglyphmill-absent1, which is not installed");

  error.clear();
  EXPECT_EQ(LoadOnce<AbsentLibrary<LibraryName::Message::CannotLoad>>("resizing", error), nullptr);
  const std::string prefix =
      "resizing needs libglyphmill-absent.so.1 (Debian's libglyphmill-absent1), which cannot be loaded: ";
  ASSERT_EQ(error.substr(0, prefix.size()), prefix);
  // The loader's own reason follows, naming the file.
  EXPECT_NE(error.find("libglyphmill-absent.so.1", prefix.size()), std::string::npos) << error;
}

TEST(LoadedLibrary, ALibraryLackingAFunctionNamesTheFirstOneMissing) {
  std::string error;
  EXPECT_EQ(LoadOnce<LibmLackingOne<LibraryName::Message::CannotLoad>>("resizing", error), nullptr);
  EXPECT_EQ(error, "libm.so.6 lacks glyphmill_absent_function");
  // A library without a function its reader needs is, for the user, not
  // the library the reader needs.
  error.clear();
  EXPECT_EQ(LoadOnce<LibmLackingOne<LibraryName::Message::NotInstalled>>("JPEG XL", error), nullptr);
  EXPECT_EQ(error, "JPEG XL needs libc6, which is not installed");
}

TEST(LoadedLibrary, BoundFunctionsAreCalledAndAnOptionalOneMayBeMissing) {
  std::string error;
  const LibmWithOptional* libm = LoadOnce<LibmWithOptional>("resizing", error);
  ASSERT_NE(libm, nullptr) << error;
  EXPECT_TRUE(error.empty());
  ASSERT_TRUE(libm->cosine);
  EXPECT_EQ(libm->cosine(0.0), 1.0);
  EXPECT_FALSE(libm->optional);
  // Bound once: the second call gives the same functions.
  EXPECT_EQ(LoadOnce<LibmWithOptional>("resizing", error), libm);
  EXPECT_EQ(&LoadedOnce<LibmWithOptional>(), libm);
}

}  // namespace
}  // namespace glyphmill::cli
