// OpenFile, _lwrite and _lclose: Windows error codes, share modes, the
// refusal of anything that is not a regular file, and complete writes.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>

#include "win32/Win32StandIn.h"

namespace {

namespace fs = std::filesystem;

// Creates the file or cuts an existing one, for writing, and shares it with no other opener.
constexpr UINT kCreateForWriting = OF_CREATE | OF_SHARE_EXCLUSIVE | OF_WRITE;

// A file that cannot be opened reads as empty, so tests that care whether it is there ask Exists
// as well.
std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The temporary stream is closed at the end of the statement, so the text is in the file when this
// returns.
void WriteFileText(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// With lstat a symbolic link counts as itself, whatever it points to.
bool Exists(const fs::path& path) {
  struct stat info {};
  return lstat(path.c_str(), &info) == 0;
}

// Gives each test an empty folder of its own and fault hooks that are all off.
class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    // The hooks outlive a single test, so they are cleared on both sides: a test that stops early
    // cannot make the next one fail.
    Win32StandInFaultHooks() = {};
    // mkdtemp writes the final name over the six X characters, so it needs the string's own
    // writable buffer.
    std::string pattern = (fs::temp_directory_path() / "gm-files-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    Win32StandInFaultHooks() = {};
    std::error_code ignored;
    // A folder without write permission for its owner could not be emptied. Errors are ignored
    // here, because a throw would fail a test that had already passed.
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(dir_, ignored);
  }

  // Runs OpenFile and returns its result; `code` gets nErrCode.
  HFILE Open(const fs::path& path, UINT style, WORD& code) {
    OFSTRUCT reopen{};
    const HFILE result = OpenFile(path.c_str(), &reopen, style);
    code = reopen.nErrCode;
    // The last error is compared for failures only; after a success the tests rely on nErrCode
    // alone.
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
  // There is nothing to delete yet: a missing file in an existing folder has its own code, apart
  // from that of a missing folder.
  EXPECT_EQ(Open(path, OF_DELETE, code), HFILE_ERROR);
  EXPECT_EQ(code, ERROR_FILE_NOT_FOUND);

  const HFILE file = Open(path, kCreateForWriting, code);
  ASSERT_NE(file, HFILE_ERROR);
  EXPECT_NE(file, 0);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(_lwrite(file, "ab\n", 3), 3u);
  EXPECT_EQ(_lclose(file), 0);
  EXPECT_EQ(ReadAll(path), "ab\n");

  // For a delete the result serves only to tell success from HFILE_ERROR; nothing is left to
  // close.
  EXPECT_NE(Open(path, OF_DELETE, code), HFILE_ERROR);
  EXPECT_FALSE(Exists(path));
}

TEST_F(Files, CreateCutsAnExistingFileAndUsesTheUmask) {
  const fs::path old = dir_ / "old.txt";
  WriteFileText(old, "0123456789");
  WORD code = 0;
  const HFILE file = Open(old, kCreateForWriting, code);
  ASSERT_NE(file, HFILE_ERROR);
  // The old ten bytes are gone at the open, before anything is written.
  EXPECT_EQ(fs::file_size(old), 0u);
  _lclose(file);

  // A create asks for 0666, and the mask 027 leaves 0666 & ~027 = 0640. The mask belongs to the
  // whole process, so it is put back before the first check that could end the test.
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
  // This name alone is longer than the 127 characters the record has room for.
  const std::string longName(200, 'n');
  const fs::path path = dir_ / longName;
  WriteFileText(path, "kept");
  for (UINT style : {UINT(OF_DELETE), UINT(kCreateForWriting)}) {
    OFSTRUCT reopen{};
    // The record starts full of 0x7F, so the size, the code and the terminating zero checked below
    // can only come from the call itself.
    std::memset(&reopen, 0x7F, sizeof(reopen));
    EXPECT_EQ(OpenFile(path.c_str(), &reopen, style), HFILE_ERROR) << style;
    EXPECT_EQ(reopen.cBytes, sizeof(OFSTRUCT));
    EXPECT_EQ(reopen.nErrCode, ERROR_INVALID_DATA);
    EXPECT_EQ(std::string(reopen.szPathName), path.string().substr(0, 127));
  }
  // Neither the delete nor the create got as far as the file.
  EXPECT_EQ(ReadAll(path), "kept");

  const std::string fits = (dir_ / "f").string();
  // Padded to exactly 127 characters, the longest path that still fits beside its terminator. The
  // scratch folder's path has to be shorter than that, or the subtraction would wrap.
  const fs::path longest = fits + std::string(127 - fits.size(), 'f');
  WORD code = 0;
  const HFILE file = Open(longest, kCreateForWriting, code);
  ASSERT_NE(file, HFILE_ERROR) << code;
  _lclose(file);
  EXPECT_NE(Open(longest, OF_DELETE, code), HFILE_ERROR);

  OFSTRUCT reopen{};
  // Without a record, or without a name, the call has to fail and not follow the null pointer.
  EXPECT_EQ(OpenFile(path.c_str(), nullptr, OF_DELETE), HFILE_ERROR);
  EXPECT_EQ(OpenFile(nullptr, &reopen, OF_DELETE), HFILE_ERROR);
}

// CreateFileA as OpenFile's create for writing, and DeleteFileA, for any
// path length: the handle works as an HFILE and shares with no one.
TEST_F(Files, CreateFileAndDeleteFileForLongPaths) {
  const fs::path path = dir_ / std::string(200, 'n');
  WriteFileText(path, "0123456789");
  // Share mode 0 corresponds to OF_SHARE_EXCLUSIVE.
  const HANDLE handle =
      CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(handle, INVALID_HANDLE_VALUE);
  // The handle carries the descriptor's number as a pointer value, so the way back goes through
  // intptr_t.
  const HFILE file = static_cast<HFILE>(reinterpret_cast<intptr_t>(handle));
  EXPECT_EQ(fs::file_size(path), 0u);
  // The delete is refused although the same process holds the file: the rule goes by open handle,
  // not by process.
  EXPECT_FALSE(DeleteFileA(path.c_str()));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_SHARING_VIOLATION));
  EXPECT_EQ(_lwrite(file, "ab\n", 3), 3u);
  EXPECT_EQ(_lclose(file), 0);
  EXPECT_EQ(ReadAll(path), "ab\n");

  EXPECT_TRUE(DeleteFileA(path.c_str()));
  EXPECT_FALSE(Exists(path));
  EXPECT_FALSE(DeleteFileA(path.c_str()));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
  // A missing file and a missing folder on the way to it must be told apart: first
  // ERROR_FILE_NOT_FOUND, here ERROR_PATH_NOT_FOUND.
  const fs::path inMissingFolder = dir_ / "missing" / "photo.txt";
  EXPECT_FALSE(DeleteFileA(inMissingFolder.c_str()));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_PATH_NOT_FOUND));
  EXPECT_EQ(
      CreateFileA(inMissingFolder.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr),
      INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_PATH_NOT_FOUND));
}

// The name becomes the last part of the test's name, so it may hold only letters, digits and
// underscores.
struct RefusalCase {
  const char* name;
  UINT style;
};

// Runs each of its tests once for every RefusalCase, in a new scratch folder each time.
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
  // Taking the write permission from the file is what makes it read-only here. The folder stays
  // writable, so by POSIX rules alone an unlink would be allowed.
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
  // Nobody reads this fifo, so a plain blocking open for writing would wait for ever; the kind of
  // file has to be found out without one.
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
  // It is bind that creates the socket's entry in the folder. The descriptor stays open until the
  // loop is done.
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);

  // /dev/stdout and /proc/self/fd/2 are symbolic links on Linux, so the refusal is expected
  // wherever the output of the test run is sent, even into a regular file.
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
  // Looks at the device itself: with enough rights a delete or create could have replaced it by a
  // regular file.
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

  // The holder keeps its handle through all three attempts, so each has to end in a sharing
  // violation whatever it wanted to do.
  EXPECT_EQ(Open(path, OF_DELETE, code), HFILE_ERROR);
  EXPECT_EQ(code, ERROR_SHARING_VIOLATION);
  // The conflict has to be found before the file is cut. A create that cut first and then failed
  // would lose "first line", which the read at the end expects.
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
  // Without OF_SHARE_EXCLUSIVE a reader lets other readers in.
  const HFILE reader = Open(path, OF_READ, code);
  ASSERT_NE(reader, HFILE_ERROR);
  const HFILE secondReader = Open(path, OF_READ, code);
  EXPECT_NE(secondReader, HFILE_ERROR) << "shared opens go together";
  // Two readers hold the file now. The text must still be there afterwards, so this create may not
  // cut it either.
  EXPECT_EQ(Open(path, kCreateForWriting, code), HFILE_ERROR);
  EXPECT_EQ(code, ERROR_SHARING_VIOLATION);
  EXPECT_EQ(ReadAll(path), "shared");
  // Both readers have to go before the last open, which then finds the file free.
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
  // On Linux this takes away the name only; the open descriptor still reaches the data, so the
  // next write succeeds.
  fs::remove_all(folder);
  EXPECT_EQ(_lwrite(writer, "row\n", 4), 4u);
  // The close is the last chance to tell the writer that its rows are in no file that anyone can
  // open.
  EXPECT_EQ(_lclose(writer), HFILE_ERROR);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
  // fcntl fails on a descriptor that is not open, which shows that the failing close released it.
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
  // A new descriptor gets the lowest free number, so with 0 closed the next open would naturally
  // return 0.
  close(0);
  WORD code = 0;
  const HFILE file = Open(dir_ / "zero.txt", kCreateForWriting, code);
  // Standard input is put back before the first check that could end the test, or later tests
  // would run without it.
  dup2(savedInput, 0);
  close(savedInput);
  ASSERT_NE(file, HFILE_ERROR);
  EXPECT_NE(file, 0);
  EXPECT_EQ(_lwrite(file, "z", 1), 1u);
  EXPECT_EQ(_lclose(file), 0);
  EXPECT_EQ(ReadAll(dir_ / "zero.txt"), "z");
}

TEST_F(Files, FailOpenHookDeniesAccess) {
  // The count starts at the next call, so 1 makes that very call fail.
  Win32StandInFaultHooks().failOpenAt = 1;
  WORD code = 0;
  EXPECT_EQ(Open(dir_ / "x.txt", kCreateForWriting, code), HFILE_ERROR);
  EXPECT_EQ(code, ERROR_ACCESS_DENIED);
  // The fault strikes before the file is created, so no empty file stays behind.
  EXPECT_FALSE(Exists(dir_ / "x.txt"));
}

// Adds a file opened for writing, whose path is kept so that tests can read back what arrived.
class Writes : public Files {
 protected:
  // ASSERT_NE returns without a value and cannot stand in a function with a result, so a failed
  // open is reported here and HFILE_ERROR goes on to the caller.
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
  // One MiB is far more than a pipe holds by default on Linux (64 KiB), so a single write cannot
  // take it all.
  const std::string payload(1 << 20, 'q');
  std::string received;
  // The reader has to run beside the write, or the pipe would fill up and never drain.
  std::thread reader([&] {
    char chunk[4096];
    ssize_t got = 0;
    while ((got = read(ends[0], chunk, sizeof(chunk))) > 0) received.append(chunk, size_t(got));
  });
  EXPECT_EQ(_lwrite(ends[1], payload.data(), UINT(payload.size())), payload.size());
  // With the write end closed, read returns 0 and the thread's loop ends. In the other order join
  // would wait for ever.
  close(ends[1]);
  reader.join();
  close(ends[0]);
  // Comparing is free of a race because the thread that fills `received` has been joined.
  EXPECT_EQ(received, payload);
}

TEST_F(Writes, WriteThatStopsHalfwayReportsAnError) {
  const HFILE file = Create("limited.txt");
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit limited = saved;
  // Of the 300 bytes the file can take 100; the attempt to write the rest fails.
  limited.rlim_cur = 100;
  // Passing the limit raises SIGXFSZ, which ends a process by default. Ignored, it leaves write to
  // fail with an error, so this has to come before the limit is set.
  auto previous = std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
  const std::string payload(300, 'w');
  const UINT written = _lwrite(file, payload.data(), UINT(payload.size()));
  // The limit holds for every file the process writes, a log of the test output included, so it is
  // lifted before anything can be reported.
  setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, previous);
  EXPECT_EQ(written, UINT(HFILE_ERROR)) << "part of the count is no success";
  EXPECT_EQ(GetLastError(), DWORD(ERROR_DISK_FULL));
  _lclose(file);
}

TEST_F(Writes, FaultHooksFailOrShortenWritesAndCloses) {
  const HFILE file = Create("faults.txt");
  // Counted from here, the first write passes and the second one fails without leaving a byte in
  // the file.
  Win32StandInFaultHooks().failWriteAt = 2;
  EXPECT_EQ(_lwrite(file, "one\n", 4), 4u);
  EXPECT_EQ(_lwrite(file, "two\n", 4), UINT(HFILE_ERROR));
  // A shortened write puts down half of its four bytes and returns 2. With "4\n" after it the file
  // ends in "334\n", as the last check expects.
  Win32StandInFaultHooks().shortWriteAt = 1;
  EXPECT_EQ(_lwrite(file, "3333", 4), 2u);
  EXPECT_EQ(_lwrite(file, "4\n", 2), 2u);
  // The injected failure changes the result of the close, but the descriptor is gone and the
  // earlier writes are kept.
  Win32StandInFaultHooks().failCloseAt = 1;
  EXPECT_EQ(_lclose(file), HFILE_ERROR);
  EXPECT_EQ(fcntl(file, F_GETFD), -1) << "the file is closed all the same";
  EXPECT_EQ(ReadAll(path_), "one\n334\n");
}

TEST_F(Writes, InvalidHandlesAndEmptyWrites) {
  EXPECT_EQ(_lwrite(HFILE_ERROR, "x", 1), UINT(HFILE_ERROR));
  // 0 is no handle here, although it is a valid descriptor number in POSIX.
  EXPECT_EQ(_lwrite(0, "x", 1), UINT(HFILE_ERROR));
  EXPECT_EQ(_lclose(0), HFILE_ERROR);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));

  // As on Windows, writing no bytes sets the end of the file where it stands.
  const HFILE file = Create("cut.txt");
  ASSERT_EQ(_lwrite(file, "abcdef", 6), 6u);
  // Moves the position from 6 back to 3 without touching the bytes. The empty write then ends the
  // file there, and "abcdef" becomes "abc".
  ASSERT_EQ(lseek(file, 3, SEEK_SET), 3);
  EXPECT_EQ(_lwrite(file, nullptr, 0), 0u);
  EXPECT_EQ(_lclose(file), 0);
  EXPECT_EQ(ReadAll(path_), "abc");
  // The number has not been given out again since the first close, so it must be refused and
  // cannot hit another file.
  EXPECT_EQ(_lclose(file), HFILE_ERROR) << "closing twice";
}

// ---- CreateFileA, GetFileType, CloseHandle, MoveFileExA and DeleteFileA -----

// Windows values the module never passes (its header declares only what it uses).
constexpr DWORD kGenericRead = 0x80000000u, kFileShareRead = 1, kOpenAlways = 4, kMoveFileCopyAllowed = 2;

// What the module never asks for is refused as Windows refuses it, and no
// file is touched.
TEST_F(Files, ArgumentsOutsideWhatTheModuleAsksAreRefused) {
  const fs::path path = dir_ / "a.txt";
  WriteFileText(path, "old");
  // The last part of the path is _MAX_PATH characters long by itself, so the whole is over the
  // limit wherever the scratch folder lies.
  const std::string tooLong = (dir_ / std::string(_MAX_PATH, 'x')).string();
  // Turns a handle into a yes or no, so that creates can stand in one table with calls that return
  // a BOOL.
  auto create = [&](const char* name, DWORD access, DWORD share, DWORD creation) -> BOOL {
    const HANDLE handle = CreateFileA(name, access, share, nullptr, creation, FILE_ATTRIBUTE_NORMAL, nullptr);
    return handle != INVALID_HANDLE_VALUE;
  };
  // The calls are wrapped in functions so that none of them runs while the table is built; the
  // loop can then prepare the last error before each one.
  const std::pair<std::function<BOOL()>, DWORD> refusals[] = {
      {[&] { return create(nullptr, GENERIC_WRITE, 0, CREATE_ALWAYS); }, ERROR_INVALID_PARAMETER},
      {[&] { return create(path.c_str(), kGenericRead, 0, CREATE_ALWAYS); }, ERROR_INVALID_PARAMETER},
      {[&] { return create(path.c_str(), GENERIC_WRITE, kFileShareRead, CREATE_ALWAYS); }, ERROR_INVALID_PARAMETER},
      {[&] { return create(path.c_str(), GENERIC_WRITE, 0, kOpenAlways); }, ERROR_INVALID_PARAMETER},
      {[&] { return create(tooLong.c_str(), GENERIC_WRITE, 0, CREATE_ALWAYS); }, ERROR_FILENAME_EXCED_RANGE},
      {[&] { return DeleteFileA(nullptr); }, ERROR_INVALID_PARAMETER},
      {[&] { return MoveFileExA(nullptr, path.c_str(), 0); }, ERROR_INVALID_PARAMETER},
      {[&] { return MoveFileExA(path.c_str(), (dir_ / "b.txt").c_str(), kMoveFileCopyAllowed); },
       ERROR_INVALID_PARAMETER},
      {[&] { return MoveFileExA(path.c_str(), "", 0); }, ERROR_PATH_NOT_FOUND},
      {[&] { return MoveFileExA(path.c_str(), tooLong.c_str(), 0); }, ERROR_FILENAME_EXCED_RANGE},
      {[&] { return CloseHandle(nullptr); }, ERROR_INVALID_HANDLE},
      {[&] { return CloseHandle(INVALID_HANDLE_VALUE); }, ERROR_INVALID_HANDLE},
  };
  // GetFileType of a valid handle sets the last error to 0 before each call.
  const int device = open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(device, 0);
  for (size_t i = 0; i < std::size(refusals); ++i) {
    // Several neighbouring rows expect the same code. Without this reset, a refusal that forgot to
    // set its code could pass on the one left by the row before.
    GetFileType(reinterpret_cast<HANDLE>(static_cast<intptr_t>(device)));
    ASSERT_EQ(GetLastError(), DWORD(ERROR_SUCCESS));
    EXPECT_FALSE(refusals[i].first()) << "call " << i;
    EXPECT_EQ(GetLastError(), refusals[i].second) << "call " << i;
  }
  close(device);
  // The refused creates named this existing file, so its old text shows that none of them cut it.
  EXPECT_EQ(ReadAll(path), "old");
  EXPECT_FALSE(Exists(dir_ / "b.txt"));
}

TEST_F(Files, GetFileTypeTellsFilesDevicesAndPipes) {
  WORD code = 0;
  const HFILE file = Open(dir_ / "a.txt", kCreateForWriting, code);
  ASSERT_NE(file, HFILE_ERROR);
  const int device = open("/dev/null", O_WRONLY | O_CLOEXEC);
  // Opened directly with POSIX flags, because OpenFile refuses a folder.
  const int folder = open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  auto handle = [](int fd) { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(fd)); };
  EXPECT_EQ(GetFileType(handle(file)), FILE_TYPE_DISK);
  EXPECT_EQ(GetFileType(handle(device)), FILE_TYPE_CHAR);
  EXPECT_EQ(GetFileType(handle(ends[1])), FILE_TYPE_PIPE);
  // FILE_TYPE_UNKNOWN has two meanings, told apart by the last error: 0 for a valid handle of
  // another kind, as here, and ERROR_INVALID_HANDLE for the closed one below.
  EXPECT_EQ(GetFileType(handle(folder)), FILE_TYPE_UNKNOWN);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_SUCCESS));
  // From here to the end nothing may open a descriptor, or the number of ends[0] could be valid
  // again.
  for (const int fd : {file, device, folder, ends[0], ends[1]}) EXPECT_TRUE(CloseHandle(handle(fd)));
  EXPECT_EQ(GetFileType(handle(ends[0])), FILE_TYPE_UNKNOWN) << "a closed handle";
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
  EXPECT_FALSE(CloseHandle(handle(ends[0]))) << "closing twice";
}

// MoveFileExA puts a file in place of another only with
// MOVEFILE_REPLACE_EXISTING, never over a read-only file, a folder or a file
// another handle holds, and never a file another handle holds.
TEST_F(Files, MoveFileExAReplacesOnlyWhatItMay) {
  const fs::path from = dir_ / "new.txt", to = dir_ / "old.txt";
  WriteFileText(from, "new");
  WriteFileText(to, "old");
  // With no flags an existing target is enough to stop the move.
  EXPECT_FALSE(MoveFileExA(from.c_str(), to.c_str(), 0));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_ALREADY_EXISTS));

  // POSIX rename looks at the folder's permissions and not at those of the file it replaces, so
  // this refusal needs a check of its own.
  fs::permissions(to, fs::perms::owner_read);
  EXPECT_FALSE(MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
  // Made writable again, so that the refusals further down have their own causes and the last move
  // can succeed.
  fs::permissions(to, fs::perms::owner_read | fs::perms::owner_write);

  fs::create_directory(dir_ / "folder.txt");
  EXPECT_FALSE(MoveFileExA(from.c_str(), (dir_ / "folder.txt").c_str(), MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));

  EXPECT_FALSE(MoveFileExA(from.c_str(), (dir_ / "missing/old.txt").c_str(), MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_PATH_NOT_FOUND));
  EXPECT_FALSE(MoveFileExA(from.c_str(), (to / "inside.txt").c_str(), MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_PATH_NOT_FOUND)) << "a file where a folder should be";

  WORD code = 0;
  // Reading alone would not do harm; it is the exclusive share mode that has to stop the move.
  const HFILE held = Open(from, OF_READ | OF_SHARE_EXCLUSIVE, code);
  ASSERT_NE(held, HFILE_ERROR);
  EXPECT_FALSE(MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_SHARING_VIOLATION)) << "the file to move is held";
  _lclose(held);

  EXPECT_EQ(ReadAll(to), "old");
  // The same call as the one refused twice above. It succeeds once the target is writable and the
  // source is closed, so those were the causes.
  EXPECT_TRUE(MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(ReadAll(to), "new");
  EXPECT_FALSE(Exists(from));
}

// Each of the file calls counts for the open fault hook, as the fault matrix
// of the exports relies on.
TEST_F(Files, FailOpenHookCountsDeleteAndMoveToo) {
  const fs::path path = dir_ / "a.txt";
  WriteFileText(path, "old");
  Win32StandInFaultHooks().failOpenAt = 1;
  EXPECT_FALSE(DeleteFileA(path.c_str()));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
  // The delete used up the first count, so the hook is set again for the move.
  Win32StandInFaultHooks().failOpenAt = 1;
  EXPECT_FALSE(MoveFileExA(path.c_str(), (dir_ / "b.txt").c_str(), 0));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
  EXPECT_EQ(ReadAll(path), "old");
}

// Too many open files: ERROR_TOO_MANY_OPEN_FILES (4), not a general failure.
// Nothing but the call runs without a free descriptor (the sanitizers' own
// checks need one).
TEST_F(Files, TooManyOpenFilesHasItsOwnCode) {
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  // All numbers below the probe are in use. If it is 5, a limit of 5 allows 0 to 4 only, and the
  // next open has no number to take.
  const int probe = open("/dev/null", O_RDONLY | O_CLOEXEC);  // the lowest free descriptor
  ASSERT_GE(probe, 0);
  close(probe);
  rlimit limited = saved;
  limited.rlim_cur = rlim_t(probe);  // no descriptor left
  // The path and the record are prepared before the limit is lowered, to leave just the one call
  // under it.
  const std::string path = (dir_ / "a.txt").string();
  OFSTRUCT reopen{};
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limited), 0);
  const HFILE file = OpenFile(path.c_str(), &reopen, kCreateForWriting);
  // Lifted before the checks, since reporting a failure may itself need a descriptor.
  setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_EQ(file, HFILE_ERROR);
  EXPECT_EQ(reopen.nErrCode, 4);
}

// A pipe that no one reads any more: the write fails (SIGPIPE ignored, as
// the command does), it does not wait.
TEST_F(Writes, WriteToAPipeWithoutReaderFails) {
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  close(ends[0]);
  // With the default action the signal would end the test process before _lwrite could return.
  auto previous = std::signal(SIGPIPE, SIG_IGN);
  EXPECT_EQ(_lwrite(ends[1], "x", 1), UINT(HFILE_ERROR));
  // A broken pipe has its own code, apart from the full disk of the limited file above.
  EXPECT_EQ(GetLastError(), DWORD(ERROR_WRITE_FAULT));
  std::signal(SIGPIPE, previous);
  close(ends[1]);
}

// A file system without room for one more file: ERROR_DISK_FULL. In a child
// with a mount namespace of its own, on a tmpfs that holds the folder and
// one file; skipped where mounts cannot be made.
TEST_F(Files, CreatingOnAFullDiskIsDiskFull) {
  const fs::path folder = dir_ / "disk";
  fs::create_directory(folder);
  // Text still waiting in the stdio buffers would be copied by fork and printed a second time when
  // the child exits.
  std::fflush(nullptr);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Read before unshare: in a new user namespace without a mapping these calls no longer return
    // the outer ids.
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    // A mount namespace alone needs privileges. Otherwise the child asks for a user namespace as
    // well, inside which it may mount; status 77 tells the parent that neither was allowed.
    if (unshare(CLONE_NEWNS) != 0) {
      if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) _exit(77);
      // Linux lets a process without privileges write gid_map only after setgroups has been
      // denied, so this line comes first. The maps then make the outer user and group 0 inside.
      WriteFileText("/proc/self/setgroups", "deny");
      WriteFileText("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
      WriteFileText("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
    }
    // Mounts are made private first, so that the tmpfs does not spread to the parent's namespace.
    // It vanishes with the child, and the scratch folder can be removed as usual.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=64k,nr_inodes=2") != 0)
      _exit(77);
    // Of the two inodes the tmpfs has, its root folder takes one and this file the other. Space
    // for bytes is left, so the next create fails for want of an inode.
    WriteFileText(folder / "first.txt", "1");  // the last inode
    const HANDLE handle = CreateFileA((folder / "second.txt").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    // A failed expectation in the child would not reach the parent's test result, so the outcome
    // travels as the exit status.
    const bool diskFull = handle == INVALID_HANDLE_VALUE && GetLastError() == ERROR_DISK_FULL;
    std::exit(diskFull ? 0 : 1);  // not _exit: a coverage build writes its counters at exit
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // The exit status means something only if the child was not ended by a signal.
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no tmpfs can be mounted here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the create did not fail with ERROR_DISK_FULL";
}

TEST_F(Writes, EmptyWritesToClosedOrReadOnlyHandlesFail) {
  const HFILE file = Create("a.txt");
  ASSERT_EQ(_lclose(file), 0);
  // With no bytes to write it would be easy to return 0 at once, but an empty write moves the end
  // of the file and so must check the handle first.
  EXPECT_EQ(_lwrite(file, "", 0), UINT(HFILE_ERROR)) << "a closed handle";
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
  EXPECT_EQ(_lwrite(file, "x", 1), UINT(HFILE_ERROR)) << "a closed handle";
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
  EXPECT_EQ(_lwrite(file, nullptr, 1), UINT(HFILE_ERROR)) << "bytes from nowhere";
  // No end of file can be set through a handle open for reading.
  WORD code = 0;
  const HFILE reader = Open(path_, OF_READ, code);
  ASSERT_NE(reader, HFILE_ERROR);
  // The open is good, yet the handle cannot change the file's length. The exact code is left open;
  // it just may not be success.
  EXPECT_EQ(_lwrite(reader, "", 0), UINT(HFILE_ERROR));
  EXPECT_NE(GetLastError(), DWORD(ERROR_SUCCESS));
  _lclose(reader);
}

}  // namespace
