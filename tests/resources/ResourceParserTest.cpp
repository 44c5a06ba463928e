// The host's reading of module resources: property lists good and malformed,
// the terminology, resource images and module files.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <functional>
#include <fstream>

#include "ResourceBytes.h"
#include "gmhost/ModuleResources.h"

namespace {

using namespace resources_test;
using gmhost::ProcessArchitecture;

// Feeds the host's resource readers good, damaged and cut-off input, working outwards from
// property lists through the terminology and resource images to module files. Good input mostly
// comes from the generated files; bad input is the hand-built property list with one part changed,
// or generated bytes that are patched or shortened. The readers return an empty result and fill an
// error string on failure, so the tests look at both and match part of the message. Parse and
// Check are thin wrappers that let a test pass bytes straight to the property list reader, or
// through the image reader and module check in turn.
std::optional<gmhost::PropertyList> Parse(const Bytes& bytes, std::string& error) {
  return gmhost::ParsePropertyList(bytes.data(), bytes.size(), error);
}

TEST(PropertyListParser, ReadsGlyphmillsList) {
  std::string error;
  auto list = Parse(Generated("pipl.bin"), error);
  ASSERT_TRUE(list) << error;
  EXPECT_EQ(list->properties.size(), 7u);
  EXPECT_EQ(list->kind, FourCCValue("8BEM"));
  EXPECT_EQ(list->name, "Glyphmill...");
  EXPECT_EQ(list->interfaceVersion, 0x00040000u);
#if defined(_WIN64)
  // The x86-64 build names its entry under '8664' in place of 'wx86'.
  EXPECT_EQ(list->entryX86, "");
  EXPECT_EQ(list->entryX64.value_or(""), "PluginMain");
#else
  EXPECT_EQ(list->entryX86, "PluginMain");
  EXPECT_FALSE(list->entryX64);
#endif
  // Mode 0 is the top bit, so 0x7FC0, in binary 0111 1111 1100 0000, sets modes 1 to 9.
  EXPECT_EQ(list->modeBits, 0x7FC0);
  ASSERT_TRUE(list->terminology);
  EXPECT_EQ(list->terminology->classCode, FourCCValue("outA"));
  EXPECT_EQ(list->terminology->eventCode, FourCCValue("null"));
  EXPECT_EQ(list->terminology->terminologyId, 16000);
  EXPECT_EQ(list->terminology->scope, "");
  EXPECT_EQ(list->enabledModes, (std::vector<int16_t>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
  // An offset counts from the start of the list to the property's own header. The list header
  // takes 10 bytes and each property header 16, so with values of 4, 16, 4 and 12 bytes the fifth
  // property starts at 10 + 20 + 32 + 20 + 28 = 110.
  EXPECT_EQ(list->properties[4].offset, 110u);
}

TEST(PropertyListParser, OffersTheNineModesOfBothModeBitsAndEnableExpression) {
  std::string error;
  auto list = Parse(Generated("pipl.bin"), error);
  ASSERT_TRUE(list) << error;
  // The range runs one past each end of the 16-bit mode word: -1 and 16 have no bit and must
  // simply be refused.
  for (int16_t mode = -1; mode <= 16; ++mode) {
    EXPECT_EQ(gmhost::OffersImageMode(*list, mode), mode >= 1 && mode <= 9) << "mode " << mode;
  }
}

// A mode is offered only when both sources agree, so each of the two disagreements is tried, with
// RGB (3) as the mode that passes both.
TEST(PropertyListParser, ModeNeedsItsBitAndItsNameInTheExpression) {
  auto properties = GlyphmillProperties();
  // Duotone named but its bit clear; Lab's bit set but not named.
  Bytes enable = Text(
      "in (PSHOP_ImageMode, GrayScaleMode,IndexedColorMode, RGBMode,CMYKMode, HSLMode,HSBMode, "
      "MultichannelMode,DuotoneMode)");
  // Adds at least one NUL and rounds up to a multiple of 4: 40 characters would become 44 bytes,
  // and so would 43. Rounding alone would leave a text of 40 without its NUL.
  enable.resize((enable.size() + 4) / 4 * 4, 0);
  FindProperty(properties, "enbl")->value = enable;
  // 0x40 in the second byte keeps mode 9 and clears mode 8, whose bit is 0x80.
  FindProperty(properties, "mode")->value = {0x7F, 0x40, 0, 0};
  std::string error;
  auto list = Parse(BuildPropertyList(properties), error);
  ASSERT_TRUE(list) << error;
  EXPECT_TRUE(gmhost::OffersImageMode(*list, 3));
  EXPECT_FALSE(gmhost::OffersImageMode(*list, 8)) << "duotone: named, bit clear";
  EXPECT_FALSE(gmhost::OffersImageMode(*list, 9)) << "Lab: bit set, not named";

  // The expression is the last property in the hand-built list, so pop_back removes exactly that
  // one.
  properties.pop_back();  // no expression: the bits alone decide
  list = Parse(BuildPropertyList(properties), error);
  ASSERT_TRUE(list) << error;
  EXPECT_TRUE(gmhost::OffersImageMode(*list, 9));
  EXPECT_FALSE(gmhost::OffersImageMode(*list, 8));
}

// The lookup goes by the architecture passed in, not by the one the test was built for, so both
// outcomes can be checked in any build. A missing entry gives null and an error that names the
// absent key.
TEST(PropertyListParser, PicksTheEntryPointForTheProcess) {
  auto properties = GlyphmillProperties();
  std::string error;
  auto list = Parse(BuildPropertyList(properties), error);
  ASSERT_TRUE(list) << error;
  EXPECT_EQ(*list->EntryPoint(ProcessArchitecture::x86, error), "PluginMain");
  EXPECT_EQ(list->EntryPoint(ProcessArchitecture::x64, error), nullptr);
  EXPECT_NE(error.find("'8664'"), std::string::npos) << error;

  Bytes entry64 = Text("PluginMain64");
  // The name is 12 characters, already a multiple of 4, so it needs four more bytes to have a NUL
  // at all.
  entry64.resize(16, 0);
  properties.push_back({"8664", entry64, {}});
  list = Parse(BuildPropertyList(properties), error);
  ASSERT_TRUE(list) << error;
  EXPECT_EQ(*list->EntryPoint(ProcessArchitecture::x64, error), "PluginMain64");
  EXPECT_EQ(*list->EntryPoint(ProcessArchitecture::x86, error), "PluginMain");
}

// One row of the table below. The bytes come from a function, so a list is built when its test
// runs, and the label also becomes part of the test's name.
struct MalformedList {
  const char* what;
  std::function<Bytes()> build;
  const char* message;  // part of the expected error
};

// Changes one property before the list is built, so the written length follows the new value
// unless declaredLength is set. The key must be one of the seven, because FindProperty returns
// null for others and the result is dereferenced.
Bytes WithProperty(const std::string& key, const std::function<void(TestProperty&)>& change) {
  auto properties = GlyphmillProperties();
  change(*FindProperty(properties, key));
  return BuildPropertyList(properties);
}

// Cuts the finished bytes, so the count and lengths inside still describe the full 310-byte list.
Bytes Truncated(size_t size) {
  Bytes list = BuildPropertyList(GlyphmillProperties());
  list.resize(size);
  return list;
}

// The offsets in the messages follow from the hand-built layout: 'name' starts at 30, 'wx86' at 82
// and 'enbl' at 166, and the list ends at 310. The value of 'enbl' starts after its 16-byte
// header, at 182, so a cut at 300 leaves 118 of its 128 bytes. Changing the size or order of a
// property in GlyphmillProperties moves these numbers.
const MalformedList kMalformedLists[] = {
    {"empty", [] { return Bytes{}; }, "too short for its 10-byte header"},
    {"header cut off", [] { return Truncated(9); }, "too short for its 10-byte header"},
    {"cut inside a property header", [] { return Truncated(36); }, "property 2 of 7 at offset 30 is cut off"},
    {"cut inside the last value", [] { return Truncated(300); },
     "'enbl' at offset 166 declares 128 bytes, but only 118 are left"},
    {"one property more than there are",
     [] {
       // The braces give leading word, version and count. Seven properties end at 310, so an
       // eighth would have to start where no bytes are left.
       return BuildPropertyList(GlyphmillProperties(), {1, 0, 8});
     },
     "property 8 of 8 at offset 310 is cut off"},
    {"negative count",
     [] {
       // The count is read as signed, which makes this -1; it must be refused before it is used as
       // a number of properties.
       return BuildPropertyList(GlyphmillProperties(), {1, 0, 0xFFFFFFFFu});
     },
     "negative number of properties"},
    {"wrong leading word",
     [] {
       return BuildPropertyList(GlyphmillProperties(), {2, 0, {}});
     },
     "leading word is 2"},
    {"wrong version",
     [] {
       return BuildPropertyList(GlyphmillProperties(), {1, 1, {}});
     },
     "version 1 is not supported"},
    {"wrong kind: a filter", [] { return WithProperty("kind", [](TestProperty& p) { p.value = Stored("8BFM"); }); },
     "not an export module: its kind is '8BFM'"},
    {"no kind", [] { return WithProperty("kind", [](TestProperty& p) { p.key = "kynd"; }); }, "no 'kind' property"},
    {"a length past the end", [] { return WithProperty("enbl", [](TestProperty& p) { p.declaredLength = 132; }); },
     "'enbl' at offset 166 declares 132 bytes, but only 128 are left"},
    {"a huge length", [] { return WithProperty("name", [](TestProperty& p) { p.declaredLength = 0xFFFFFFFCu; }); },
     "'name' at offset 30 declares 4294967292 bytes"},
    {"missing wx86",
     [] {
       auto properties = GlyphmillProperties();
       // Index 3 is 'wx86', after 'kind', 'name' and 'vers'.
       properties.erase(properties.begin() + 3);
       return BuildPropertyList(properties);
     },
     "no 'wx86' property"},
    {"odd padded string length", [] { return WithProperty("name", [](TestProperty& p) { p.value.resize(14); }); },
     "'name' at offset 30 declares 14 bytes, not a multiple of 4"},
    {"name longer than its data", [] { return WithProperty("name", [](TestProperty& p) { p.value[0] = 16; }); },
     "its string of 16 characters runs past its 16 bytes"},
    {"entry point without its NUL",
     [] { return WithProperty("wx86", [](TestProperty& p) { p.value = Text("PluginMainXY"); }); },
     "'wx86' at offset 82: its string has no NUL within its 12 bytes"},
    {"empty entry point", [] { return WithProperty("wx86", [](TestProperty& p) { p.value = Bytes(4, 0); }); },
     "empty entry point"},
    {"short terminology reference", [] { return WithProperty("hstm", [](TestProperty& p) { p.value.resize(12); }); },
     "holds 12 bytes, needs 15"},
    {"unknown mode in the expression",
     [] {
       return WithProperty("enbl", [](TestProperty& p) {
         p.value = Text("in (PSHOP_ImageMode, RGBMode, PlaidMode)");
         // Pads 40 characters to 44 bytes, so length and NUL are in order and only the unknown
         // mode is left to complain about.
         p.value.resize(44, 0);
       });
     },
     "unknown image mode \"PlaidMode\""},
    {"expression of another form",
     [] {
       return WithProperty("enbl", [](TestProperty& p) {
         p.value = Text("PSHOP_ImageDepth == 16");
         p.value.resize(24, 0);
       });
     },
     "only the form in (PSHOP_ImageMode, ...) is understood"},
    {"expression not closed",
     [] {
       return WithProperty("enbl", [](TestProperty& p) {
         p.value = Text("in (PSHOP_ImageMode, RGBMode");
         // 28 characters in 32 bytes: the text reaches its NUL where a comma or closing bracket is
         // due.
         p.value.resize(32, 0);
       });
     },
     "expected ',' or ')'"},
};

class MalformedPropertyList : public testing::TestWithParam<MalformedList> {};

// The error must contain the row's message, so a list refused for some other reason still fails
// the test.
TEST_P(MalformedPropertyList, IsAClearError) {
  std::string error;
  EXPECT_FALSE(Parse(GetParam().build(), error));
  EXPECT_NE(error.find(GetParam().message), std::string::npos) << "error: " << error;
}

// Googletest allows only letters, digits and underscores in these names, so other characters
// become underscores: "no kind" gives no_kind. Labels must stay distinct after this, as duplicate
// names are rejected.
INSTANTIATE_TEST_SUITE_P(Table, MalformedPropertyList, testing::ValuesIn(kMalformedLists),
                         [](const testing::TestParamInfo<MalformedList>& param) {
                           std::string name;
                           for (const char* c = param.param.what; *c; ++c) name += std::isalnum(*c) ? *c : '_';
                           return name;
                         });

TEST(PropertyListParser, EveryTruncationIsAnErrorNotACrash) {
  const Bytes list = Generated("pipl.bin");
  // Stops one short of the full size, the only length that may succeed. Each part is a copy of
  // exactly that size, so a memory checker can notice a read past its end.
  for (size_t size = 0; size < list.size(); ++size) {
    std::string error;
    Bytes part(list.begin(), list.begin() + long(size));
    EXPECT_FALSE(Parse(part, error)) << size;
    EXPECT_FALSE(error.empty()) << size;
  }
}

// ---- Terminology -----------------------------------------------------------------

TEST(TerminologyParser, ReadsGlyphmillsTerminology) {
  const Bytes bytes = Generated("aete.bin");
  std::string error;
  auto terminology = gmhost::ParseTerminology(bytes.data(), bytes.size(), error);
  ASSERT_TRUE(terminology) << error;
  // The reader must have used up the whole blob, with nothing left over.
  EXPECT_EQ(terminology->size, bytes.size());
  ASSERT_EQ(terminology->suites.size(), 1u);
  const gmhost::TerminologySuite& suite = terminology->suites[0];
  EXPECT_EQ(suite.name, "Korvane");
  EXPECT_EQ(suite.description, "Korvane korvane.example");
  EXPECT_EQ(suite.code, FourCCValue("krvn"));
  EXPECT_EQ(suite.level, 1);
  EXPECT_EQ(suite.version, 1);
  ASSERT_EQ(suite.classes.size(), 1u);
  const gmhost::TerminologyClass* cls = terminology->FindClass(FourCCValue("outA"));
  // Compares addresses: FindClass points into the parsed suites and does not return a copy, so the
  // result lives only as long as the terminology.
  ASSERT_EQ(cls, &suite.classes[0]);
  EXPECT_EQ(cls->name, "Korvane Glyphmill");
  EXPECT_EQ(cls->description, "Glyphmill Plug-in");
  ASSERT_EQ(cls->properties.size(), 2u);
  // Codes are four characters long, and the trailing spaces in "In  " and "Pth " belong to them.
  const std::tuple<const char*, const char*, const char*, const char*> expected[] = {
      {"<Inheritance>", "c@#^", "Expr", "parent class export"}, {"in", "In  ", "Pth ", "file path"}};
  for (size_t i = 0; i < 2; ++i) {
    const auto& [name, code, type, description] = expected[i];
    EXPECT_EQ(cls->properties[i].name, name);
    EXPECT_EQ(cls->properties[i].code, FourCCValue(code));
    EXPECT_EQ(cls->properties[i].typeCode, FourCCValue(type));
    EXPECT_EQ(cls->properties[i].description, description);
    EXPECT_EQ(cls->properties[i].flags, gmhost::kTerminologyFlagReadWrite);
  }
}

TEST(TerminologyParser, EveryTruncationNamesTheFieldItStoppedAt) {
  const Bytes bytes = Generated("aete.bin");
  for (size_t size = 0; size < bytes.size(); ++size) {
    std::string error;
    EXPECT_FALSE(gmhost::ParseTerminology(bytes.data(), size, error)) << size;
    EXPECT_NE(error.find("terminology: cut off at offset"), std::string::npos) << size << ": " << error;
  }
  std::string error;
  // The first 143 bytes end just after the second property's name, so the next field, its code, is
  // the one reported.
  gmhost::ParseTerminology(bytes.data(), 143, error);
  EXPECT_NE(error.find("property code (suite 1, class 1, property 2)"), std::string::npos) << error;
}

TEST(TerminologyParser, RefusesWhatItCannotRead) {
  Bytes bytes = Generated("aete.bin");
  std::string error;
  // Byte 50 is the low byte of the suite's event count. Events are refused as such, not skipped,
  // since the classes follow them.
  bytes[50] = 1;  // one event
  EXPECT_FALSE(gmhost::ParseTerminology(bytes.data(), bytes.size(), error));
  EXPECT_NE(error.find("1 events in suite 1"), std::string::npos) << error;
  bytes = Generated("aete.bin");
  bytes[2] = 2;  // format 2.0
  EXPECT_FALSE(gmhost::ParseTerminology(bytes.data(), bytes.size(), error));
  EXPECT_NE(error.find("format 2.0 is not supported"), std::string::npos) << error;
}

// ---- Resource images and module files ----------------------------------------------

Bytes Image(const std::vector<std::tuple<uint32_t, uint32_t, uint32_t, Bytes>>& entries) {
  // Lays out an image as a 12-byte header, then a 24-byte record per entry, then the data of all
  // entries in the same order.
  Bytes out = Text("GMRS");
  Append32(out, 1);
  Append32(out, uint32_t(entries.size()));
  // Data offsets count from the start of the image, so the first blob follows the last record: at
  // 36 with one entry, at 84 with three.
  uint32_t offset = uint32_t(12 + 24 * entries.size());
  Bytes data;
  for (const auto& [flags, type, id, bytes] : entries) {
    // The offset uses the size of data before this entry's bytes are added, so the Append of the
    // bytes must come after this loop.
    for (uint32_t v : {flags, type, id, 1033u, offset + uint32_t(data.size()), uint32_t(bytes.size())})
      Append32(out, v);
    Append(data, bytes);
  }
  Append(out, data);
  return out;
}

constexpr uint32_t kPipl = 0x5049504Cu, kAete = 0x41455445u;

// Runs both stages and stops at the first failure, leaving that stage's message in error.
std::optional<gmhost::ExportModuleInfo> Check(const Bytes& image, std::string& error) {
  auto resources = gmhost::ParseResourceImage(image.data(), image.size(), error);
  if (!resources) return std::nullopt;
  return gmhost::CheckExportModule(*resources, error);
}

// The property list refers to its terminology by id and class code. After the good case, the test
// removes or alters one side at a time, and each break must have its own message.
TEST(ExportModuleCheck, FollowsTheTerminologyReference) {
  std::string error;
  // Flag 1 marks a type given as a four-character name, flag 0 a numeric type such as 6, the
  // string table.
  auto info = Check(Image({{1, kPipl, 16000, Generated("pipl.bin")},
                           {1, kAete, 16000, Generated("aete.bin")},
                           {0, 6, 16992, Text("Photoshop\xAE")}}),
                    error);
  ASSERT_TRUE(info) << error;
  EXPECT_EQ(info->entryPoint, "PluginMain");
  ASSERT_TRUE(info->terminology);
  EXPECT_EQ(info->terminology->suites[0].classes[0].code, FourCCValue("outA"));

  EXPECT_FALSE(Check(Image({{1, kPipl, 16000, Generated("pipl.bin")}}), error));
  EXPECT_NE(error.find("names terminology 16000, but the module has no AETE 16000"), std::string::npos) << error;

  EXPECT_FALSE(Check(Image({{1, kAete, 16000, Generated("aete.bin")}}), error));
  EXPECT_NE(error.find("no PIPL resource"), std::string::npos) << error;

  Bytes otherClass = Generated("aete.bin");
  // Codes are stored reversed, so the first of the four bytes holds the last letter.
  otherClass[72] = 'B';  // 'outA' becomes 'outB'
  EXPECT_FALSE(Check(Image({{1, kPipl, 16000, Generated("pipl.bin")}, {1, kAete, 16000, otherClass}}), error));
  EXPECT_NE(error.find("no class 'outA'"), std::string::npos) << error;

  EXPECT_FALSE(Check(Image({{1, kPipl, 16000, Truncated(100)}}), error));
  // rfind from position 0 matches only at the start: the list's own error must be prefixed with
  // the resource it came from.
  EXPECT_EQ(error.rfind("PIPL 16000: property list:", 0), 0u) << error;
}

TEST(ResourceImageParser, DecodesStringsAndRefusesBrokenImages) {
  std::string error;
  Bytes image = Image({{0, 6, 16992, Text("Photoshop\xAE \x80")}});
  auto resources = gmhost::ParseResourceImage(image.data(), image.size(), error);
  ASSERT_TRUE(resources) << error;
  // Strings go in as single-byte Windows-1252 text and come out as UTF-8: 0xAE becomes C2 AE, and
  // 0x80, the euro sign, becomes E2 82 AC.
  EXPECT_EQ(resources->strings.at(16992), "Photoshop\xC2\xAE \xE2\x82\xAC");

  Bytes badMagic = image;
  badMagic[0] = 'X';
  EXPECT_FALSE(gmhost::ParseResourceImage(badMagic.data(), badMagic.size(), error));
  EXPECT_NE(error.find("GMRS"), std::string::npos);
  Bytes tooMany = image;
  // Byte 8 is the low byte of the entry count. Two records would need 12 + 48 = 60 bytes, but the
  // image has 48.
  tooMany[8] = 2;
  EXPECT_FALSE(gmhost::ParseResourceImage(tooMany.data(), tooMany.size(), error));
  EXPECT_NE(error.find("more than its"), std::string::npos) << error;
  Bytes pastEnd = image;
  // The size is the sixth word of the record, 20 bytes in. The data starts at 36, so 200 bytes
  // would end at 236.
  pastEnd[12 + 20] = 200;  // size
  EXPECT_FALSE(gmhost::ParseResourceImage(pastEnd.data(), pastEnd.size(), error));
  EXPECT_NE(error.find("past the image's end"), std::string::npos) << error;
  EXPECT_FALSE(gmhost::ParseResourceImage(nullptr, 0, error));
}

TEST(ModuleFileReader, ClearErrorsForFilesThatAreNoModules) {
  auto folder = std::filesystem::temp_directory_path() / "glyphmill-resources-files";
  std::filesystem::create_directories(folder);
  // Each stream is a temporary that closes at the end of its statement, so the files are complete
  // before they are read.
  std::ofstream(folder / "notes.txt") << "just text\n";
  std::ofstream(folder / "cut.dll") << "MZ";
  // The literal is split because the hex escape would otherwise take in the E that follows.
  std::ofstream(folder / "cut.so") << "\x7F"
                                      "ELF\x02\x01";
  const std::pair<std::string, const char*> cases[] = {
      {(folder / "missing.8be").string(), "cannot open the file"},
      {(folder / "notes.txt").string(), "neither an ELF file nor a Windows DLL"},
      {(folder / "cut.dll").string(), "the PE header is missing or cut off"},
      {(folder / "cut.so").string(), "the ELF header is cut off"},
      {"/bin/true", "no section .glyphmill_rsrc"},
  };
  for (const auto& [path, message] : cases) {
    std::string error;
    EXPECT_FALSE(gmhost::CheckExportModuleFile(path, error)) << path;
    // Errors must begin with the path, so the user can tell which file was refused.
    EXPECT_EQ(error.rfind(path + ": ", 0), 0u) << error;
    EXPECT_NE(error.find(message), std::string::npos) << error;
  }
  // The checks above do not end the test when they fail, so the folder is removed in that case
  // too.
  std::filesystem::remove_all(folder);
}

TEST(ModuleFileReader, ReadsTheResourcesThisTestCarries) {
#if defined(_WIN32)
  GTEST_SKIP() << "the resource section of an ELF file; Windows builds carry .rsrc";
#endif
  // This test links the resource library, so its own file has the section.
  std::string error;
  // On Linux this path leads to the running program's own file.
  auto resources = gmhost::ReadModuleResources("/proc/self/exe", error);
  ASSERT_TRUE(resources) << error;
  EXPECT_EQ(resources->origin, "ELF section .glyphmill_rsrc");
  auto info = gmhost::CheckExportModule(*resources, error);
  ASSERT_TRUE(info) << error;
  EXPECT_EQ(info->propertyList.name, "Glyphmill...");
  EXPECT_EQ(resources->strings.at(16992), "This plug-in requires Adobe Photoshop\xC2\xAE ^1 or later functionality.");
}

}  // namespace
