// glyphmill-resources: writes a module's property list, terminology and
// string table to files, and prints what they say.
//
//   glyphmill-resources Glyphmill.8be -o out/
//     out/pipl.bin     the property list, byte for byte
//     out/aete.bin     the terminology, byte for byte
//     out/strings.txt  the string table in UTF-8, one "id<TAB>text" a line
#include <CLI/CLI.hpp>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "gmhost/ModuleResources.h"

namespace {

// Reads a module's resources once, then dumps the raw bytes and strings to files and prints a
// readable summary of the same data. Run drives it all: it parses the command line, loads the
// resources, writes the files through WriteFile unless told not to, and only then has the module
// checked. PrintSummary needs the result of that check, while the files and the string listing
// need only the loaded resources, so a module that fails the check can still be dumped. Strings
// pass through OneLine both in the file and on the console.
constexpr uint32_t kPipl = 0x5049504Cu;
constexpr uint32_t kAete = 0x41455445u;

// Line feeds, tabs and backslashes escaped so that each string is one line.
std::string OneLine(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      // Doubling the backslash keeps the result unambiguous: a real line feed comes out as \n,
      // while a backslash followed by the letter n comes out as \\n.
      case '\\': out += "\\\\"; break;
      default: out += c;
    }
  }
  return out;
}

bool WriteFile(const std::filesystem::path& path, const void* data, size_t size) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(static_cast<const char*>(data), std::streamsize(size));
  // Closing flushes the buffered bytes, so the test below also sees an error that shows up only
  // then. A failed open is caught by the same test, since it leaves the stream in a failed state
  // and the write does nothing.
  file.close();
  if (!file) {
    std::cerr << "glyphmill-resources: cannot write " << path.string() << "\n";
    return false;
  }
  std::cout << "wrote " << path.string() << " (" << size << " bytes)\n";
  return true;
}

// Each word brings its own leading space because the caller prints the result straight after a
// colon. List and enumerated together give " list enumerated"; " read-only" appears only when none
// of the three bits is set.
std::string FlagsText(uint16_t flags) {
  std::string text;
  if (flags & gmhost::kTerminologyFlagList) text += " list";
  if (flags & gmhost::kTerminologyFlagEnumerated) text += " enumerated";
  if (flags & gmhost::kTerminologyFlagReadWrite) text += " read/write";
  return text.empty() ? " read-only" : text;
}

void PrintSummary(const gmhost::ExportModuleInfo& info) {
  const gmhost::PropertyList& list = info.propertyList;
  std::cout << "export module (PIPL " << info.propertyListId << ", " << list.properties.size() << " properties)\n";
  std::cout << "  menu name:   \"" << list.name << "\"\n";
  // The version packs the major number in the high 16 bits and the minor in the low 16, both
  // printed in decimal: 0x0004000E shows as 4.14.
  if (list.interfaceVersion)
    std::cout << "  interface:   " << (*list.interfaceVersion >> 16) << "." << (*list.interfaceVersion & 0xFFFF)
              << "\n";
  std::cout << "  entry wx86:  " << list.entryX86 << "\n";
  if (list.entryX64) std::cout << "  entry 8664:  " << *list.entryX64 << "\n";
  std::cout << "  offered for:";
  for (int16_t mode = 0; mode < 16; ++mode) {
    if (gmhost::OffersImageMode(list, mode)) std::cout << " " << gmhost::ImageModeName(mode);
  }
  std::cout << "\n";
  if (list.enableExpression) std::cout << "  enable:      " << *list.enableExpression << "\n";
  if (list.terminology) {
    std::cout << "  scripting:   class '" << gmhost::CodeText(list.terminology->classCode) << "', event '"
              << gmhost::CodeText(list.terminology->eventCode) << "', AETE " << list.terminology->terminologyId << "\n";
  }
  // The scripting line above comes from the property list alone; the suites below need the parsed
  // terminology, which may be absent.
  if (!info.terminology) return;
  for (const gmhost::TerminologySuite& suite : info.terminology->suites) {
    std::cout << "terminology suite \"" << suite.name << "\" '" << gmhost::CodeText(suite.code)
              << "': " << suite.description << "\n";
    for (const gmhost::TerminologyClass& cls : suite.classes) {
      std::cout << "  class \"" << cls.name << "\" '" << gmhost::CodeText(cls.code) << "': " << cls.description << "\n";
      for (const gmhost::TerminologyProperty& property : cls.properties) {
        std::cout << "    property \"" << property.name << "\" '" << gmhost::CodeText(property.code) << "' of '"
                  << gmhost::CodeText(property.typeCode) << "':" << FlagsText(property.flags) << ", "
                  << property.description << "\n";
      }
    }
  }
}

int Run(int argc, char** argv) {
  CLI::App app{"Writes a module's resources to files and prints what they say."};
  std::string modulePath;
  std::filesystem::path outputDir = ".";
  bool summaryOnly = false;
  app.add_option("module", modulePath, "the module file (Glyphmill.8be)")->required();
  app.add_option("-o,--output", outputDir, "folder for pipl.bin, aete.bin and strings.txt (default: .)");
  app.add_flag("-n,--no-files", summaryOnly, "print the summary only");
  // On a bad command line or a help request this macro prints the message and returns from Run
  // with CLI11's own exit code.
  CLI11_PARSE(app, argc, argv);

  std::string error;
  auto resources = gmhost::ReadModuleResources(modulePath, error);
  if (!resources) {
    std::cerr << "glyphmill-resources: " << error << "\n";
    return 1;
  }
  std::cout << modulePath << ": resources from the " << resources->origin << "\n";

  bool written = true;
  if (!summaryOnly) {
    std::error_code ec;
    // A folder that already exists is no error here, and the error_code form reports failure
    // without throwing.
    std::filesystem::create_directories(outputDir, ec);
    if (ec) {
      std::cerr << "glyphmill-resources: cannot create " << outputDir.string() << ": " << ec.message() << "\n";
      return 1;
    }
    for (auto [type, name] : {std::pair{kPipl, "pipl.bin"}, std::pair{kAete, "aete.bin"}}) {
      auto all = resources->AllNamed(type);
      if (all.empty()) {
        std::cout << "no " << gmhost::CodeText(type) << " resource\n";
        continue;
      }
      // Only the first resource of each type is written. The &= still calls WriteFile after an
      // earlier failure, so one unwritable file doesn't stop the others.
      written &= WriteFile(outputDir / name, all.front()->data.data(), all.front()->data.size());
    }
    std::string strings;
    for (const auto& [id, text] : resources->strings) strings += std::to_string(id) + "\t" + OneLine(text) + "\n";
    written &= WriteFile(outputDir / "strings.txt", strings.data(), strings.size());
  }

  auto info = gmhost::CheckExportModule(*resources, error);
  if (info) PrintSummary(*info);
  // Printed before a failed check is reported, so the strings can be read even from a module that
  // is not usable.
  for (const auto& [id, text] : resources->strings) std::cout << "string " << id << ": " << OneLine(text) << "\n";
  if (!info) {
    std::cerr << "glyphmill-resources: not a usable export module: " << error << "\n";
    return 1;
  }
  // A failed write shows up only in the exit status here; the summary has been printed all the
  // same.
  return written ? 0 : 1;
}

}  // namespace

// No exception leaves the program: one that reaches here is told, status 1.
int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "glyphmill-resources: " << e.what() << "\n";
  } catch (...) {
    std::cerr << "glyphmill-resources: an unexpected error\n";
  }
  return 1;
}
