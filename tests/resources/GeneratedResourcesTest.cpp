// The generated resources, byte for byte: the property list, the terminology,
// the string table and the resource image a non-Windows module embeds.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>

#include "ResourceBytes.h"
#include "resources/ResourceImage.h"
#include "tests/support/TestFiles.h"
#include "win32/Win32StandIn.h"

namespace {

using namespace resources_test;

// A range that does not fit gives an empty result, so a short resource shows up as a mismatch
// instead of a read past the end. The offset is checked first because the subtraction after it
// would wrap around for an offset beyond the size.
Bytes Slice(const Bytes& bytes, size_t offset, size_t size) {
  if (offset > bytes.size() || size > bytes.size() - offset) return {};
  return Bytes(bytes.begin() + long(offset), bytes.begin() + long(offset + size));
}

// The lowest byte comes first: 14 00 00 00 in hex reads as 20. A range outside the list gives
// 0xFFFFFFFF rather than 0, so the checks that expect an id of 0 cannot pass on a list that is too
// short.
uint32_t Le32(const Bytes& bytes, size_t offset) {
  Bytes b = Slice(bytes, offset, 4);
  return b.empty() ? 0xFFFFFFFFu : uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

// ---- Property list --------------------------------------------------------------

TEST(GeneratedPropertyList, Is310BytesWithItsTenByteHeader) {
  Bytes list = Generated("pipl.bin");
  ASSERT_EQ(list.size(), 310u);
  // The 7 at offset 6 equals the number of properties the next test lists.
  EXPECT_EQ(Slice(list, 0, 10), (Bytes{1, 0, 0, 0, 0, 0, 7, 0, 0, 0}));
}

TEST(GeneratedPropertyList, EachPropertyAtItsOffset) {
  struct Expected {
    size_t offset;
    const char* key;
    uint32_t length;
  };
  // Each property is 16 bytes of vendor, key, id and length, then its data, so every offset
  // follows from the one before: 10 + 16 + 4 = 30, 30 + 16 + 16 = 62, and at the end 166 + 16 +
  // 128 = 310, the size of the list. A change in one length moves all later offsets.
  const Expected properties[] = {{10, "kind", 4},   {30, "name", 16}, {62, "vers", 4},   {82, "wx86", 12},
                                 {110, "hstm", 20}, {146, "mode", 4}, {166, "enbl", 128}};
  Bytes list = Generated("pipl.bin");
  for (const Expected& p : properties) {
    SCOPED_TRACE(p.key);
    EXPECT_EQ(Slice(list, p.offset, 4), Text("MIB8")) << "vendor '8BIM', reversed";
    EXPECT_EQ(Slice(list, p.offset + 4, 4), Stored(p.key)) << "key, reversed";
    EXPECT_EQ(Le32(list, p.offset + 8), 0u) << "id";
    EXPECT_EQ(Le32(list, p.offset + 12), p.length) << "data length";
  }
  // From here on the data itself is compared, which begins 16 bytes after its property: 26 for the
  // one at 10, 46 for the one at 30.
  EXPECT_EQ(Slice(list, 26, 4), Text("MEB8"));
  Bytes name = PString("Glyphmill...");
  // The length byte and 12 characters make 13 bytes; zeros fill them up to the declared 16.
  name.resize(16, 0);
  EXPECT_EQ(Slice(list, 46, 16), name);
  EXPECT_EQ(Slice(list, 78, 4), (Bytes{0x00, 0x00, 0x04, 0x00}));
  // The explicit 12 keeps the two zeros, which a string built from the bare literal would lose.
  EXPECT_EQ(Slice(list, 98, 12), Text(std::string("PluginMain\0\0", 12)));
  EXPECT_EQ(Slice(list, 162, 4), (Bytes{0x7F, 0xC0, 0x00, 0x00}));
}

TEST(GeneratedPropertyList, TerminologyReferenceDeclaresTwentyBytes) {
  Bytes list = Generated("pipl.bin");
  // The property starts at 110, so its length stands at 110 + 12 = 122 and its data at 126. The
  // pieces below add up to the declared size: 4 + 4 + 4 + 2 + 6 = 20.
  EXPECT_EQ(Le32(list, 122), 20u);
  Bytes expected{0, 0, 0, 0};
  Append(expected, Text("Atuo"));        // 'outA'
  Append(expected, Text("llun"));        // 'null'
  Append(expected, {0x80, 0x3E});        // 16000
  Append(expected, {0, 0, 0, 0, 0, 0});  // empty scope string, then zero
  EXPECT_EQ(Slice(list, 126, 20), expected);
}

TEST(GeneratedPropertyList, EnableExpressionIsTheExact126CharactersWithNulAndOneZero) {
  Bytes list = Generated("pipl.bin");
  ASSERT_EQ(std::strlen(kEnableExpression), 126u);
  Bytes expected = Text(kEnableExpression);
  // The 126 characters and two zeros make the 128 bytes the property declares.
  Append(expected, {0, 0});
  EXPECT_EQ(Slice(list, 182, 128), expected);
}

// Compares the list as a whole with one put together by the test helpers, a second route beside
// the slices at fixed offsets above.
TEST(GeneratedPropertyList, MatchesTheListWrittenOutByHand) {
  EXPECT_EQ(Generated("pipl.bin"), BuildPropertyList(GlyphmillProperties()));
}

// ---- Terminology -------------------------------------------------------------------

TEST(GeneratedTerminology, FieldByFieldWithoutAlignment) {
  // Stores the low byte first, so 0x1000 becomes 00 10.
  auto word = [](uint16_t v) { return Bytes{uint8_t(v), uint8_t(v >> 8)}; };
  // The order of this table is the layout under test: a field's offset is the sum of the sizes
  // before it, so an entry added or resized here shifts all that follow.
  const std::pair<const char*, Bytes> fields[] = {
      {"leading word", word(1)},
      {"format version", {1, 0}},
      {"language", word(0)},
      {"script", word(0)},
      {"number of suites", word(1)},
      {"suite name", PString("Korvane")},
      {"suite description", PString("Korvane korvane.example")},
      {"suite code", Stored("krvn")},
      {"suite level", word(1)},
      {"suite version", word(1)},
      {"number of events", word(0)},
      {"number of classes", word(1)},
      {"class name", PString("Korvane Glyphmill")},
      {"class code", Stored("outA")},
      {"class description", PString("Glyphmill Plug-in")},
      {"number of properties", word(2)},
      {"property 1 name", PString("<Inheritance>")},
      {"property 1 code", Stored("c@#^")},
      {"property 1 class", Stored("Expr")},
      {"property 1 description", PString("parent class export")},
      {"property 1 flags", word(0x1000)},
      {"property 2 name", PString("in")},
      {"property 2 code", Stored("In  ")},
      {"property 2 class", Stored("Pth ")},
      {"property 2 description", PString("file path")},
      {"property 2 flags", word(0x1000)},
      {"number of elements", word(0)},
      {"number of comparison operators", word(0)},
      {"number of enumerations", word(0)},
  };
  Bytes terminology = Generated("aete.bin");
  std::map<std::string, size_t> offsets;
  size_t at = 0;
  for (const auto& [field, bytes] : fields) {
    // A mismatch does not stop the loop. When a string in the resource has another length, the
    // fields after it are likely to fail too, so the first failure is the one to read.
    EXPECT_EQ(Slice(terminology, at, bytes.size()), bytes) << field << " at offset " << at;
    offsets[field] = at;
    at += bytes.size();
  }
  // The loop reads only as far as the table goes, so extra bytes at the end would be noticed only
  // here.
  EXPECT_EQ(terminology.size(), at) << "the resource ends after the enumerations";
  // The fixed numbers check the table itself. They must be worked out again when a text changes
  // length: "in" takes 3 bytes from offset 140, which puts the code after it at 143.
  EXPECT_EQ(at, 169u);
  // Strings are followed by no alignment byte: these fields begin at odd offsets.
  EXPECT_EQ(offsets["property 2 code"], 143u);
  EXPECT_EQ(offsets["property 2 flags"], 161u);
  EXPECT_EQ(Slice(terminology, 0, 10), (Bytes{0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00}));
}

// ---- The embedded image and its string table ------------------------------------------

struct ImageEntry {
  ResourceImageEntry entry;
  Bytes data;
};

// The entry records follow the header without a gap. They are copied out with memcpy because the
// image is a plain byte array that need not be aligned for these structs.
std::vector<ImageEntry> ImageEntries() {
  const Bytes image(kGlyphmillResourceImage, kGlyphmillResourceImage + kGlyphmillResourceImageSize);
  ResourceImageHeader header{};
  std::memcpy(&header, image.data(), sizeof header);
  std::vector<ImageEntry> entries;
  for (uint32_t i = 0; i < header.count; ++i) {
    ImageEntry e{};
    std::memcpy(&e.entry, image.data() + sizeof header + i * sizeof(ResourceImageEntry), sizeof e.entry);
    // The offset counts from the start of the image, not from the end of the records. A range
    // outside the image leaves the data empty.
    e.data = Slice(image, e.entry.offset, e.entry.size);
    entries.push_back(e);
  }
  return entries;
}

// Named types are skipped by their flag, since their type field holds a four-character code
// instead of a number. The result points into the caller's vector, which must outlive it, and is
// null when no string has the id.
const ImageEntry* FindString(const std::vector<ImageEntry>& entries, uint32_t id) {
  for (const ImageEntry& e : entries) {
    if (e.entry.typeFlags == 0 && e.entry.type == RT_STRING_ID && e.entry.id == id) return &e;
  }
  return nullptr;
}

TEST(GeneratedImage, HeaderAndSortedEntries) {
  ASSERT_GE(kGlyphmillResourceImageSize, sizeof(ResourceImageHeader));
  // Compared by length, because the zeros inside would end a string comparison early.
  EXPECT_EQ(std::memcmp(kGlyphmillResourceImage, "GMRS\x01\x00\x00\x00\x04\x00\x00\x00", 12), 0);
  auto entries = ImageEntries();
  // Must stop the test on failure: the loop below uses the same index for the four expected
  // entries.
  ASSERT_EQ(entries.size(), 4u);
  struct Expected {
    uint32_t typeFlags, type, id;
    Bytes data;
  };
  // Numbered types come before named ones, then types and ids ascend. Empty data means the bytes
  // are not compared here; the next two tests read those two texts.
  const Expected expected[] = {
      {0, RT_STRING_ID, 16000, {}},
      {0, RT_STRING_ID, 16992, {}},
      {kResourceTypeIsName, 0x41455445u /* AETE */, 16000, Generated("aete.bin")},
      {kResourceTypeIsName, 0x5049504Cu /* PIPL */, 16000, Generated("pipl.bin")},
  };
  for (size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(i);
    const ResourceImageEntry& e = entries[i].entry;
    EXPECT_EQ(e.typeFlags, expected[i].typeFlags);
    EXPECT_EQ(e.type, expected[i].type);
    EXPECT_EQ(e.id, expected[i].id);
    EXPECT_EQ(e.language, uint32_t(LANG_ENGLISH_US));
    // The sum is taken in 64 bits so that it cannot wrap around and pass. Without this check, a
    // string entry with a bad range would go unnoticed in this test, as its data is not compared.
    EXPECT_LE(uint64_t(e.offset) + e.size, kGlyphmillResourceImageSize);
    if (!expected[i].data.empty()) {
      EXPECT_EQ(entries[i].data, expected[i].data);
    }
  }
}

TEST(GeneratedImage, AboutTextIsSevenLinesJoinedByLineFeeds) {
  auto entries = ImageEntries();
  const ImageEntry* about = FindString(entries, 16000);
  ASSERT_NE(about, nullptr);
  const std::string text(about->data.begin(), about->data.end());
  EXPECT_EQ(text,
            "Glyphmill\n"
            "\n"
            "Version 0.001 Release 1 (12/2001)\n"
            "Copyright (c) 2001 Korvane. All rights reserved.\n"
            "Glyphmill is a trademark of Korvane.\n"
            "\n"
            "Glyphmill plug-in module");
  EXPECT_EQ(text.find('\r'), std::string::npos);
  EXPECT_LE(text.size(), 254u) << "the about box shows at most 254 characters";
}

TEST(GeneratedImage, CaptionHasNoEntryAndWarningIsWindows1252) {
  auto entries = ImageEntries();
  EXPECT_EQ(FindString(entries, 16001), nullptr);
  const ImageEntry* warning = FindString(entries, 16992);
  ASSERT_NE(warning, nullptr);
  // The registered sign must be the single byte AE; in UTF-8 it would take two, and the text would
  // be 66 bytes instead of 65.
  EXPECT_EQ(std::string(warning->data.begin(), warning->data.end()),
            "This plug-in requires Adobe Photoshop\xAE ^1 or later functionality.");
}

TEST(GeneratedImage, StandInFindsEveryEntry) {
  const unsigned char* data = nullptr;
  uint32_t size = 0;
  // The flag before the type tells a named type from a numbered one, as typeFlags does in the
  // entries.
  ASSERT_TRUE(Win32StandInFindResource(kGlyphmillResourceImage, kGlyphmillResourceImageSize, true, 0x5049504Cu, 16000,
                                       &data, &size));
  EXPECT_EQ(Bytes(data, data + size), Generated("pipl.bin"));
  ASSERT_TRUE(Win32StandInFindResource(kGlyphmillResourceImage, kGlyphmillResourceImageSize, false, RT_STRING_ID, 16992,
                                       &data, &size));
  EXPECT_EQ(size, 65u);
  EXPECT_FALSE(Win32StandInFindResource(kGlyphmillResourceImage, kGlyphmillResourceImageSize, false, RT_STRING_ID,
                                        16001, &data, &size));
}

// ---- The generator --------------------------------------------------------------------

int RunGenerator(const std::filesystem::path& description, const std::filesystem::path& output) {
  // The paths are quoted so that spaces in them survive the shell. Error output is dropped because
  // some tests make the generator fail on purpose.
  std::string command = std::string("\"") + GLYPHMILL_PYTHON3 + "\" \"" + GLYPHMILL_RESOURCE_GENERATOR + "\" \"" +
                        description.string() + "\" \"" + output.string() + "\" 2>/dev/null";
  // The value is the system's status for the command, not a plain exit code, so callers compare it
  // only with 0.
  return std::system(command.c_str());
}

TEST(ResourceGenerator, WritesTheSameBytesOnEveryRun) {
  const char* files[] = {"pipl.bin", "aete.bin", "Glyphmill.rc", "ResourceImage.cpp"};
  // A folder of its own: the same test may run at once in another build.
  const test_support::ScratchFolder scratch("glyphmill-resources-again");
  const std::filesystem::path folder = scratch.Path() / "out";
  ASSERT_EQ(RunGenerator(GLYPHMILL_RESOURCE_DESCRIPTION, folder), 0);
  for (const char* file : files) {
    SCOPED_TRACE(file);
    EXPECT_EQ(ReadFileBytes((folder / file).string()), Generated(file));
  }
}

TEST(ResourceGenerator, TextFilesCarryTheBanner) {
  for (const char* file : {"Glyphmill.rc", "ResourceImage.cpp"}) {
    Bytes text = Generated(file);
    // Searching backwards from position 0 can match only at the very start, which makes this a
    // prefix test.
    EXPECT_EQ(std::string(text.begin(), text.end()).rfind("// Generated by resources/GenerateResources.py", 0), 0u)
        << file;
  }
}

TEST(ResourceGenerator, RefusesBrokenDescriptions) {
  const Bytes good = ReadFileBytes(GLYPHMILL_RESOURCE_DESCRIPTION);
  const std::pair<std::string, std::string> breaks[] = {
      {"code = \"8BEM\"", "code = \"8BE\""},              // a code of three characters
      {"\"Glyphmill...\"", "\"Glyphmill\xE2\x86\x92\""},  // a text outside Windows-1252
      {"length = 20", "length = 18"},                     // not a multiple of 4
  };
  const test_support::ScratchFolder scratch("glyphmill-resources-broken");
  const std::filesystem::path folder = scratch.Path();
  // Without this run, a generator that cannot start at all would look like one that refuses every
  // broken description. It writes to a folder of its own, so its pipl.bin cannot be mistaken for
  // output of the runs below.
  ASSERT_EQ(RunGenerator(GLYPHMILL_RESOURCE_DESCRIPTION, folder / "good"), 0) << "the unbroken description works";
  for (const auto& [from, to] : breaks) {
    SCOPED_TRACE(to);
    // Each round starts again from the good text, so the generator meets one break at a time.
    std::string description(good.begin(), good.end());
    size_t at = description.find(from);
    // If the description no longer contained the text to replace, there would be nothing to break,
    // so the test stops here.
    ASSERT_NE(at, std::string::npos);
    description.replace(at, from.size(), to);
    auto path = folder / "broken.toml";
    // The unnamed stream is destroyed at the end of this statement, which writes out and closes
    // the file before the generator reads it.
    std::ofstream(path) << description;
    EXPECT_NE(RunGenerator(path, folder / "out"), 0);
    EXPECT_FALSE(std::filesystem::exists(folder / "out" / "pipl.bin"));
  }
}

}  // namespace
