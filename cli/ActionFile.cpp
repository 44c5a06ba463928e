/*
 * Turns a descriptor into a JSON action file and back. Saving first asks PlayedPathRefusal whether
 * the descriptor could be replayed, then builds the JSON in memory, and on POSIX systems writes it
 * to a temporary file that is renamed over the target. Loading reads a bounded amount from a
 * regular file, parses it without trusting its field types, and rebuilds the descriptor item by
 * item. Failures come back through `error` as a phrase without the path, such as "cannot be read",
 * so that a caller can put the file's name before it.
 */
#include "ActionFile.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <nlohmann/json.hpp>

#include "OutputPlan.h"
#include "Utf8.h"
#include "gmhost/TemporaryFiles.h"

namespace fs = std::filesystem;

namespace glyphmill::cli {
namespace {

using nlohmann::json;

// Takes the bytes from the highest down: 0x54455854 gives 0x54, 0x45, 0x58, 0x54, which is "TEXT".
std::string CodeString(uint32_t code) {
  std::string s(4, ' ');
  for (int i = 0; i < 4; ++i) s[size_t(i)] = char((code >> (24 - 8 * i)) & 0xFF);
  return s;
}

// The length is counted in bytes, so a key of four characters with one beyond ASCII is refused.
std::optional<uint32_t> CodeFromString(const std::string& s) {
  if (s.size() != 4) return std::nullopt;
  return FourCC(s[0], s[1], s[2], s[3]);
}

// UTF-8 without NUL bytes: what a JSON string can carry unchanged.
bool ValidUtf8(const std::string& s) {
  return IsUtf8Text(s, [](unsigned char c) { return c == 0; });
}

std::string Hex(const std::vector<uint8_t>& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// Accepts both cases, though Hex writes lower case: "4F" gives 4 * 16 + 15 = 79. Empty text gives
// an empty vector, which is a valid value; only an odd length or a foreign character gives
// nullopt.
std::optional<std::vector<uint8_t>> FromHex(const std::string& text) {
  if (text.size() % 2) return std::nullopt;
  std::vector<uint8_t> out;
  for (size_t i = 0; i < text.size(); i += 2) {
    auto nibble = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    const int hi = nibble(text[i]), lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(uint8_t(hi * 16 + lo));
  }
  return out;
}

}  // namespace

// Each item is stored in the most readable form that keeps its value: text with a count of its
// trailing NULs, a typed value, or else the raw bytes as hex. ItemValue reads the same three
// forms, so a new form has to be added in both.
std::string ActionToJson(const gmhost::Descriptor& descriptor, const std::string& commandName) {
  json items = json::array();
  for (const auto& [key, value] : descriptor.items) {
    json item;
    item["key"] = CodeString(key);
    item["type"] = CodeString(value.type);
    if (value.type == gmhost::kTypeAlias || value.type == gmhost::kTypeText || value.type == gmhost::kTypePath) {
      std::string text = value.String();
      size_t nuls = 0;
      // Only NULs at the end are counted and cut: "a.txt" followed by two NULs becomes the text
      // "a.txt" with "nul-bytes" 2. A NUL further inside stays, fails ValidUtf8 and sends the item
      // to hex.
      while (!text.empty() && text.back() == '\0') {
        text.pop_back();
        ++nuls;
      }
      if (ValidUtf8(text)) {
        item["text"] = text;
        item["nul-bytes"] = nuls;
      } else {
        // Uses the untouched bytes, not `text`, which has lost its trailing NULs; no "nul-bytes"
        // field goes with this form.
        item["hex"] = Hex(value.bytes);
      }
    } else if (value.type == gmhost::kTypeInteger && value.AsInteger()) {
      item["value"] = *value.AsInteger();
    } else if (value.type == gmhost::kTypeFloat && value.AsFloat()) {
      item["value"] = *value.AsFloat();
    } else if (value.type == gmhost::kTypeBoolean && value.AsBool()) {
      item["value"] = *value.AsBool();
    } else {
      // Also takes integers, floats and booleans whose bytes do not yield a value through their
      // accessor.
      item["hex"] = Hex(value.bytes);
    }
    items.push_back(item);
  }
  json doc;
  doc["glyphmill-action"] = 1;
  doc["command"] = commandName;
  doc["descriptor"] = items;
  return doc.dump(2) + "\n";
}

namespace {

// The item's value as its fields give it; false (with `error`) for a field
// of the wrong type, which a hand-edited file may hold: it is named, as the
// command names any other fault of an action file.
bool ItemValue(const json& item, uint32_t type, gmhost::DescriptorValue& value, std::string& error) {
  const std::string where = "has the item '" + item["key"].get<std::string>() + "' whose ";
  for (const char* field : {"hex", "text"}) {
    if (item.contains(field) && !item[field].is_string()) {
      error = where + "\"" + field + "\" is not a string";
      return false;
    }
  }
  if (item.contains("nul-bytes") && !item["nul-bytes"].is_number_unsigned()) {
    error = where + "\"nul-bytes\" is not a whole number of 0 or more";
    return false;
  }
  // Hex is looked at first and wins over "text" and "value" if an item has several. The bytes are
  // taken as they are for any type, with no check that their length suits it.
  if (item.contains("hex")) {
    auto bytes = FromHex(item["hex"].get<std::string>());
    if (!bytes) {
      error = "has a \"hex\" value that is not hexadecimal";
      return false;
    }
    value.type = type;
    value.bytes = *bytes;
    return true;
  }
  if (item.contains("text")) {
    std::string bytes = item["text"].get<std::string>();
    const uint64_t nuls = item.value("nul-bytes", uint64_t(0));
    // At most 16 NULs are added whatever the file says, so a count of 4000000000 cannot demand
    // that much memory.
    bytes.append(size_t(std::min<uint64_t>(nuls, 16)), '\0');
    value.type = type;
    value.bytes.assign(bytes.begin(), bytes.end());
    return true;
  }
  // A "value" field counts only for these three types; an item of another type needs "hex" or
  // "text" and gets this same message without them.
  if (!item.contains("value") ||
      (type != gmhost::kTypeInteger && type != gmhost::kTypeFloat && type != gmhost::kTypeBoolean)) {
    error = "has the item " + item["key"].get<std::string>() + " without a value";
    return false;
  }
  const json& given = item["value"];
  if (type == gmhost::kTypeInteger && given.is_number_integer()) {
    // The parser keeps non-negative numbers as unsigned and negative ones as signed, so each is
    // compared in its own type before narrowing. 2147483647 passes and 2147483648 is refused
    // instead of wrapping to a negative number.
    const bool fits = given.is_number_unsigned()
                          ? given.get<uint64_t>() <= uint64_t(INT32_MAX)
                          : given.get<int64_t>() >= INT32_MIN && given.get<int64_t>() <= INT32_MAX;
    if (fits) {
      value = gmhost::DescriptorValue::Integer(given.get<int32_t>());
      return true;
    }
    error = where + "\"value\" does not fit a 32-bit integer";
    return false;
  }
  // Whole numbers are accepted too, so a hand-written 3 is read as 3.0.
  if (type == gmhost::kTypeFloat && given.is_number()) {
    value = gmhost::DescriptorValue::Float(given.get<double>());
    return true;
  }
  if (type == gmhost::kTypeBoolean && given.is_boolean()) {
    value = gmhost::DescriptorValue::Bool(given.get<bool>());
    return true;
  }
  error = where + "\"value\" is not " +
          (type == gmhost::kTypeInteger ? "a whole number"
           : type == gmhost::kTypeFloat ? "a number"
                                        : "true or false");
  return false;
}

std::optional<gmhost::Descriptor> DescriptorFromJson(const std::string& text, std::string& error) {
  // With the last argument false, a syntax error gives a discarded value instead of an exception.
  json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    error = "is not a JSON action file";
    return std::nullopt;
  }
  if (!doc.contains("glyphmill-action") || doc["glyphmill-action"] != 1 || !doc.contains("descriptor") ||
      !doc["descriptor"].is_array()) {
    error = "is not a glyphmill action file (version 1 with a descriptor list)";
    return std::nullopt;
  }
  gmhost::Descriptor descriptor;
  for (const json& item : doc["descriptor"]) {
    // The order matters: `item` is const, and operator[] on a const object must not be given a
    // missing key, so contains comes before each lookup. ItemValue relies on "key" having been
    // checked here.
    if (!item.is_object() || !item.contains("key") || !item["key"].is_string() || !item.contains("type") ||
        !item["type"].is_string()) {
      error = "has a descriptor item without a four-character key and type";
      return std::nullopt;
    }
    auto key = CodeFromString(item["key"].get<std::string>());
    auto type = CodeFromString(item["type"].get<std::string>());
    if (!key || !type) {
      error = "has a key or type that is not four characters";
      return std::nullopt;
    }
    gmhost::DescriptorValue value;
    // One bad item rejects the whole file; a partly filled descriptor is never returned.
    if (!ItemValue(item, *type, value, error)) return std::nullopt;
    descriptor.Put(*key, std::move(value));
  }
  return descriptor;
}

}  // namespace

std::optional<gmhost::Descriptor> ActionFromJson(const std::string& text, std::string& error) {
  try {
    return DescriptorFromJson(text, error);
  } catch (const json::exception&) {
    // Every field is checked for its type above; this is the last guard.
    error = "has a field of the wrong type";
    return std::nullopt;
  }
}

#if !defined(_WIN32)
namespace {

// The longest name in the folder of `path`, as its file system says.
size_t LongestName(const std::string& path) {
  // A bare file name has no parent path, so the current folder is asked instead.
  const std::string folder = fs::path(path).parent_path().empty() ? "." : fs::path(path).parent_path().string();
  const long longest = pathconf(folder.c_str(), _PC_NAME_MAX);
  // pathconf gives -1 both on failure, as for a folder that does not exist, and where there is no
  // limit; NAME_MAX stands in for both.
  return longest > 0 ? size_t(longest) : size_t(NAME_MAX);
}

std::vector<std::string> ActionTemporaryPaths(const std::string& path) {
  // PATH_MAX counts the closing NUL, so the path itself may have one byte less.
  return gmhost::TemporaryPaths(path, static_cast<unsigned long>(getpid()), PATH_MAX - 1, LongestName(path));
}

}  // namespace
#endif

// Returns an empty string when the path can be used. The whole path is checked first, then its
// last name, then whether a temporary name fits. On Windows nothing is checked.
std::string ActionPathProblem(const std::string& path) {
#if !defined(_WIN32)
  if (path.size() >= PATH_MAX)
    return "the path is " + std::to_string(path.size()) + " bytes long, and a path takes at most " +
           std::to_string(PATH_MAX - 1);
  const std::string name = fs::path(path).filename().string();
  const size_t longest = LongestName(path);
  if (name.size() > longest)
    return "the name is " + std::to_string(name.size()) + " bytes long, and a file name here takes at most " +
           std::to_string(longest);
  if (ActionTemporaryPaths(path).empty())
    return "the path leaves no room for the temporary file the action is written to first";
#else
  (void)path;
#endif
  return {};
}

bool SaveAction(const std::string& path, const gmhost::Descriptor& descriptor, const std::string& commandName,
                std::string& error) {
  // An action that --play would refuse is not saved: its user would learn
  // that only at the replay, and recording again would not help.
  if (const PlayedPathProblem refusal = PlayedPathRefusal(descriptor); !refusal.reason.empty()) {
    error = refusal.reason + ", and --play would refuse it";
    return false;
  }
  const std::string json = ActionToJson(descriptor, commandName);
#if !defined(_WIN32)
  // Written as the texts are: to a new file beside it, which then takes its
  // place in one step. Never through a link, a FIFO or a device, and an
  // action file that was there stays whole until the new one is complete.
  struct stat info {};
  // lstat looks at the link itself, so a symbolic link is refused even if it leads to a regular
  // file. A path that does not exist makes lstat fail and goes on as a new file.
  if (lstat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
    error = "is not a regular file; the action is saved only as one";
    return false;
  }
  // The temporary name is the module's for its texts: the action's name
  // with ".glyphmill-PID.tmp", or, where that is too long, the short form.
  std::string temporary;
  int fd = -1;
  for (const std::string& candidate : ActionTemporaryPaths(path)) {
    temporary = candidate;
    // O_EXCL makes the open fail if the name is taken, so a file left by someone else is never
    // overwritten. Only that failure moves on to the next candidate; any other, such as a missing
    // folder, ends the search.
    fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EEXIST) break;
  }
  // With no candidate, open was never called and errno would hold an unrelated value.
  if (fd < 0 && temporary.empty()) errno = ENAMETOOLONG;
  if (fd < 0) {
    error = std::string("cannot be written: ") + std::strerror(errno);
    return false;
  }
  int failure = 0;
  // write may take only part of the data, so each round goes on from `done`. A result of 0 is
  // treated as a full disk, since retrying it could loop forever.
  for (size_t done = 0; done < json.size() && failure == 0;) {
    const ssize_t wrote = write(fd, json.data() + done, json.size() - done);
    if (wrote > 0)
      done += size_t(wrote);
    else if (wrote < 0 && errno == EINTR)
      continue;
    else
      failure = wrote < 0 ? errno : ENOSPC;
  }
  // Some file systems report a failed write only at close, so its result decides whether the
  // rename may happen. An earlier failure is kept, being the cause.
  if (close(fd) != 0 && failure == 0) failure = errno;
  if (failure == 0 && rename(temporary.c_str(), path.c_str()) != 0) failure = errno;
  if (failure != 0) {
    // Reached only after this call created the temporary file, so it removes its own. `failure`
    // holds the error code because unlink may change errno.
    unlink(temporary.c_str());
    error = std::string("cannot be written: ") + std::strerror(failure);
    return false;
  }
  return true;
#else
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << json;
  // Closing flushes the buffer, so the test below also sees errors from the last bytes.
  out.close();
  if (!out) {
    error = "cannot be written";
    return false;
  }
  return true;
#endif
}

namespace {

constexpr const char* kNotRegular =
    "is not a regular file (a device, a pipe or a folder); action files are read only from regular files";

std::string TooLarge() {
  return "is larger than " + std::to_string(kMaxActionFileBytes >> 20) + " MiB, more than any action file";
}

}  // namespace

std::optional<gmhost::Descriptor> LoadAction(const std::string& path, std::string& error) {
  std::string text;
#if !defined(_WIN32)
  // Opened without waiting (a FIFO would block here until a writer came),
  // then checked for what it is; only then read, and never past the limit.
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    error = std::string("cannot be read: ") + std::strerror(errno);
    return std::nullopt;
  }
  struct stat info {};
  // Asks about the open descriptor, not the path, so the file checked is the one read even if the
  // path is replaced meanwhile.
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(fd);
    error = kNotRegular;
    return std::nullopt;
  }
  // Refuses a large file before reading any of it; a file of exactly the limit is allowed.
  if (uint64_t(info.st_size) > kMaxActionFileBytes) {
    close(fd);
    error = TooLarge();
    return std::nullopt;
  }
  char piece[65536];
  for (;;) {
    const ssize_t got = read(fd, piece, sizeof piece);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      error = std::string("cannot be read: ") + std::strerror(errno);
      close(fd);
      return std::nullopt;
    }
    if (got == 0) break;
    text.append(piece, size_t(got));
    if (text.size() > kMaxActionFileBytes) break;  // it grew while being read
  }
  close(fd);
#else
  std::error_code ec;
  if (!std::filesystem::is_regular_file(std::filesystem::status(path, ec))) {
    error = ec ? "cannot be read" : kNotRegular;
    return std::nullopt;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "cannot be read";
    return std::nullopt;
  }
  char piece[65536];
  // The last, short piece makes read fail, yet gcount still tells how much arrived: 70000 bytes
  // come as 65536 and then 4464. Without the second test the tail would be lost.
  while (in.read(piece, sizeof piece) || in.gcount() > 0) {
    text.append(piece, size_t(in.gcount()));
    if (text.size() > kMaxActionFileBytes) break;
  }
#endif
  // Either loop stops at most one piece past the limit; this turns that stop into an error, so a
  // cut-off text is never parsed.
  if (text.size() > kMaxActionFileBytes) {
    error = TooLarge();
    return std::nullopt;
  }
  return ActionFromJson(text, error);
}

}  // namespace glyphmill::cli
