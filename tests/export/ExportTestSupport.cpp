#include "ExportTestSupport.h"

#if defined(_WIN32)
#include "tests/wine/WinUser.h"
#else
#include <unistd.h>
#endif

#include <algorithm>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>

namespace exporttest {

const std::vector<RampRun>& RampRuns() {
  static const std::vector<RampRun> runs(std::begin(test_support::kDensityRuns), std::end(test_support::kDensityRuns));
  return runs;
}

char ExpectedCharacter(uint8_t sample) {
  const char character = test_support::DensityCharacter(sample);
  // The failure is recorded without stopping the test, and the NUL still goes into the expected
  // text.
  if (character == '\0') ADD_FAILURE() << "no run holds sample " << int(sample);
  return character;
}

std::string ExpectedText(int32_t rows, int32_t columns, int32_t planes, const std::vector<uint8_t>& samples) {
  std::string text;
  // Planes widen the line instead of adding lines: 2 rows of 3 columns with 3 planes give 2 lines
  // of 9 characters.
  const size_t lineLength = size_t(columns) * size_t(planes);
  for (int32_t r = 0; r < rows; ++r) {
    for (size_t j = 0; j < lineLength; ++j) text += ExpectedCharacter(samples[size_t(r) * lineLength + j]);
    text += '\n';
  }
  return text;
}

std::vector<uint8_t> PatternSamples(int32_t rows, int32_t columns, int32_t planes) {
  std::vector<uint8_t> samples(size_t(rows) * size_t(columns) * size_t(planes));
  // Seeding from the dimensions makes each run repeat the same samples for an image size.
  std::mt19937 random(uint32_t(rows * 7919 + columns * 131 + planes));
  // The first 256 entries count through the values before the shuffle, so an image of at least 256
  // samples holds each value; a smaller one holds 0 up to its size less one.
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = uint8_t(i < 256 ? i : random());
  std::shuffle(samples.begin(), samples.end(), random);
  return samples;
}

std::optional<std::string> ReadFileBytes(const std::filesystem::path& path) {
  // Binary mode keeps Windows from turning CR LF into LF, which would hide a wrong line ending.
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFileBytes(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

void MakeReadOnly(const std::filesystem::path& path) {
#if defined(_WIN32)
  if (!SetFileAttributesA(path.string().c_str(), FILE_ATTRIBUTE_READONLY))
    ADD_FAILURE() << "cannot make " << path << " read-only";
#else
  // This replaces the whole permission set, so the owner's write bit goes too.
  std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::group_read);
#endif
}

std::map<std::string, std::string> FilesIn(const std::filesystem::path& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    // A folder gets a marker text, so a snapshot still shows when one appears, vanishes or gives
    // way to a file.
    if (!entry.is_regular_file()) {
      files[entry.path().filename().string()] = "(not a regular file)";
      continue;
    }
    files[entry.path().filename().string()] = ReadFileBytes(entry.path()).value_or("(unreadable)");
  }
  return files;
}

std::filesystem::path TemporaryFileIn(const std::filesystem::path& folder) {
  std::filesystem::path found;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".tmp") == 0) {
      // A second match gives the same empty path as none, so a caller expecting one temporary file
      // fails either way.
      if (!found.empty()) return {};
      found = entry.path();
    }
  }
  return found;
}

std::string TemporaryNameFor(const std::string& target, unsigned long processId, unsigned attempt) {
  // Counts the characters before the name: 2 for "C:photo.txt", 0 for "photo.txt"; a separator
  // further on overrides the drive.
  size_t folder = target.size() >= 2 && target[1] == ':' ? 2 : 0;
  const size_t separator = target.find_last_of("\\/");
  if (separator != std::string::npos) folder = separator + 1;
  const std::string name = target.substr(folder);
  const std::string mark =
      "glyphmill-" + std::to_string(processId) + (attempt > 1 ? "-" + std::to_string(attempt) : "");
  const std::string full = name + "." + mark + ".tmp";
  // With process 1234 the mark has 14 characters and the full name adds 19 to the target: a path
  // of 9 becomes 28 and fits, one of 254 becomes 273 and takes the short form. The short form is
  // returned without a length check.
  if (folder + full.size() <= 259 && full.size() <= 255) return full;
  return mark + ".tmp";
}

ScratchFolder::ScratchFolder() {
#if defined(_WIN32)
  // The system's temporary folder as the ANSI calls see it, and a name no
  // other test program uses.
  char temp[_MAX_PATH] = {};
  const DWORD length = GetTempPathA(sizeof temp, temp);
  // When the buffer is too small, GetTempPathA returns the size it needs, so a length at or above
  // the buffer's means no usable path.
  if (length == 0 || length >= sizeof temp) throw std::runtime_error("no temporary folder");
  static unsigned made = 0;
  for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
    const std::filesystem::path candidate =
        std::filesystem::path(temp) /
        ("glyphmill-export-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++made));
    // An existing folder makes create_directory return false, and the loop moves on to the next
    // number, so leftovers are never shared.
    if (std::filesystem::create_directory(candidate)) path_ = candidate;
  }
  if (path_.empty()) throw std::runtime_error("cannot make a scratch folder");
#else
  std::string pattern = (std::filesystem::temp_directory_path() / "glyphmill-export-XXXXXX").string();
  // mkdtemp overwrites the X's in place, so pattern holds the real folder name afterwards.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a scratch folder");
  path_ = pattern;
#endif
}

ScratchFolder::~ScratchFolder() {
  std::error_code ignored;
  // Tests may leave entries read-only; rights are restored from the folder inwards, since it must
  // be readable before it can be walked.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ignored);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(path_, ignored))
    std::filesystem::permissions(entry.path(), std::filesystem::perms::owner_all, ignored);
  std::filesystem::remove_all(path_, ignored);
}

std::vector<uint8_t> RecordedPathBytes(const std::string& text) {
  std::vector<uint8_t> bytes(text.begin(), text.end());
  bytes.push_back(0);
  bytes.push_back(0);
  return bytes;
}

gmhost::Descriptor DescriptorWithPath(const std::string& text) {
  gmhost::Descriptor descriptor;
  descriptor.items.emplace_back(FourCC('I', 'n', ' ', ' '), gmhost::DescriptorValue::Alias(RecordedPathBytes(text)));
  return descriptor;
}

std::optional<std::vector<uint8_t>> RecordedAlias(const gmhost::Descriptor& descriptor) {
  // The first matching key wins, and an alias with no bytes stays distinct from a missing one.
  for (const auto& [key, value] : descriptor.items)
    if (key == FourCC('I', 'n', ' ', ' ')) return value.bytes;
  return std::nullopt;
}

void HostFixture::SetUp() {
  // Cleared first, so a fault left armed by an earlier test cannot strike while the host is built.
  Win32StandInFaultHooks() = {};
  ui = &gmhost::UiScript::Install();
  ui->Reset();
  host = std::make_unique<gmhost::Host>(&PluginMain);
}

void HostFixture::TearDown() {
  // Disarmed before the host goes, so its destruction runs without injected faults.
  Win32StandInFaultHooks() = {};
  host.reset();
  ui->Reset();
}

void HostFixture::SetImage(int16_t mode, int32_t rows, int32_t columns, int32_t planes, std::vector<uint8_t> samples,
                           const std::string& name) {
  host->SetDocument(mode, std::make_shared<gmhost::MemoryImage>(rows, columns, planes, std::move(samples)),
                    scratch.Folder() + name);
}

void HostFixture::ReplayWithoutDialog() { host->SetPlayback(nullptr, plugInDialogDontDisplay); }

std::vector<gmhost::CallRecord> HostFixture::CallsNamed(std::initializer_list<const char*> names) const {
  std::vector<gmhost::CallRecord> calls;
  // Walking the log outside and the names inside keeps the calls in log order, whatever order the
  // names have.
  for (const gmhost::CallRecord& call : host->Log())
    if (std::find_if(names.begin(), names.end(), [&](const char* name) { return call.name == name; }) != names.end())
      calls.push_back(call);
  return calls;
}

}  // namespace exporttest
