// Whole-file reading and atomic writing: contents, the size floor and its message, the order of
// flushes and rename, that no failure leaves a temporary file or touches the target, and
// writers onto one target, in threads and in processes, taking turns.
#include "format/write/file_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// The library's fsync, rename, fread, open, flock, sync_file_range and close calls land here (see
// tests/cpp/CMakeLists.txt), so that a test can see their order, make a flush, a read, a lock or
// the opening of a directory fail with an error of its choosing, hold a write in the middle, and
// see a descriptor closed twice (on threads, the second close would close another's file).
enum class FsyncTarget { kNone, kFile, kDirectory };
FsyncTarget g_fail_fsync = FsyncTarget::kNone;
int g_fail_open_directory = 0;  // non-zero: opening a directory fails with this errno
int g_short_read_errno = -1;    // >= 0: the next read comes back one byte short with this errno
int g_fail_flock = 0;           // non-zero: every lock fails with this errno
std::atomic<int> g_closes_of_closed{0};  // close calls on a descriptor that was not open
std::mutex g_calls_mutex;                // writers on several threads record their calls
std::vector<std::string> g_calls;

// Called after each slice of an image is handed to the system, on the writing thread: a test
// holds a writer there, in the middle of its write, while others run.
thread_local std::function<void()> t_in_write;
// Called just before the rename, on the writing thread: a test acts there as another program
// would in the moment between the writer's last look at the temporary name and its rename.
thread_local std::function<void()> t_before_rename;
std::atomic<int> g_directory_locks{0};  // flock calls on a directory

// A writing thread that sets these has every successful rename onto the target read back at
// once (renames are made one at a time here, so nothing replaces the target in between):
// whether the rename put this thread's own complete image in place, and the order of writers.
thread_local const std::vector<uint8_t>* t_image = nullptr;
thread_local int t_writer = -1;
thread_local bool t_renamed_own = false;
std::mutex g_rename_mutex;
std::vector<int> g_rename_order;

void record(std::string call) {
  std::lock_guard<std::mutex> hold(g_calls_mutex);
  g_calls.push_back(std::move(call));
}

// Whether the file open at `fd` holds exactly `image`.
bool holds(int fd, const std::vector<uint8_t>& image) {
  std::vector<uint8_t> seen(image.size() + 1);
  size_t got = 0;
  for (ssize_t n;
       (n = pread(fd, seen.data() + got, seen.size() - got, static_cast<off_t>(got))) > 0;) {
    got += static_cast<size_t>(n);
    if (got == seen.size()) break;
  }
  return got == image.size() && std::memcmp(seen.data(), image.data(), got) == 0;
}

std::string fd_path(int fd) {
  char link[64], target[4096];
  std::snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, target, sizeof(target) - 1);
  return n < 0 ? std::string("?") : std::string(target, static_cast<size_t>(n));
}

}  // namespace

extern "C" int __real_fsync(int fd);
extern "C" int __real_open(const char* path, int flags, ...);

extern "C" int __wrap_open(const char* path, int flags, ...) {
  if ((flags & O_DIRECTORY) != 0 && g_fail_open_directory != 0) {
    errno = g_fail_open_directory;
    return -1;
  }
  mode_t mode = 0;
  if ((flags & (O_CREAT | O_TMPFILE)) != 0) {
    va_list args;
    va_start(args, flags);
    mode = static_cast<mode_t>(va_arg(args, int));
    va_end(args);
  }
  return __real_open(path, flags, mode);
}
extern "C" int __real_rename(const char* from, const char* to);

extern "C" int __wrap_fsync(int fd) {
  struct stat info;
  const bool dir = fstat(fd, &info) == 0 && S_ISDIR(info.st_mode);
  record(std::string(dir ? "fsync dir " : "fsync file ") + fd_path(fd) +
         (dir ? "" : " size " + std::to_string(info.st_size)));
  if (g_fail_fsync == (dir ? FsyncTarget::kDirectory : FsyncTarget::kFile)) {
    errno = EIO;
    return -1;
  }
  return __real_fsync(fd);
}

extern "C" int __wrap_rename(const char* from, const char* to) {
  record(std::string("rename ") + from + " " + to);
  if (t_before_rename) t_before_rename();
  if (t_image == nullptr) return __real_rename(from, to);
  std::lock_guard<std::mutex> hold(g_rename_mutex);
  const int rc = __real_rename(from, to);
  const int saved = errno;
  if (rc == 0) {
    const int fd = __real_open(to, O_RDONLY | O_CLOEXEC);
    t_renamed_own = fd >= 0 && holds(fd, *t_image);
    if (fd >= 0) close(fd);
    g_rename_order.push_back(t_writer);
  }
  errno = saved;
  return rc;
}

extern "C" int __real_flock(int fd, int operation);

extern "C" int __wrap_flock(int fd, int operation) {
  struct stat info;
  if (fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) ++g_directory_locks;
  if (g_fail_flock != 0) {
    errno = g_fail_flock;
    return -1;
  }
  return __real_flock(fd, operation);
}

extern "C" int __real_close(int fd);

extern "C" int __wrap_close(int fd) {
  const int rc = __real_close(fd);
  if (rc != 0 && errno == EBADF) ++g_closes_of_closed;
  return rc;
}

extern "C" int __real_sync_file_range(int fd, off_t offset, off_t n, unsigned int flags);

extern "C" int __wrap_sync_file_range(int fd, off_t offset, off_t n, unsigned int flags) {
  if (t_in_write) t_in_write();
  return __real_sync_file_range(fd, offset, n, flags);
}

extern "C" size_t __real_fread(void* data, size_t size, size_t count, FILE* file);

extern "C" size_t __wrap_fread(void* data, size_t size, size_t count, FILE* file) {
  const size_t got = __real_fread(data, size, count, file);
  if (g_short_read_errno < 0 || got == 0) return got;
  errno = g_short_read_errno;
  g_short_read_errno = -1;
  return got - 1;
}

namespace velto {
namespace {

namespace fs = std::filesystem;

std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> bytes(n);
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 31);
  return bytes;
}

std::vector<uint8_t> slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void put(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

bool exists_at_all(const std::string& path) {  // also a dangling symbolic link
  struct stat info;
  return lstat(path.c_str(), &info) == 0;
}

std::string system_text(int err) {
  return std::strerror(err);
}

class FileIoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/velto-file-io-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    // Canonical, so that it compares equal to what /proc/self/fd reports.
    dir_ = fs::canonical(tmpl).string();
    g_calls.clear();
    g_fail_fsync = FsyncTarget::kNone;
    g_fail_open_directory = 0;
    g_short_read_errno = -1;
    g_fail_flock = 0;
  }
  void TearDown() override {
    t_in_write = nullptr;
    t_before_rename = nullptr;
    g_fail_fsync = FsyncTarget::kNone;
    g_fail_open_directory = 0;
    g_short_read_errno = -1;
    g_fail_flock = 0;
    std::error_code ignored;
    fs::permissions(dir_, fs::perms::owner_all, ignored);
    for (const auto& entry : fs::recursive_directory_iterator(dir_, ignored)) {
      fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
    fs::remove_all(dir_, ignored);
  }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  std::string dir_;
};

TEST_F(FileIoTest, WritesExactlyTheImageAndReadsItBack) {
  for (size_t size : {size_t{0}, size_t{1}, size_t{96}, size_t{100000}, size_t{3} << 20,
                      (size_t{17} << 20) + 5}) {
    const std::string target = path(std::to_string(size) + ".velto");
    const std::vector<uint8_t> image = pattern(size, static_cast<uint8_t>(size));
    Status s = write_file(target, image);
    ASSERT_EQ(s.code, kOk) << s.message;
    EXPECT_EQ(slurp(target), image) << size;
    EXPECT_FALSE(exists_at_all(target + ".velto-partial"));
    if (size >= 96) {
      std::vector<uint8_t> back = {9, 9, 9};
      s = read_file(target, &back);
      ASSERT_EQ(s.code, kOk) << s.message;
      EXPECT_EQ(back, image) << size;
    }
  }
}

TEST_F(FileIoTest, FlushesFileBeforeRenameAndDirectoryAfter) {
  const std::string target = path("t.velto");
  ASSERT_EQ(write_file(target, pattern(500, 1)).code, kOk);
  const std::string temp = target + ".velto-partial";
  const std::vector<std::string> expected = {
      "fsync file " + temp + " size 500",  // the whole image is in the file when it is flushed
      "rename " + temp + " " + target,
      "fsync dir " + dir_,
  };
  EXPECT_EQ(g_calls, expected);
}

TEST_F(FileIoTest, ReplacesExistingTargetInOneStep) {
  const std::string target = path("t.velto");
  const std::vector<uint8_t> old_image = pattern(4000, 1), new_image = pattern(200, 2);
  put(target, old_image);
  put(target + ".velto-partial", pattern(9000, 3));  // left behind by a crash

  // A reader that opened the old file keeps seeing all of it: the target was swapped, never
  // truncated or rewritten in place.
  const int reader = open(target.c_str(), O_RDONLY);
  ASSERT_GE(reader, 0);
  ASSERT_EQ(write_file(target, new_image).code, kOk);
  std::vector<uint8_t> seen(old_image.size() + 1);
  EXPECT_EQ(pread(reader, seen.data(), seen.size(), 0), static_cast<ssize_t>(old_image.size()));
  seen.resize(old_image.size());
  EXPECT_EQ(seen, old_image);
  close(reader);

  EXPECT_EQ(slurp(target), new_image);
  EXPECT_FALSE(exists_at_all(target + ".velto-partial"));
}

TEST_F(FileIoTest, FailuresLeaveNoTemporaryFileAndTheTargetUntouched) {
  const std::vector<uint8_t> old_image = pattern(300, 4);
  const std::vector<uint8_t> small_image = pattern(100, 5), large_image = pattern(1 << 20, 6);

  put(path("plain"), pattern(10, 7));
  fs::create_directory(path("existing-dir"));
  // Bytes past a file-size limit are refused as a full device refuses them.
  auto limited = [&](const std::string& name) {
    put(path(name), old_image);
    return path(name);
  };

  struct Case {
    const char* what;
    std::string target;
    std::vector<uint8_t> image;
    std::string message;
    FsyncTarget fail = FsyncTarget::kNone;
    rlim_t file_size_limit = RLIM_INFINITY;
  };
  std::vector<Case> cases = {
      {"directory that does not exist", "/no/such/dir/f.velto", small_image,
       "cannot create '/no/such/dir/f.velto.velto-partial': " + system_text(ENOENT)},
      {"parent is a regular file", path("plain/f.velto"), small_image,
       "cannot create '" + path("plain/f.velto.velto-partial") + "': " + system_text(ENOTDIR)},
      {"target is a directory", path("existing-dir"), small_image,
       "cannot create '" + path("existing-dir") + "': " + system_text(EISDIR)},
      {"directory that refuses new files", "/proc/f.velto", small_image,
       "cannot create '/proc/f.velto.velto-partial': " + system_text(ENOENT)},
  };
  cases.push_back(
      {"flush refused past the file-size limit", limited("limit-small"), small_image,
       "cannot flush '" + path("limit-small.velto-partial") + "': " + system_text(EFBIG),
       FsyncTarget::kNone, 50});
  cases.push_back(
      {"write refused past the file-size limit", limited("limit-large"), large_image,
       "short write to '" + path("limit-large.velto-partial") + "': " + system_text(EFBIG),
       FsyncTarget::kNone, 4096});
  put(path("sync-fails"), old_image);
  cases.push_back({"file flush fails", path("sync-fails"), small_image,
                   "cannot flush '" + path("sync-fails.velto-partial") + "': " + system_text(EIO),
                   FsyncTarget::kFile});
  if (geteuid() != 0) {  // permission bits do not stop root
    fs::create_directory(path("read-only"));
    fs::permissions(path("read-only"), fs::perms::owner_read | fs::perms::owner_exec);
    cases.push_back({"read-only directory", path("read-only/f.velto"), small_image,
                     "cannot create '" + path("read-only/f.velto.velto-partial") +
                         "': " + system_text(EACCES)});
  }

  for (const Case& c : cases) {
    const bool had_target = exists_at_all(c.target);
    const bool had_file = fs::is_regular_file(c.target);
    const std::vector<uint8_t> before = had_file ? slurp(c.target) : std::vector<uint8_t>{};
    g_fail_fsync = c.fail;
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &limit), 0);
    const rlim_t soft = limit.rlim_cur;
    // The write past the limit fails with EFBIG instead of ending the process.
    const sighandler_t handler = std::signal(SIGXFSZ, SIG_IGN);
    limit.rlim_cur = c.file_size_limit;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    g_closes_of_closed = 0;
    Status s = write_file(c.target, c.image);
    const int closes_of_closed = g_closes_of_closed;
    limit.rlim_cur = soft;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    std::signal(SIGXFSZ, handler);
    g_fail_fsync = FsyncTarget::kNone;
    EXPECT_EQ(s.code, kMalformed) << c.what;
    EXPECT_EQ(s.message, c.message) << c.what;
    EXPECT_EQ(closes_of_closed, 0) << c.what;
    EXPECT_FALSE(exists_at_all(c.target + ".velto-partial")) << c.what;
    EXPECT_EQ(exists_at_all(c.target), had_target) << c.what;
    if (had_file) {
      EXPECT_EQ(slurp(c.target), before) << c.what;
    }
  }
  EXPECT_TRUE(fs::is_directory(path("existing-dir")));
  EXPECT_TRUE(fs::is_empty(path("existing-dir")));
}

// Whatever stands at the temporary name is replaced, never written through: the file that a
// symbolic link there names, and a target that a hard link there shares, keep their bytes. A
// directory there is left as it was, and the write fails.
TEST_F(FileIoTest, NothingAtTheTemporaryNameIsWrittenThrough) {
  const std::vector<uint8_t> old_image = pattern(3000, 1), new_image = pattern(200, 2);
  const std::vector<uint8_t> other = pattern(500, 3);
  put(path("other"), other);
  using Plant = std::function<void(const std::string& target, const std::string& temp)>;
  struct Case {
    const char* what;
    Plant plant;       // puts something at the temporary name
    std::string kept;  // a file that must keep its bytes, or empty
    std::vector<uint8_t> kept_bytes;
    bool fails;  // with "cannot create" and EISDIR's text
  };
  std::vector<Case> cases = {
      {"symbolic link to another file",
       [&](const std::string&, const std::string& temp) {
         fs::create_symlink(path("other"), temp);
       },
       path("other"), other, false},
      {"symbolic link that leads nowhere",
       [&](const std::string&, const std::string& temp) {
         fs::create_symlink(path("nowhere"), temp);
       },
       "",
       {},
       false},
      {"hard link to the target",
       [&](const std::string& target, const std::string& temp) {
         fs::create_hard_link(target, temp);
         fs::create_hard_link(target, path("third"));
       },
       path("third"), old_image, false},
      {"directory",
       [&](const std::string&, const std::string& temp) {
         fs::create_directory(temp);
         put(temp + "/inside", other);
       },
       path("t4.velto.velto-partial/inside"), other, true},
  };
  if (fs::exists("/dev/full")) {
    cases.push_back(
        {"symbolic link to a full device",
         [](const std::string&, const std::string& temp) { fs::create_symlink("/dev/full", temp); },
         "",
         {},
         false});
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    const std::string target = path("t" + std::to_string(i + 1) + ".velto");
    const std::string temp = target + ".velto-partial";
    put(target, old_image);
    c.plant(target, temp);

    const Status s = write_file(target, new_image);
    if (!c.fails) {
      EXPECT_EQ(s.code, kOk) << s.message;
      EXPECT_FALSE(exists_at_all(temp));
      EXPECT_FALSE(fs::is_symlink(target));
      EXPECT_EQ(slurp(target), new_image);
    } else {
      EXPECT_EQ(s.code, kMalformed);
      EXPECT_EQ(s.message, "cannot create '" + temp + "': " + system_text(EISDIR));
      EXPECT_TRUE(fs::is_directory(temp));
      EXPECT_EQ(slurp(target), old_image);
    }
    if (!c.kept.empty()) {
      EXPECT_EQ(slurp(c.kept), c.kept_bytes);
    }
    EXPECT_FALSE(exists_at_all(path("nowhere")));
  }
}

TEST_F(FileIoTest, PathWithNulIsRefusedBeforeAnythingIsOpened) {
  const std::vector<uint8_t> old_image = pattern(300, 4);
  put(path("t.velto"), old_image);
  std::string target = path("t.velto");
  target += std::string("\0x", 2);
  Status s = write_file(target, pattern(100, 5));
  EXPECT_EQ(s.code, kMalformed);
  EXPECT_EQ(s.message, "cannot create '" + path("t.velto") + "': the path holds a NUL byte");
  EXPECT_EQ(slurp(path("t.velto")), old_image);
  EXPECT_FALSE(exists_at_all(path("t.velto") + ".velto-partial"));
}

// A path that names a directory would put the temporary name inside it (or, when empty, in the
// working directory), or beside it only to fail the rename after the whole image was written:
// such paths are refused before anything is created or removed, and whatever stands at that
// name stays.
TEST_F(FileIoTest, PathThatNamesADirectoryIsRefusedBeforeAnythingIsTouched) {
  fs::create_directories(path("out/sub"));
  struct Case {
    std::string target;
    std::string planted;  // the temporary name the path would give, relative to dir_
    int err;
  } cases[] = {
      {"out/", "out/.velto-partial", EISDIR},
      {"out//", "out//.velto-partial", EISDIR},
      {"", ".velto-partial", ENOENT},
      {"out/.", "out/..velto-partial", EISDIR},
      {"out/..", "out/...velto-partial", EISDIR},
      {"out/sub/..", "out/sub/...velto-partial", EISDIR},
      {".", "..velto-partial", EISDIR},
      {"..", "...velto-partial", EISDIR},
      {dir_ + "/out/", "out/.velto-partial", EISDIR},
      {"out", "out.velto-partial", EISDIR},
      {"out/sub", "out/sub.velto-partial", EISDIR},
      {dir_ + "/out", "out.velto-partial", EISDIR},
  };
  const fs::path cwd = fs::current_path();
  fs::current_path(dir_);
  for (const Case& c : cases) {
    SCOPED_TRACE("'" + c.target + "'");
    const std::vector<uint8_t> planted = pattern(77, 9);
    put(path(c.planted), planted);
    g_calls.clear();
    const Status s = write_file(c.target, pattern(200, 3));
    EXPECT_EQ(s.code, kMalformed);
    EXPECT_EQ(s.message, "cannot create '" + c.target + "': " + system_text(c.err));
    EXPECT_EQ(slurp(path(c.planted)), planted);
    EXPECT_TRUE(g_calls.empty());
  }
  EXPECT_TRUE(fs::is_directory(path("out/sub")));
  // A symbolic link to a directory is itself replaced by the file; the directory is untouched.
  fs::create_directory(path("linked"));
  fs::create_directory_symlink(path("linked"), path("link"));
  const std::vector<uint8_t> image = pattern(200, 4);
  const Status s = write_file("link", image);
  EXPECT_EQ(s.code, kOk) << s.message;
  EXPECT_FALSE(fs::is_symlink(path("link")));
  EXPECT_EQ(slurp(path("link")), image);
  EXPECT_TRUE(fs::is_directory(path("linked")));
  EXPECT_TRUE(fs::is_empty(path("linked")));
  fs::current_path(cwd);
}

// Once the rename is done the target holds the new image: a directory that cannot be opened or
// flushed afterwards does not turn the write into a failure.
TEST_F(FileIoTest, DirectoryFlushFailureAfterTheRenameIsNotReported) {
  struct Case {
    const char* what;
    std::string dir;
    FsyncTarget fail_fsync;
    int fail_open_directory;
    size_t calls;  // file flush, rename, and the directory's flush when it could be opened
  };
  std::vector<Case> cases = {
      {"fsync of the directory fails", dir_, FsyncTarget::kDirectory, 0, 3},
      {"the directory cannot be opened", dir_, FsyncTarget::kNone, EACCES, 2},
  };
  if (geteuid() != 0) {  // permission bits do not stop root
    fs::create_directory(path("unreadable"));
    fs::permissions(path("unreadable"), fs::perms::owner_write | fs::perms::owner_exec);
    cases.push_back({"writable, searchable, unreadable directory", path("unreadable"),
                     FsyncTarget::kNone, 0, 2});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string target = c.dir + "/t.velto";
    put(target, pattern(300, 1));
    g_calls.clear();
    g_fail_fsync = c.fail_fsync;
    g_fail_open_directory = c.fail_open_directory;
    Status s = write_file(target, pattern(120, 2));
    g_fail_fsync = FsyncTarget::kNone;
    g_fail_open_directory = 0;
    EXPECT_EQ(s.code, kOk) << s.message;
    EXPECT_TRUE(s.message.empty());
    EXPECT_EQ(slurp(target), pattern(120, 2));
    EXPECT_FALSE(exists_at_all(target + ".velto-partial"));
    // The file was flushed before the rename, whatever became of the directory.
    ASSERT_EQ(g_calls.size(), c.calls);
    EXPECT_EQ(g_calls[0].rfind("fsync file ", 0), 0u) << g_calls[0];
    EXPECT_EQ(g_calls[1].rfind("rename ", 0), 0u) << g_calls[1];
  }
}

TEST_F(FileIoTest, BareFileNameFlushesTheWorkingDirectory) {
  // The directory flushed is the target's own, also for a bare file name.
  const fs::path cwd = fs::current_path();
  fs::current_path(dir_);
  Status s = write_file("bare.velto", pattern(10, 1));
  fs::current_path(cwd);
  ASSERT_EQ(s.code, kOk) << s.message;
  ASSERT_EQ(g_calls.size(), 3u);
  EXPECT_EQ(g_calls[2], "fsync dir " + dir_);
  EXPECT_EQ(slurp(path("bare.velto")), pattern(10, 1));
}

TEST_F(FileIoTest, ReadRefusesWhatCannotBeAFile) {
  put(path("empty"), {});
  put(path("95"), pattern(95, 1));
  fs::create_directory(path("a-dir"));
  struct Case {
    const char* what;
    std::string file;
    int32_t code;
    std::string message;
  } cases[] = {
      {"missing", path("missing"), kMalformed,
       "cannot open '" + path("missing") + "': " + system_text(ENOENT)},
      {"directory", path("a-dir"), kMalformed,
       "cannot open '" + path("a-dir") + "': " + system_text(EISDIR)},
      {"empty", path("empty"), kTruncated,
       "'" + path("empty") + "' is 0 bytes; the smallest well-formed .velto file is 96"},
      {"95 bytes", path("95"), kTruncated,
       "'" + path("95") + "' is 95 bytes; the smallest well-formed .velto file is 96"},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> out = {7, 7};
    Status s = read_file(c.file, &out);
    EXPECT_EQ(s.code, c.code) << c.what;
    EXPECT_EQ(s.message, c.message) << c.what;
    EXPECT_EQ(out, (std::vector<uint8_t>{7, 7})) << c.what;  // refused before reading
  }

  Status s = read_file(path("95"), nullptr);
  EXPECT_EQ(s.code, kMalformed);
  EXPECT_EQ(s.message, "read_file: out is null");
}

TEST_F(FileIoTest, ShortReadEmptiesTheOutput) {
  // A file that shrinks under the reader ends the read early with no error of its own; a
  // failing device sets one. Either way the message carries the read's errno, not the close's.
  const std::string file = path("f.velto");
  put(file, pattern(200, 1));
  for (int err : {0, EIO}) {
    std::vector<uint8_t> out = {7, 7};
    g_short_read_errno = err;
    Status s = read_file(file, &out);
    EXPECT_EQ(s.code, kMalformed);
    EXPECT_EQ(s.message, "short read from '" + file + "': " + system_text(err));
    EXPECT_TRUE(out.empty());
  }
}

TEST_F(FileIoTest, SizeMessageCutAt255Bytes) {
  std::string deep = dir_;
  while (deep.size() < 300) {
    deep += "/" + std::string(60, 'd');
    fs::create_directory(deep);
  }
  const std::string file = deep + "/short.velto";
  put(file, pattern(10, 1));
  std::vector<uint8_t> out;
  Status s = read_file(file, &out);
  EXPECT_EQ(s.code, kTruncated);
  const std::string whole =
      "'" + file + "' is 10 bytes; the smallest well-formed .velto file is 96";
  EXPECT_EQ(s.message, whole.substr(0, 255));
}

// Whether the target holds one of `images` whole; size and bytes come from one descriptor, so
// that a rename between them cannot pair one file's size with another's bytes.
bool holds_one_of(const std::string& target, const std::vector<std::vector<uint8_t>>& images) {
  const int fd = open(target.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat info;
  bool whole = false;
  if (fstat(fd, &info) == 0) {
    for (const std::vector<uint8_t>& image : images) {
      if (static_cast<size_t>(info.st_size) == image.size()) {
        whole = holds(fd, image);
        break;
      }
    }
  }
  close(fd);
  return whole;
}

// Writers' images of distinct sizes, so that a size alone tells whose image a file could be.
std::vector<std::vector<uint8_t>> distinct_images(int n) {
  std::vector<std::vector<uint8_t>> images;
  for (int i = 0; i < n; ++i) {
    images.push_back(pattern(
        (size_t{2} << 20) + static_cast<size_t>(i) * (size_t{512} << 10) + static_cast<size_t>(i),
        static_cast<uint8_t>(i * 50 + 1)));
  }
  return images;
}

// Waits, a few seconds at most, until something stands at `name`.
bool appears(const std::string& name) {
  for (int i = 0; i < 5000; ++i) {
    if (exists_at_all(name)) return true;
    usleep(1000);
  }
  return false;
}

// Runs `body` in a child process, which exits with what it returns and never comes back into
// the test; what it writes to the pipe's end given to it comes back from finish_child.
struct Child {
  pid_t pid = -1;
  int from_child = -1;
};

Child start_child(const std::function<int(int to_parent)>& body) {
  int pipe_fds[2];
  EXPECT_EQ(pipe(pipe_fds), 0);
  Child child;
  child.pid = fork();
  if (child.pid == 0) {
    close(pipe_fds[0]);
    _exit(body(pipe_fds[1]));
  }
  close(pipe_fds[1]);
  child.from_child = pipe_fds[0];
  return child;
}

// The child's exit code (128 + the signal when one ended it) and what it sent.
std::pair<int, std::string> finish_child(Child child) {
  std::string said;
  char buffer[512];
  for (ssize_t n; (n = read(child.from_child, buffer, sizeof(buffer))) > 0;) {
    said.append(buffer, static_cast<size_t>(n));
  }
  close(child.from_child);
  int status = 0;
  waitpid(child.pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), said};
}

void send(int fd, const std::string& text) {
  if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) _exit(99);
}

// Three threads write one target a dozen times, started together each round, while a watcher
// reads the target over and over: each writer succeeds with its own whole image renamed into
// place, the target ends with the last one's, and the watcher never sees anything else.
TEST_F(FileIoTest, WritersOntoOneTargetInThreadsTakeTurns) {
  constexpr int kWriters = 3, kRounds = 12;
  const std::string target = path("t.velto");
  // Image 0 stands at the target before the first round; writer w writes image w + 1.
  const std::vector<std::vector<uint8_t>> images = distinct_images(kWriters + 1);
  put(target, images[0]);
  std::atomic<bool> stop{false};
  std::atomic<long> looks{0}, torn{0};
  std::thread watcher([&] {
    while (!stop.load()) {
      ++looks;
      if (!holds_one_of(target, images)) ++torn;
    }
  });
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    g_rename_order.clear();
    std::vector<Status> status(kWriters);
    std::vector<int> renamed_own(kWriters, 0);
    std::barrier start(kWriters);
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
      writers.emplace_back([&, w] {
        const size_t i = static_cast<size_t>(w);
        t_image = &images[i + 1];
        t_writer = w;
        t_renamed_own = false;
        start.arrive_and_wait();
        status[i] = write_file(target, *t_image);
        renamed_own[i] = t_renamed_own;
        t_image = nullptr;
      });
    }
    for (std::thread& t : writers) t.join();
    for (int w = 0; w < kWriters; ++w) {
      EXPECT_EQ(status[static_cast<size_t>(w)].code, kOk) << status[static_cast<size_t>(w)].message;
      EXPECT_TRUE(renamed_own[static_cast<size_t>(w)]) << "writer " << w;
    }
    ASSERT_EQ(g_rename_order.size(), static_cast<size_t>(kWriters));
    EXPECT_EQ(slurp(target), images[static_cast<size_t>(g_rename_order.back()) + 1]);
    EXPECT_FALSE(exists_at_all(target + ".velto-partial"));
  }
  stop = true;
  watcher.join();
  EXPECT_GT(looks.load(), 0);
  EXPECT_EQ(torn.load(), 0) << "of " << looks.load() << " looks";
}

// Two processes write one target ten times each, started together, while the parent watches.
TEST_F(FileIoTest, WritersOntoOneTargetInProcessesTakeTurns) {
  const std::string target = path("t.velto");
  const std::vector<std::vector<uint8_t>> images = distinct_images(3);
  put(target, images[0]);
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  std::vector<Child> children;
  for (size_t k = 1; k <= 2; ++k) {
    children.push_back(start_child([&, k](int to_parent) {
      close(go[1]);
      char c;
      if (read(go[0], &c, 1) != 0) return 98;  // the parent's close starts both at once
      int failures = 0;
      for (int r = 0; r < 10; ++r) {
        const Status s = write_file(target, images[k]);
        if (!s.ok()) {
          ++failures;
          send(to_parent, s.message + "\n");
        }
      }
      return failures;
    }));
  }
  close(go[0]);
  close(go[1]);
  long looks = 0, torn = 0;
  for (bool running = true; running;) {
    running = false;
    for (const Child& c : children) {
      if (waitpid(c.pid, nullptr, WNOHANG | WNOWAIT) == 0) running = true;
    }
    ++looks;
    if (!holds_one_of(target, images)) ++torn;
  }
  for (const Child& c : children) {
    const auto [code, said] = finish_child(c);
    EXPECT_EQ(code, 0) << said;
  }
  EXPECT_EQ(torn, 0) << "of " << looks << " looks";
  const std::vector<uint8_t> final_image = slurp(target);
  EXPECT_TRUE(final_image == images[1] || final_image == images[2]);
  EXPECT_FALSE(exists_at_all(target + ".velto-partial"));
}

// A writer holds the temporary name in the middle of its write (in the child, or in the parent)
// while the other arrives; the one that holds it succeeds, or fails past a file-size limit, and
// either way the other waits for it, so that each ends with its own outcome: the successful
// ones' images renamed into place, the failing one's temporary file removed and nobody else's.
TEST_F(FileIoTest, AWriterHoldingTheTemporaryNameIsWaitedFor) {
  struct Case {
    const char* what;
    bool child_first;  // the child holds the name first, else the parent does
    size_t child_bytes;
    rlim_t child_limit;                 // file-size limit of the child
    int child_hold_ms, parent_hold_ms;  // how long each stays in its write once there
  };
  const Case cases[] = {
      {"a live writer that succeeds", true, size_t{1} << 20, RLIM_INFINITY, 200, 0},
      {"a live writer that fails", true, size_t{12} << 20, size_t{9} << 20, 150, 300},
      {"a writer that fails while another holds the name", false, size_t{1} << 20, 65536, 0, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string target = path("t.velto"), temp = target + ".velto-partial";
    const std::vector<uint8_t> old_image = pattern(300, 1), parent_image = pattern(1 << 20, 2);
    const std::vector<uint8_t> child_image = pattern(c.child_bytes, 3);
    put(target, old_image);
    Child child = start_child([&](int to_parent) {
      if (!c.child_first && !appears(temp)) return 97;
      std::signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails with EFBIG instead
      rlimit limit{};
      getrlimit(RLIMIT_FSIZE, &limit);
      limit.rlim_cur = c.child_limit;
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 96;
      bool held = false;
      t_in_write = [&] {
        if (!std::exchange(held, true)) usleep(static_cast<useconds_t>(c.child_hold_ms) * 1000);
      };
      t_image = &child_image;
      const Status s = write_file(target, child_image);
      send(to_parent, s.message);
      return s.ok() && t_renamed_own ? 0 : 1;
    });
    if (c.child_first) {
      ASSERT_TRUE(appears(temp));
    }
    bool held = false;
    t_in_write = [&] {
      if (!std::exchange(held, true)) usleep(static_cast<useconds_t>(c.parent_hold_ms) * 1000);
    };
    t_image = &parent_image;
    t_renamed_own = false;
    const Status s = write_file(target, parent_image);
    t_in_write = nullptr;
    t_image = nullptr;
    const auto [code, said] = finish_child(child);
    EXPECT_EQ(s.code, kOk) << s.message;
    EXPECT_TRUE(t_renamed_own);
    if (c.child_limit == RLIM_INFINITY) {
      EXPECT_EQ(code, 0) << said;
    } else {
      EXPECT_EQ(code, 1);
      EXPECT_EQ(said, "short write to '" + temp + "': " + system_text(EFBIG));
    }
    // Where both succeed, the child held the name first, so the parent's rename came last.
    EXPECT_EQ(slurp(target), parent_image);
    EXPECT_FALSE(exists_at_all(temp));
  }
}

// A writer killed in the middle of its write leaves its temporary file behind; no lock is held
// on it any more, so the next write replaces it.
TEST_F(FileIoTest, TheTemporaryFileOfAKilledWriterIsReplaced) {
  const std::string target = path("t.velto"), temp = target + ".velto-partial";
  put(target, pattern(300, 1));
  const std::vector<uint8_t> killed_image = pattern(3 << 20, 2), image = pattern(1 << 20, 3);
  Child child = start_child([&](int) {
    t_in_write = [] { raise(SIGKILL); };
    write_file(target, killed_image);
    return 0;
  });
  EXPECT_EQ(finish_child(child).first, 128 + SIGKILL);
  ASSERT_TRUE(exists_at_all(temp));
  EXPECT_GT(fs::file_size(temp), 0u);
  const Status s = write_file(target, image);
  EXPECT_EQ(s.code, kOk) << s.message;
  EXPECT_EQ(slurp(target), image);
  EXPECT_FALSE(exists_at_all(temp));
}

// While one writer is held in the middle of its write, and a second waits for it to write the
// same target, a write of another target in the same directory goes through: neither holds
// anything that it needs.
TEST_F(FileIoTest, WritesToOtherTargetsDoNotWaitForAWriteInProgress) {
  const std::string held_target = path("a.velto"), other_target = path("b.velto");
  const std::vector<uint8_t> first = pattern(1 << 20, 1), second = pattern(1 << 19, 2);
  const std::vector<uint8_t> other = pattern(1 << 18, 3);
  std::atomic<bool> in_write{false}, other_done{false}, gave_up{false};
  Status first_status, second_status;
  std::thread held([&] {
    t_in_write = [&] {
      if (in_write.exchange(true)) return;
      for (int i = 0; i < 10000 && !other_done.load(); ++i) usleep(1000);
      gave_up = !other_done.load();
    };
    first_status = write_file(held_target, first);
    t_in_write = nullptr;
  });
  while (!in_write.load()) usleep(100);
  std::thread waiting([&] { second_status = write_file(held_target, second); });
  usleep(20000);  // gives the second writer time to find the first one's file and wait on it
  const Status s = write_file(other_target, other);
  other_done = true;
  held.join();
  waiting.join();
  EXPECT_EQ(s.code, kOk) << s.message;
  EXPECT_FALSE(gave_up.load());
  EXPECT_EQ(first_status.code, kOk) << first_status.message;
  EXPECT_EQ(second_status.code, kOk) << second_status.message;
  EXPECT_EQ(slurp(other_target), other);
  EXPECT_EQ(slurp(held_target), second);  // the second waited, so its rename came last
}

// A program that ignores the lock removes the temporary file in the middle of a write, or puts
// a file of its own there, in the middle of the write or in the moment before the rename: the
// write fails rather than report another's file as its own. Until the writer's last look at the
// name it fails at the rename and leaves the target and the other program's file alone; after
// it, the rename has put the other program's file in place, and the message says so.
TEST_F(FileIoTest, ATemporaryFileMovedByAProgramIgnoringTheLockFailsTheWrite) {
  enum class When { kInWrite, kBeforeRename };
  struct Case {
    const char* what;
    When when;
    bool replaced;  // their file put at the name, else the name only removed
  } cases[] = {
      {"removed in the write", When::kInWrite, false},
      {"replaced in the write", When::kInWrite, true},
      {"replaced just before the rename", When::kBeforeRename, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string target = path("t.velto"), temp = target + ".velto-partial";
    const std::vector<uint8_t> old_image = pattern(300, 1), theirs = pattern(500, 2);
    put(target, old_image);
    auto act = [&] {
      if (c.replaced) {
        put(path("theirs"), theirs);
        ASSERT_EQ(__real_rename(path("theirs").c_str(), temp.c_str()), 0);
      } else {
        fs::remove(temp);
      }
    };
    (c.when == When::kInWrite ? t_in_write : t_before_rename) = act;
    const Status s = write_file(target, pattern(1000, 3));
    t_in_write = nullptr;
    t_before_rename = nullptr;
    EXPECT_EQ(s.code, kMalformed);
    if (c.when == When::kInWrite) {
      EXPECT_EQ(s.message, "cannot rename into place '" + target + "': " + system_text(ENOENT));
      EXPECT_EQ(slurp(target), old_image);
      if (c.replaced) {
        EXPECT_EQ(slurp(temp), theirs);
      } else {
        EXPECT_FALSE(exists_at_all(temp));
      }
    } else {
      EXPECT_EQ(s.message, "cannot rename into place '" + target +
                               "': another program replaced the temporary file just before the "
                               "rename, and its file now stands at the target");
      EXPECT_EQ(slurp(target), theirs);
      EXPECT_FALSE(exists_at_all(temp));
    }
    fs::remove(temp);
  }
}

// An unfinished image is its owner's alone (0600), so that no other user can read it or hold a
// lock on it; the file renamed into place has the mode of a new file under the umask, which the
// write reads without changing it.
TEST_F(FileIoTest, TheTemporaryFileIsTheOwnersAloneUntilItGetsTheModeOfANewFile) {
  const std::string target = path("t.velto"), temp = target + ".velto-partial";
  for (const mode_t mask : {mode_t{022}, mode_t{077}, mode_t{002}, mode_t{0}}) {
    SCOPED_TRACE("umask " + std::to_string(mask));
    const mode_t old_mask = umask(mask);
    mode_t while_writing = 0;
    t_in_write = [&] {
      struct stat info;
      if (lstat(temp.c_str(), &info) == 0) while_writing = info.st_mode & 07777;
    };
    const Status s = write_file(target, pattern(1000, 1));
    t_in_write = nullptr;
    umask(old_mask);
    ASSERT_EQ(s.code, kOk) << s.message;
    EXPECT_EQ(while_writing, mode_t{0600});
    struct stat info;
    ASSERT_EQ(stat(target.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0666 & ~mask);
  }
}

// A writer that may not open the temporary file cannot tell a live one from a stale one: it
// fails and names the file, and leaves it where it is. (Root may open any file, so the write
// that meets another's file here runs in a child as nobody.)
TEST_F(FileIoTest, AnotherUsersTemporaryFileIsLeftAndNamed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to make a file of another user";
  const std::string target = path("t.velto"), temp = target + ".velto-partial";
  const std::vector<uint8_t> old_image = pattern(300, 1), theirs = pattern(700, 2);
  put(target, old_image);
  put(temp, theirs);
  ASSERT_EQ(chmod(temp.c_str(), 0600), 0);
  ASSERT_EQ(chmod(dir_.c_str(), 0777), 0);
  ASSERT_EQ(chmod(target.c_str(), 0666), 0);
  Child child = start_child([&](int to_parent) {
    if (setgid(65534) != 0 || setuid(65534) != 0) return 97;
    const Status s = write_file(target, pattern(1000, 3));
    send(to_parent, s.message);
    return s.ok() ? 0 : 1;
  });
  const auto [code, said] = finish_child(child);
  EXPECT_EQ(code, 1);
  EXPECT_EQ(said, "cannot create '" + temp +
                      "': it is another user's file, which this process may not open to tell "
                      "whether its writer is still writing; it was left in place");
  EXPECT_EQ(slurp(temp), theirs);
  EXPECT_EQ(slurp(target), old_image);
}

// Anyone who may open the directory may hold its lock: a write tries it once and goes on.
TEST_F(FileIoTest, AHeldDirectoryLockIsNotWaitedFor) {
  const int bystander = open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(bystander, 0);
  ASSERT_EQ(__real_flock(bystander, LOCK_EX | LOCK_NB), 0);
  const std::string target = path("t.velto");
  for (const bool stale : {false, true}) {
    SCOPED_TRACE(stale ? "a stale file at the name" : "nothing at the name");
    if (stale) put(target + ".velto-partial", pattern(900, 4));
    g_directory_locks = 0;
    const Status s = write_file(target, pattern(1000, 1));
    EXPECT_EQ(s.code, kOk) << s.message;
    EXPECT_EQ(g_directory_locks.load(), 1);
    EXPECT_EQ(slurp(target), pattern(1000, 1));
  }
  close(bystander);
}

// Four processes of eight threads each write one target, round after round: without the
// directory lock to order them, the writers meet at the name in every way (creates that lose to
// another's, a file taken between its create and its lock), and none gives up. The one failure
// allowed is the check after a rename that finds another writer's file at the target, which
// that writer renamed over it in the moment between the rename and the check (a writer that
// the scheduler stops there long enough); every other write succeeds with its own file in
// place.
TEST_F(FileIoTest, ManyWritersInThreadsAndProcessesNeverFail) {
  constexpr int kProcesses = 4, kThreads = 8, kRounds = 6;
  const std::string target = path("t.velto");
  std::vector<std::vector<uint8_t>> images;
  for (int i = 0; i < kProcesses * kThreads; ++i) {
    images.push_back(pattern(4096 + static_cast<size_t>(i) * 97, static_cast<uint8_t>(i)));
  }
  const std::string replaced = "cannot rename into place '" + target +
                               "': another program replaced the temporary file just before the "
                               "rename, and its file now stands at the target";
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  std::vector<Child> children;
  for (int p = 0; p < kProcesses; ++p) {
    children.push_back(start_child([&, p](int to_parent) {
      close(go[1]);
      char c;
      if (read(go[0], &c, 1) != 0) return 98;
      std::atomic<int> failures{0};
      std::mutex said_mutex;
      std::vector<std::thread> threads;
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
          const std::vector<uint8_t>& image = images[static_cast<size_t>(p * kThreads + t)];
          for (int r = 0; r < kRounds; ++r) {
            const Status s = write_file(target, image);
            if (!s.ok() && s.message != replaced) {
              ++failures;
              std::lock_guard<std::mutex> hold(said_mutex);
              send(to_parent, s.message + "\n");
            }
          }
        });
      }
      for (std::thread& t : threads) t.join();
      return failures.load() == 0 ? 0 : 1;
    }));
  }
  close(go[0]);
  close(go[1]);
  for (const Child& c : children) {
    const auto [code, said] = finish_child(c);
    EXPECT_EQ(code, 0) << said;
  }
  EXPECT_TRUE(holds_one_of(target, images));
  EXPECT_FALSE(exists_at_all(target + ".velto-partial"));
}

// A write that waits for another writer (here one that holds its lock and does not end, as a
// stopped one does) asks its caller whether to stop; told so, it fails at once, having written
// nothing, and leaves the target and the other's file alone. Not told so, it goes on waiting,
// and writes once the other lets go.
TEST_F(FileIoTest, AWaitingWriteStopsWhenItsCallerSaysSo) {
  const std::string target = path("t.velto"), temp = target + ".velto-partial";
  for (const bool stop : {true, false}) {
    SCOPED_TRACE(stop ? "told to stop" : "never told to stop");
    const std::vector<uint8_t> old_image = pattern(300, 1), theirs = pattern(700, 2);
    put(target, old_image);
    put(temp, theirs);
    const int holder = open(temp.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(__real_flock(holder, LOCK_EX | LOCK_NB), 0);
    std::atomic<int> asked{0};
    std::thread letting_go;
    if (!stop) {
      letting_go = std::thread([&] {
        while (asked.load() < 3) usleep(1000);
        fs::remove(temp);  // as the other writer's removal after a failure
        close(holder);
      });
    }
    const Status s = write_file(target, pattern(1000, 3), [&] {
      ++asked;
      return stop && asked.load() >= 3;
    });
    if (stop) {
      EXPECT_EQ(s.code, kMalformed);
      EXPECT_EQ(s.message, "cannot create '" + temp +
                               "': stopped while waiting for another writer of this target");
      EXPECT_EQ(asked.load(), 3);
      EXPECT_EQ(slurp(temp), theirs);
      EXPECT_EQ(slurp(target), old_image);
      struct stat a, b;
      ASSERT_EQ(fstat(holder, &a), 0);
      ASSERT_EQ(lstat(temp.c_str(), &b), 0);
      EXPECT_EQ(a.st_ino, b.st_ino);
      close(holder);
      fs::remove(temp);
    } else {
      letting_go.join();
      EXPECT_EQ(s.code, kOk) << s.message;
      EXPECT_EQ(slurp(target), pattern(1000, 3));
    }
    EXPECT_FALSE(exists_at_all(temp));
  }
}

// A child forked in the middle of a write (without exec, as multiprocessing does) does not
// keep the writer's lock: when the writer is then killed, its file is stale at once, and the
// next write replaces it while the child still lives. A write still waiting after 20 s is
// stopped, and fails the test.
TEST_F(FileIoTest, AChildForkedInTheMiddleOfAWriteDoesNotKeepItsLock) {
  const std::string target = path("t.velto"), temp = target + ".velto-partial";
  put(target, pattern(300, 1));
  // The child ends when the test closes `release`, or after 30 s; `alive` reads as closed once
  // it has ended.
  int release[2], alive[2];
  ASSERT_EQ(pipe(release), 0);
  ASSERT_EQ(pipe(alive), 0);
  Child writer = start_child([&](int to_parent) {
    close(release[1]);
    close(alive[0]);
    t_in_write = [&, to_parent] {
      const pid_t grandchild = fork();
      if (grandchild == 0) {
        close(to_parent);
        char c;
        alarm(30);
        while (read(release[0], &c, 1) > 0) {
        }
        _exit(0);
      }
      raise(SIGKILL);
    };
    write_file(target, pattern(1 << 20, 2));
    return 0;
  });
  close(release[0]);
  close(alive[1]);
  ASSERT_EQ(finish_child(writer).first, 128 + SIGKILL);
  ASSERT_TRUE(exists_at_all(temp));
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  const Status s = write_file(target, pattern(1000, 3),
                              [&] { return std::chrono::steady_clock::now() > give_up; });
  pollfd ended{alive[0], POLLIN, 0};
  EXPECT_EQ(poll(&ended, 1, 0), 0) << "the write waited until the forked child ended";
  close(release[1]);
  close(alive[0]);
  EXPECT_EQ(s.code, kOk) << s.message;
  EXPECT_EQ(slurp(target), pattern(1000, 3));
  EXPECT_FALSE(exists_at_all(temp));
}

// Where the file system grants no locks, the write fails with the lock step named, before any
// image is written, and leaves the target and whatever stood at the temporary name as they were.
TEST_F(FileIoTest, AFileSystemWithoutLocksIsAClearFailure) {
  for (const int err : {ENOLCK, EOPNOTSUPP, EINVAL}) {
    for (const bool stale_file : {false, true}) {
      SCOPED_TRACE(system_text(err) + (stale_file ? ", a stale file at the name" : ""));
      const std::string target = path("t.velto"), temp = target + ".velto-partial";
      const std::vector<uint8_t> old_image = pattern(300, 1), stale = pattern(700, 2);
      put(target, old_image);
      if (stale_file) put(temp, stale);
      g_fail_flock = err;
      const Status s = write_file(target, pattern(1000, 3));
      g_fail_flock = 0;
      EXPECT_EQ(s.code, kMalformed);
      EXPECT_EQ(s.message, "cannot lock '" + temp + "': " + system_text(err));
      EXPECT_EQ(slurp(target), old_image);
      if (stale_file) {
        EXPECT_EQ(slurp(temp), stale);
        fs::remove(temp);
      } else {
        EXPECT_FALSE(exists_at_all(temp));
      }
    }
  }
}

}  // namespace
}  // namespace velto
