// OpenFile, _lwrite and _lclose: Windows error codes, share modes, the
// refusal of anything that is not a regular file, and complete writes.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "win32/Win32StandIn.h"

namespace {

namespace fs = std::filesystem;

constexpr UINT kCreateForWriting = OF_CREATE | OF_SHARE_EXCLUSIVE | OF_WRITE;

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteFileText(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

bool Exists(const fs::path& path) {
  struct stat info {};
  return lstat(path.c_str(), &info) == 0;
}

class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    Win32StandInFaultHooks() = {};
    std::string pattern = (fs::temp_directory_path() / "gm-files-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    Win32StandInFaultHooks() = {};
    std::error_code ignored;
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(dir_, ignored);
  }

  // Runs OpenFile and returns its result; `code` gets nErrCode.
  HFILE Open(const fs::path& path, UINT style, WORD& code) {
    OFSTRUCT reopen{};
    const HFILE result = OpenFile(path.c_str(), &reopen, style);
    code = reopen.nErrCode;
    if (result == HFILE_ERROR) {
      EXPECT_EQ(GetLastError(), DWORD(code)) << "GetLastError agrees with nErrCode";
    }
    return result;
  }

  fs::path dir_;
};

TEST_F(Files, CreateWriteCloseAndDelete) {
  const fs::path path = dir_ / "photo.txt";
  WORD code = 0;
  EXPECT_EQ(Open(path, OF_DELETE, code), HFILE_ERROR);
  EXPECT_EQ(code, ERROR_FILE_NOT_FOUND);

  const HFILE file = Open(path, kCreateForWriting, code);
  ASSERT_NE(file, HFILE_ERROR);
  EXPECT_NE(file, 0);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(_lwrite(file, "ab\n", 3), 3u);
  EXPECT_EQ(_lclose(file), 0);
  EXPECT_EQ(ReadAll(path), "ab\n");

  EXPECT_NE(Open(path, OF_DELETE, code), HFILE_ERROR);
  EXPECT_FALSE(Exists(path));
}

TEST_F(Files, CreateCutsAnExistingFileAndUsesTheUmask) {
  const fs::path old = dir_ / "old.txt";
  WriteFileText(old, "0123456789");
  WORD code = 0;
  const HFILE file = Open(old, kCreateForWriting, code);
  ASSERT_NE(file, HFILE_ERROR);
  EXPECT_EQ(fs::file_size(old), 0u);
  _lclose(file);

  const mode_t saved = umask(027);
  const fs::path fresh = dir_ / "fresh.txt";
  const HFILE created = Open(fresh, kCreateForWriting, code);
  umask(saved);
  ASSERT_NE(created, HFILE_ERROR);
  _lclose(created);
  struct stat info {};
  ASSERT_EQ(stat(fresh.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0640u);
}

// A path the record cannot hold fails (13) for every style, as on Windows,
// and leaves the file there as it is; the record is filled all the same.
TEST_F(Files, ReopenRecordIsFilledAndALongerPathFails) {
  const std::string longName(200, 'n');
  const fs::path path = dir_ / longName;
  WriteFileText(path, "kept");
  for (UINT style : {UINT(OF_DELETE), UINT(kCreateForWriting)}) {
    OFSTRUCT reopen{};
    std::memset(&reopen, 0x7F, sizeof(reopen));
    EXPECT_EQ(OpenFile(path.c_str(), &reopen, style), HFILE_ERROR) << style;
    EXPECT_EQ(reopen.cBytes, sizeof(OFSTRUCT));
    EXPECT_EQ(reopen.nErrCode, ERROR_INVALID_DATA);
    EXPECT_EQ(std::string(reopen.szPathName), path.string().substr(0, 127));
  }
  EXPECT_EQ(ReadAll(path), "kept");

  const std::string fits = (dir_ / "f").string();
  const fs::path longest = fits + std::string(127 - fits.size(), 'f');
  WORD code = 0;
  const HFILE file = Open(longest, kCreateForWriting, code);
  ASSERT_NE(file, HFILE_ERROR) << code;
  _lclose(file);
  EXPECT_NE(Open(longest, OF_DELETE, code), HFILE_ERROR);

  OFSTRUCT reopen{};
  EXPECT_EQ(OpenFile(path.c_str(), nullptr, OF_DELETE), HFILE_ERROR);
  EXPECT_EQ(OpenFile(nullptr, &reopen, OF_DELETE), HFILE_ERROR);
}

// CreateFileA as OpenFile's create for writing, and DeleteFileA, for any
// path length: the handle works as an HFILE and shares with no one.
TEST_F(Files, CreateFileAndDeleteFileForLongPaths) {
  const fs::path path = dir_ / std::string(200, 'n');
  WriteFileText(path, "0123456789");
  const HANDLE handle =
      CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(handle, INVALID_HANDLE_VALUE);
  const HFILE file = static_cast<HFILE>(reinterpret_cast<intptr_t>(handle));
  EXPECT_EQ(fs::file_size(path), 0u);
  EXPECT_FALSE(DeleteFileA(path.c_str()));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_SHARING_VIOLATION));
  EXPECT_EQ(_lwrite(file, "ab\n", 3), 3u);
  EXPECT_EQ(_lclose(file), 0);
  EXPECT_EQ(ReadAll(path), "ab\n");

  EXPECT_TRUE(DeleteFileA(path.c_str()));
  EXPECT_FALSE(Exists(path));
  EXPECT_FALSE(DeleteFileA(path.c_str()));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
  const fs::path inMissingFolder = dir_ / "missing" / "photo.txt";
  EXPECT_FALSE(DeleteFileA(inMissingFolder.c_str()));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_PATH_NOT_FOUND));
  EXPECT_EQ(
      CreateFileA(inMissingFolder.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr),
      INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_PATH_NOT_FOUND));
}

struct RefusalCase {
  const char* name;
  UINT style;
};

class RefusedTargets : public Files, public ::testing::WithParamInterface<RefusalCase> {};

// Each target is refused with the same code whether deleted or created, and
// is left exactly as it was.
TEST_P(RefusedTargets, MissingFolderReadOnlyFileAndFolder) {
  const RefusalCase& refusal = GetParam();
  WORD code = 0;

  EXPECT_EQ(Open(dir_ / "no-such-folder" / "photo.txt", refusal.style, code), HFILE_ERROR);
  EXPECT_EQ(code, ERROR_PATH_NOT_FOUND);
  WriteFileText(dir_ / "plain", "x");
  EXPECT_EQ(Open(dir_ / "plain" / "photo.txt", refusal.style, code), HFILE_ERROR);
  EXPECT_EQ(code, ERROR_PATH_NOT_FOUND) << "a file used as a folder";

  const fs::path readOnly = dir_ / "read-only.txt";
  WriteFileText(readOnly, "keep");
  fs::permissions(readOnly, fs::perms::owner_read | fs::perms::group_read);
  EXPECT_EQ(Open(readOnly, refusal.style, code), HFILE_ERROR);
  EXPECT_EQ(code, ERROR_ACCESS_DENIED);
  EXPECT_EQ(ReadAll(readOnly), "keep");

  const fs::path folder = dir_ / "folder.txt";
  fs::create_directory(folder);
  EXPECT_EQ(Open(folder, refusal.style, code), HFILE_ERROR);
  EXPECT_EQ(code, ERROR_ACCESS_DENIED);
  EXPECT_TRUE(fs::is_directory(folder));
}

// Devices, fifos, sockets and symbolic links are never removed or written.
TEST_P(RefusedTargets, AnythingButARegularFileIsLeftAlone) {
  const RefusalCase& refusal = GetParam();
  const fs::path fifo = dir_ / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
  const fs::path deviceLink = dir_ / "null-link";
  fs::create_symlink("/dev/null", deviceLink);
  const fs::path fileLink = dir_ / "file-link";
  WriteFileText(dir_ / "target.txt", "target");
  fs::create_symlink(dir_ / "target.txt", fileLink);
  const fs::path socketPath = dir_ / "socket";
  const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socketPath.c_str(), sizeof(address.sun_path) - 1);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);

  for (const fs::path& target : {fifo, deviceLink, fileLink, socketPath, fs::path("/dev/null"), fs::path("/dev/stdout"),
                                 fs::path("/proc/self/fd/2")}) {
    WORD code = 0;
    EXPECT_EQ(Open(target, refusal.style, code), HFILE_ERROR) << target;
    EXPECT_EQ(code, ERROR_ACCESS_DENIED) << target;
    EXPECT_TRUE(Exists(target)) << target;
  }
  close(listener);
  EXPECT_EQ(ReadAll(dir_ / "target.txt"), "target");
  struct stat info {};
  ASSERT_EQ(stat("/dev/null", &info), 0);
  EXPECT_TRUE(S_ISCHR(info.st_mode));
}

INSTANTIATE_TEST_SUITE_P(DeleteAndCreate, RefusedTargets,
                         ::testing::Values(RefusalCase{"Delete", OF_DELETE}, RefusalCase{"Create", kCreateForWriting}),
                         [](const auto& param) { return std::string(param.param.name); });

TEST_F(Files, FileHeldExclusivelyIsNeitherDeletedNorCut) {
  const fs::path path = dir_ / "held.txt";
  WORD code = 0;
  const HFILE holder = Open(path, kCreateForWriting, code);
  ASSERT_NE(holder, HFILE_ERROR);
  ASSERT_EQ(_lwrite(holder, "first line\n", 11), 11u);

  EXPECT_EQ(Open(path, OF_DELETE, code), HFILE_ERROR);
  EXPECT_EQ(code, ERROR_SHARING_VIOLATION);
  EXPECT_EQ(Open(path, kCreateForWriting, code), HFILE_ERROR);
  EXPECT_EQ(code, ERROR_SHARING_VIOLATION);
  EXPECT_EQ(Open(path, OF_READ, code), HFILE_ERROR) << "exclusive means no other opener";
  EXPECT_EQ(code, ERROR_SHARING_VIOLATION);

  // The holder's file is whole and goes on where it was.
  ASSERT_EQ(_lwrite(holder, "second\n", 7), 7u);
  EXPECT_EQ(_lclose(holder), 0);
  EXPECT_EQ(ReadAll(path), "first line\nsecond\n");

  // Once closed, the file can be replaced again.
  const HFILE next = Open(path, kCreateForWriting, code);
  ASSERT_NE(next, HFILE_ERROR);
  EXPECT_EQ(fs::file_size(path), 0u);
  _lclose(next);
}

TEST_F(Files, SharedReadersBlockAnExclusiveCreate) {
  const fs::path path = dir_ / "shared.txt";
  WriteFileText(path, "shared");
  WORD code = 0;
  const HFILE reader = Open(path, OF_READ, code);
  ASSERT_NE(reader, HFILE_ERROR);
  const HFILE secondReader = Open(path, OF_READ, code);
  EXPECT_NE(secondReader, HFILE_ERROR) << "shared opens go together";
  EXPECT_EQ(Open(path, kCreateForWriting, code), HFILE_ERROR);
  EXPECT_EQ(code, ERROR_SHARING_VIOLATION);
  EXPECT_EQ(ReadAll(path), "shared");
  _lclose(reader);
  _lclose(secondReader);
  EXPECT_NE(Open(path, OF_EXIST, code), HFILE_ERROR);
}

// Windows would not let anyone remove a file held open exclusively; here the
// loss shows when the writer closes it.
TEST_F(Files, ClosingAFileRemovedWhileWrittenReportsTheLoss) {
  const fs::path folder = dir_ / "out";
  fs::create_directory(folder);
  WORD code = 0;
  const HFILE writer = Open(folder / "photo.txt", kCreateForWriting, code);
  ASSERT_NE(writer, HFILE_ERROR);
  ASSERT_EQ(_lwrite(writer, "row\n", 4), 4u);
  fs::remove_all(folder);
  EXPECT_EQ(_lwrite(writer, "row\n", 4), 4u);
  EXPECT_EQ(_lclose(writer), HFILE_ERROR);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(fcntl(writer, F_GETFD), -1) << "closed all the same";

  const fs::path readPath = dir_ / "read.txt";
  WriteFileText(readPath, "r");
  const HFILE reader = Open(readPath, OF_READ, code);
  ASSERT_NE(reader, HFILE_ERROR);
  fs::remove(readPath);
  EXPECT_EQ(_lclose(reader), 0) << "a reader loses nothing";
}

TEST_F(Files, HandleIsNeverZero) {
  const int savedInput = dup(0);
  ASSERT_GE(savedInput, 0);
  close(0);
  WORD code = 0;
  const HFILE file = Open(dir_ / "zero.txt", kCreateForWriting, code);
  dup2(savedInput, 0);
  close(savedInput);
  ASSERT_NE(file, HFILE_ERROR);
  EXPECT_NE(file, 0);
  EXPECT_EQ(_lwrite(file, "z", 1), 1u);
  EXPECT_EQ(_lclose(file), 0);
  EXPECT_EQ(ReadAll(dir_ / "zero.txt"), "z");
}

TEST_F(Files, FailOpenHookDeniesAccess) {
  Win32StandInFaultHooks().failOpenAt = 1;
  WORD code = 0;
  EXPECT_EQ(Open(dir_ / "x.txt", kCreateForWriting, code), HFILE_ERROR);
  EXPECT_EQ(code, ERROR_ACCESS_DENIED);
  EXPECT_FALSE(Exists(dir_ / "x.txt"));
}

class Writes : public Files {
 protected:
  HFILE Create(const char* name) {
    WORD code = 0;
    path_ = dir_ / name;
    const HFILE file = Open(path_, kCreateForWriting, code);
    EXPECT_NE(file, HFILE_ERROR);
    return file;
  }
  fs::path path_;
};

TEST_F(Writes, ShortWritesToASlowPipeAreRetriedUntilAllIsWritten) {
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  ASSERT_EQ(fcntl(ends[1], F_SETFL, O_NONBLOCK), 0);  // each write takes what fits
  const std::string payload(1 << 20, 'q');
  std::string received;
  std::thread reader([&] {
    char chunk[4096];
    ssize_t got = 0;
    while ((got = read(ends[0], chunk, sizeof(chunk))) > 0) received.append(chunk, size_t(got));
  });
  EXPECT_EQ(_lwrite(ends[1], payload.data(), UINT(payload.size())), payload.size());
  close(ends[1]);
  reader.join();
  close(ends[0]);
  EXPECT_EQ(received, payload);
}

TEST_F(Writes, WriteThatStopsHalfwayReportsAnError) {
  const HFILE file = Create("limited.txt");
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit limited = saved;
  limited.rlim_cur = 100;
  auto previous = std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
  const std::string payload(300, 'w');
  const UINT written = _lwrite(file, payload.data(), UINT(payload.size()));
  setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, previous);
  EXPECT_EQ(written, UINT(HFILE_ERROR)) << "part of the count is no success";
  EXPECT_EQ(GetLastError(), DWORD(ERROR_DISK_FULL));
  _lclose(file);
}

TEST_F(Writes, FaultHooksFailOrShortenWritesAndCloses) {
  const HFILE file = Create("faults.txt");
  Win32StandInFaultHooks().failWriteAt = 2;
  EXPECT_EQ(_lwrite(file, "one\n", 4), 4u);
  EXPECT_EQ(_lwrite(file, "two\n", 4), UINT(HFILE_ERROR));
  Win32StandInFaultHooks().shortWriteAt = 1;
  EXPECT_EQ(_lwrite(file, "3333", 4), 2u);
  EXPECT_EQ(_lwrite(file, "4\n", 2), 2u);
  Win32StandInFaultHooks().failCloseAt = 1;
  EXPECT_EQ(_lclose(file), HFILE_ERROR);
  EXPECT_EQ(fcntl(file, F_GETFD), -1) << "the file is closed all the same";
  EXPECT_EQ(ReadAll(path_), "one\n334\n");
}

TEST_F(Writes, InvalidHandlesAndEmptyWrites) {
  EXPECT_EQ(_lwrite(HFILE_ERROR, "x", 1), UINT(HFILE_ERROR));
  EXPECT_EQ(_lwrite(0, "x", 1), UINT(HFILE_ERROR));
  EXPECT_EQ(_lclose(0), HFILE_ERROR);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));

  // As on Windows, writing no bytes sets the end of the file where it stands.
  const HFILE file = Create("cut.txt");
  ASSERT_EQ(_lwrite(file, "abcdef", 6), 6u);
  ASSERT_EQ(lseek(file, 3, SEEK_SET), 3);
  EXPECT_EQ(_lwrite(file, nullptr, 0), 0u);
  EXPECT_EQ(_lclose(file), 0);
  EXPECT_EQ(ReadAll(path_), "abc");
  EXPECT_EQ(_lclose(file), HFILE_ERROR) << "closing twice";
}

}  // namespace
