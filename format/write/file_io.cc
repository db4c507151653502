// Reading whole files, and atomic replacement through a flushed temporary file, created afresh
// and locked for as long as it is being written, and a rename.
#include "format/write/file_io.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include "format/common/records.h"

namespace velto {

namespace {

// The size message keeps at most 255 bytes, however long the path.

// The directory whose entry the rename changes.
std::string directory_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Makes the rename itself durable, as far as the file system lets it. Best effort: by now the
// target holds the complete new image, so the write has succeeded whatever happens here, and
// reporting a failure would tell the caller the opposite. Some file systems refuse fsync on a
// directory, and a directory may be searchable and writable but not readable (then it could not
// be opened, and dir_fd is -1).
void flush_directory(int dir_fd) {
  if (dir_fd >= 0) ::fsync(dir_fd);
}

// ENOENT for an empty path, EISDIR for one that can only name a directory (a trailing slash, or
// a last component of "." or ".."), 0 for a path that may name a file.
int directory_path_error(const std::string& path) {
  if (path.empty()) return ENOENT;
  const size_t slash = path.rfind('/');
  const std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
  if (last.empty() || last == "." || last == "..") return EISDIR;
  return 0;
}

// Writers onto one target, in threads or in processes, take turns on its temporary name. Each
// holds flock(LOCK_EX) on its own temporary file from creating it until the rename or its
// removal, so that the lock tells a live writer's file from one a killed writer left (the
// system drops a dead process's locks):
//   - What stands at the name and is not a regular file is stale by definition, and removed
//     without being opened (opening a device may act on it); a directory is not removed and
//     fails the write.
//   - A regular file whose lock can be taken is stale; taking it and then finding the name
//     still refers to it (st_dev and st_ino of the descriptor against lstat of the name) makes
//     it this writer's to remove.
//   - A regular file whose lock is held is live: wait until its writer is done with the name,
//     then look again.
//   - A regular file that this process may not open is another user's (a writer's own files
//     are open to it), and cannot be judged: the write fails and names it. Nothing is removed.
//   - A writer changes the name only to create at it (O_EXCL: only where nothing stands), or to
//     rename or remove a file whose lock it holds, after finding the name refers to that file.
//     So once a writer holds its new file's lock and has found the name refers to it, nobody
//     else moves the name until it lets go: neither its rename nor its removal after a failure
//     can take another writer's file, and nobody takes its file.
// The temporary file is created 0600, so that no other user can open, read or lock an
// unfinished image (a shared lock held on it would stall every writer), and gets the mode of a
// new file, 0666 less the umask, just before the rename.
// Interleavings:
//   - Another writer looks between the O_EXCL create and its lock, and finds the new file
//     unlocked. The O_EXCL create and the flock are made one step under a short lock of the
//     directory, which every look at the name also holds, so this cannot happen while both
//     hold it. That lock is only tried, never waited for: anyone who may open the directory
//     can hold it, and a writer that finds it held goes on at once without it. Then the other
//     writer may take the new file's lock first and remove it as stale; the creator's own
//     flock fails, or it finds the name refers to another file or none, and it starts over
//     without touching the name: nothing was written yet.
//   - Two writers both find the name free and create: one create fails with EEXIST, and that
//     writer looks again, as often as it takes, pausing a little longer each time.
//   - The live writer renames or removes its file while another waits for it: its lock comes
//     free once it is done, and the waiter looks again. A file that the name no longer refers
//     to is waited for only while its exclusive lock is held, and for a second at most: its
//     writer lets go a few system calls after its rename, and no lock kept on a file that has
//     moved away (a shared one is a bystander's) holds anyone up for long.
//   - The live writer dies: its lock comes free, and the next look finds the file stale.
//   - A file is put at the name by a program that ignores the lock, between a removal and the
//     O_EXCL create: the create fails with EEXIST and the writer looks again.
//   - Such a program puts its file at the name between this writer's last check that the name
//     refers to its own file and the rename: the rename puts that program's file in place. The
//     rename cannot be made conditional, so the writer checks afterwards that the target
//     refers to its own file and otherwise fails, naming the target. The check can also fail
//     when this writer's own file was renamed into place and, before the check, a writer that
//     follows the lock renamed its file over the target: then this write reports a failure
//     although its image was in place for that moment. A writer that waited for this one
//     waits until it has checked, so only one that came after the rename, found the name free
//     and made its whole write while this writer was held off the processor, can do so. A
//     write can never report success for another's file.
// The directory lock is held only around these few calls, never across the write or the flush
// of an image, and never waited for, so writes to other targets in the same directory do not
// wait for each other.
// Waits poll rather than block in flock: a blocking wait could not be told to stop, and a
// process forked while a lock is held would share it until the child closes its copy, which
// the child handler below makes it do at once.

// Descriptors of temporary files open in this process's writes. A child forked without exec in
// the middle of a write (as multiprocessing does) would share their locks for as long as it
// lives: after a killed writer, the next writer would wait for the child. Each such descriptor
// is opened and recorded, and later closed and forgotten, under one mutex, which the fork's
// prepare handler takes too, so that the child's handler finds in the list every one of them
// that it inherits. It points each at /dev/null, which drops the child's share of the lock and
// keeps the number taken, so that the vanished writer's stream, should the child flush every
// stream at exit, writes nowhere rather than into a file the child opens under that number. The
// child holds no writer of its own (its other threads are gone), and the handler makes only
// system calls that are safe there. A child that execs closes them anyway (O_CLOEXEC).
class TrackedFd;
std::mutex g_tracked_mutex;
TrackedFd* g_tracked = nullptr;

class TrackedFd {
 public:
  TrackedFd() = default;
  ~TrackedFd() { reset(); }
  TrackedFd(const TrackedFd&) = delete;
  TrackedFd& operator=(const TrackedFd&) = delete;
  int get() const { return fd_; }

  // Takes what `open_fd` returns (a descriptor, or -1 with errno set), recorded in the same
  // step as far as a fork can see.
  template <class Open>
  int open(Open&& open_fd) {
    reset();
    std::lock_guard<std::mutex> hold(g_tracked_mutex);
    fd_ = open_fd();
    const int saved = errno;
    if (fd_ >= 0) link();
    errno = saved;
    return fd_;
  }

  // Forgets the descriptor and closes it by `close_fd` (which returns what it reports, errno
  // set on failure), in one step as far as a fork can see.
  template <class Close>
  int close_by(Close&& close_fd) {
    if (fd_ < 0) return 0;
    std::lock_guard<std::mutex> hold(g_tracked_mutex);
    unlink();
    const int rc = close_fd();
    const int saved = errno;
    fd_ = -1;
    errno = saved;
    return rc;
  }

  void reset() {
    const int fd = fd_;
    close_by([fd] { return ::close(fd); });
  }

  static void prepare_fork() { g_tracked_mutex.lock(); }
  static void after_fork_in_parent() { g_tracked_mutex.unlock(); }
  static void after_fork_in_child() {
    const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    for (TrackedFd* t = g_tracked; t != nullptr;) {
      TrackedFd* next = t->next_;
      if (null_fd < 0 || ::dup3(null_fd, t->fd_, O_CLOEXEC) < 0) ::close(t->fd_);
      t->linked_ = false;
      t->prev_ = t->next_ = nullptr;
      t = next;
    }
    g_tracked = nullptr;
    if (null_fd >= 0) ::close(null_fd);
    g_tracked_mutex.unlock();
  }

 private:
  void link() {
    prev_ = nullptr;
    next_ = g_tracked;
    if (next_ != nullptr) next_->prev_ = this;
    g_tracked = this;
    linked_ = true;
  }
  void unlink() {
    if (!linked_) return;
    if (prev_ != nullptr) prev_->next_ = next_;
    if (next_ != nullptr) next_->prev_ = prev_;
    if (g_tracked == this) g_tracked = next_;
    prev_ = next_ = nullptr;
    linked_ = false;
  }

  int fd_ = -1;
  bool linked_ = false;
  TrackedFd* prev_ = nullptr;
  TrackedFd* next_ = nullptr;
};

void track_forks() {
  static const bool registered =
      ::pthread_atfork(TrackedFd::prepare_fork, TrackedFd::after_fork_in_parent,
                       TrackedFd::after_fork_in_child) == 0;
  (void)registered;
}

// How often a waiting write asks its caller whether to stop: often enough that a stop takes
// effect within a small part of a second, seldom enough that asking (a Python caller takes the
// interpreter lock for it) costs nothing.
constexpr auto kAskToStopEvery = std::chrono::milliseconds(20);
// How long a writer is waited for after it has renamed its file, while it checks the rename.
constexpr auto kRenamedGrace = std::chrono::milliseconds(1000);

// Pauses that start as a yield of the processor, for a lock held for a few system calls (a
// sleep, however short, oversleeps them many times over), and grow to sleeps up to a cap, for
// one held for a whole write.
class Backoff {
 public:
  explicit Backoff(std::chrono::microseconds cap) : cap_(cap) {}
  void pause() {
    if (yields_ > 0) {
      --yields_;
      std::this_thread::yield();
      return;
    }
    std::this_thread::sleep_for(next_);
    next_ = std::min(next_ * 2, cap_);
  }

 private:
  int yields_ = 32;
  std::chrono::microseconds next_{20};
  std::chrono::microseconds cap_;
};

// The pauses of one write's turn-taking, and its caller's wish to stop, asked between them.
class Turns {
 public:
  explicit Turns(const std::function<bool()>& stop_waiting) : stop_waiting_(stop_waiting) {}
  // Pauses; false when the caller asks to stop.
  bool pause(Backoff* backoff) {
    backoff->pause();
    if (!stop_waiting_) return true;
    const auto now = std::chrono::steady_clock::now();
    if (next_ask_ == std::chrono::steady_clock::time_point{}) {
      next_ask_ = now + kAskToStopEvery;
      return true;
    }
    if (now < next_ask_) return true;
    next_ask_ = now + kAskToStopEvery;
    return !stop_waiting_();
  }

 private:
  const std::function<bool()>& stop_waiting_;
  std::chrono::steady_clock::time_point next_ask_{};
};

// Owns a descriptor: closed when it goes out of scope, or -1.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether `name` refers to the file open at `fd`. The descriptor keeps its inode alive, so no
// other file can have its number meanwhile.
bool names_file(const char* name, int fd) {
  struct stat at_name, held;
  return ::lstat(name, &at_name) == 0 && ::fstat(fd, &held) == 0 && same_file(at_name, held);
}

bool lock_busy(int err) {
  return err == EWOULDBLOCK || err == EAGAIN || err == EINTR;
}

// The directory's lock for one look at the temporary name, if it is free at once; held by
// nobody when the directory is -1, when its lock is held (by another writer's look, or by
// anyone else who may open the directory: it is never waited for) or cannot be had at all.
// The file locks keep writers apart without it.
class NameStepLock {
 public:
  explicit NameStepLock(int dir_fd) {
    if (dir_fd >= 0 && ::flock(dir_fd, LOCK_EX | LOCK_NB) == 0) fd_ = dir_fd;
  }
  ~NameStepLock() { release(); }
  NameStepLock(const NameStepLock&) = delete;
  NameStepLock& operator=(const NameStepLock&) = delete;

  void release() {
    if (fd_ >= 0) ::flock(fd_, LOCK_UN);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Waits until the writer holding `other`'s lock is done with the temporary name: its lock came
// free (the writer renamed or removed its file and let go, or died). A file that the name no
// longer refers to is waited for only while an exclusive lock stays on it (a writer checking
// its rename, which lets go a few system calls later; shared locks are bystanders'), and for
// kRenamedGrace at most, so that a lock kept on a file moved away can delay nobody for long.
// False when the caller asked to stop first.
bool wait_for_writer(int other, const char* temp_name, Turns* turns) {
  Backoff backoff(std::chrono::microseconds(2000));
  std::chrono::steady_clock::time_point moved_at{};
  for (;;) {
    if (::flock(other, LOCK_EX | LOCK_NB) == 0) return true;  // closing `other` lets go of it
    if (!lock_busy(errno)) return true;
    if (!names_file(temp_name, other)) {
      if (::flock(other, LOCK_SH | LOCK_NB) == 0 || !lock_busy(errno)) return true;
      const auto now = std::chrono::steady_clock::now();
      if (moved_at == std::chrono::steady_clock::time_point{}) moved_at = now;
      if (now - moved_at >= kRenamedGrace) return true;
    }
    if (!turns->pause(&backoff)) return false;
  }
}

Status stopped_status(const char* temp_name) {
  return make_status(kWriteMessageBuffer, kMalformed,
                     "cannot create '%s': stopped while waiting for another writer of this "
                     "target",
                     temp_name);
}

enum class Look { kFree, kAgain, kLive, kFailed };

// Makes the name free for this writer's create when what stands there is stale. kLive leaves
// in *other a descriptor of the live writer's file to wait on; kFailed sets *failure. Runs
// under the directory's lock, when there is one.
Look clear_stale(const char* temp_name, TrackedFd* other, Status* failure) {
  struct stat at_name;
  if (::lstat(temp_name, &at_name) != 0) {
    if (errno == ENOENT) return Look::kFree;
    *failure = io_error_status("cannot create", temp_name);
    return Look::kFailed;
  }
  // Replaced, never written through: a symbolic link planted here would send the image into the
  // file it names, and a hard link to the target would truncate the target in place. A
  // directory here stays (unlink refuses it) and fails the write.
  if (!S_ISREG(at_name.st_mode)) {
    if (::unlink(temp_name) != 0 && errno != ENOENT) {
      *failure = io_error_status("cannot create", temp_name);
      return Look::kFailed;
    }
    return Look::kFree;
  }
  if (other->open(
          [&] { return ::open(temp_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC); }) < 0) {
    if (errno == ENOENT || errno == ELOOP) return Look::kAgain;  // gone, or swapped for a link
    // A file this process may not open is another user's, live or left by a killed writer;
    // without its lock the two cannot be told apart, and removing a live one would take
    // another user's write from under it.
    if (errno == EACCES) {
      *failure = make_status(kWriteMessageBuffer, kMalformed,
                             "cannot create '%s': it is another user's file, which this process "
                             "may not open to tell whether its writer is still writing; it was "
                             "left in place",
                             temp_name);
      return Look::kFailed;
    }
    *failure = io_error_status("cannot create", temp_name);
    return Look::kFailed;
  }
  struct stat opened;
  if (::fstat(other->get(), &opened) != 0 || !same_file(opened, at_name)) {
    other->reset();
    return Look::kAgain;
  }
  if (::flock(other->get(), LOCK_EX | LOCK_NB) != 0) {
    if (!lock_busy(errno)) {
      *failure = io_error_status("cannot lock", temp_name);
      other->reset();
      return Look::kFailed;
    }
    return Look::kLive;  // waited on outside the directory's lock
  }
  Look result = Look::kAgain;
  if (names_file(temp_name, other->get())) {
    if (::unlink(temp_name) == 0 || errno == ENOENT) {
      result = Look::kFree;
    } else {
      *failure = io_error_status("cannot create", temp_name);
      result = Look::kFailed;
    }
  }
  other->reset();
  return result;
}

// Creates the temporary file afresh (0600) and takes its lock into *lock, or fails with
// *failure set and *lock empty. The name refers to the file when this returns true, and stays
// so until the holder lets go.
bool create_temporary(const char* temp_name, int dir_fd, Turns* turns, TrackedFd* lock,
                      Status* failure) {
  // Retries after a lost race or a file caught between its create and its lock, which its
  // creator ends within a few system calls.
  Backoff retry(std::chrono::microseconds(1000));
  for (;;) {
    NameStepLock step(dir_fd);
    TrackedFd live;
    const Look look = clear_stale(temp_name, &live, failure);
    if (look == Look::kFailed) return false;
    if (look == Look::kLive) {
      step.release();
      if (!wait_for_writer(live.get(), temp_name, turns)) {
        *failure = stopped_status(temp_name);
        return false;
      }
      live.reset();
      retry = Backoff(std::chrono::microseconds(1000));
      continue;
    }
    bool again = look == Look::kAgain;
    if (!again) {
      if (lock->open([&] {
            return ::open(temp_name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
          }) < 0) {
        if (errno != EEXIST) {
          *failure = io_error_status("cannot create", temp_name);
          return false;
        }
        again = true;  // another writer created first
      } else if (::flock(lock->get(), LOCK_EX | LOCK_NB) != 0) {
        if (!lock_busy(errno)) {
          *failure = io_error_status("cannot lock", temp_name);
          // Nobody can lock on this file system, so nobody judged this file: it is this
          // writer's.
          if (names_file(temp_name, lock->get())) ::unlink(temp_name);
          lock->reset();
          return false;
        }
        lock->reset();  // taken by a writer that found it unlocked: it removes it
        again = true;
      } else {
        // Under the directory's lock nobody can have looked in between; without it, another
        // writer may have taken the lock first and removed the file as stale.
        step.release();
        if (names_file(temp_name, lock->get())) return true;
        lock->reset();
        again = true;
      }
    }
    step.release();
    if (again && !turns->pause(&retry)) {
      *failure = stopped_status(temp_name);
      return false;
    }
  }
}

// The process's umask, read without changing it (umask() sets it, for every thread at once)
// from the "Umask:" line of /proc/self/status, which Linux has shown since 4.7. Where it
// cannot be read, 077: the file then keeps the owner-only mode it was created with.
mode_t current_umask() {
  constexpr mode_t kUnknown = 077;
  const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return kUnknown;
  char text[512];  // the line comes second, after the command's name of at most 64 bytes
  size_t got = 0;
  for (ssize_t n;
       got < sizeof(text) - 1 && (n = ::read(fd, text + got, sizeof(text) - 1 - got)) > 0;) {
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  text[got] = '\0';
  const char* line = std::strstr(text, "\nUmask:");
  if (line == nullptr) return kUnknown;
  const char* digits = line + std::strlen("\nUmask:");
  while (*digits == ' ' || *digits == '\t') ++digits;
  if (*digits < '0' || *digits > '7') return kUnknown;
  char* end = nullptr;
  const unsigned long mask = std::strtoul(digits, &end, 8);
  if (mask > 0777 || (*end != '\n' && *end != '\0')) return kUnknown;
  return static_cast<mode_t>(mask);
}

// Removes the temporary name if it still refers to this writer's file, whose lock the caller
// holds through `lock_fd`; anything else there is another writer's.
void remove_own(const char* temp_name, int lock_fd) {
  if (names_file(temp_name, lock_fd)) ::unlink(temp_name);
}

// Closes the stream and removes the temporary file after `failure`, which was built while
// errno still described the failed step. The lock's descriptor stays the caller's to close:
// closing it here as well would close whatever another thread has opened under its number since.
Status abandon(TrackedFd* stream_fd, std::FILE* file, const char* temp_name, int lock_fd,
               Status failure) {
  stream_fd->close_by([file] { return std::fclose(file); });
  remove_own(temp_name, lock_fd);
  return failure;
}

// Writes the image a slice at a time and asks the system to start writing each slice to the
// device at once, so that the device works while the rest is still being copied and the flush
// before the rename waits only for the last slices. The request is only a hint; the flush
// still writes everything. A slice the stream cannot hand over fails as the flush would.
Status write_all(std::FILE* file, const uint8_t* bytes, size_t size, const char* temp_name) {
  constexpr size_t kSlice = size_t{8} << 20;
  for (size_t done = 0; done < size;) {
    const size_t n = std::min(kSlice, size - done);
    if (std::fwrite(bytes + done, 1, n, file) < n) {
      return io_error_status("short write to", temp_name);
    }
#ifdef __linux__
    if (std::fflush(file) != 0) return io_error_status("cannot flush", temp_name);
    ::sync_file_range(fileno(file), static_cast<off_t>(done), static_cast<off_t>(n),
                      SYNC_FILE_RANGE_WRITE);
#endif
    done += n;
  }
  return Status::Ok();
}

}  // namespace

Status read_file(const std::string& path, std::vector<uint8_t>* out) {
  if (out == nullptr) return make_status_text(kMalformed, "read_file: out is null");
  const char* name = path.c_str();
  std::FILE* file = std::fopen(name, "rb");
  if (file == nullptr) return io_error_status("cannot open", name);

  // A directory opens for reading, and its end lies far beyond anything that could be read
  // or allocated; refuse it as the system refuses to open one for writing.
  struct stat info;
  if (::fstat(fileno(file), &info) == 0 && S_ISDIR(info.st_mode)) {
    errno = EISDIR;
    Status failure = io_error_status("cannot open", name);
    std::fclose(file);
    return failure;
  }
  if (std::fseek(file, 0, SEEK_END) != 0) {
    Status failure = io_error_status("cannot seek", name);
    std::fclose(file);
    return failure;
  }
  const long size = std::ftell(file);
  if (size < 0) {
    Status failure = io_error_status("cannot size", name);
    std::fclose(file);
    return failure;
  }
  std::rewind(file);
  if (static_cast<unsigned long>(size) < kMinFileBytes) {
    std::fclose(file);
    return make_status(kSizeMessageBuffer, kTruncated,
                       "'%s' is %ld bytes; the smallest well-formed .velto file is %zu", name, size,
                       static_cast<size_t>(kMinFileBytes));
  }

  const size_t want = static_cast<size_t>(size);
  out->resize(want);
  errno = 0;  // a short read at end of file sets no error of its own
  const size_t got = std::fread(out->data(), 1, want, file);
  const int read_errno = errno;
  std::fclose(file);
  if (got < want) {
    out->clear();
    errno = read_errno;
    return io_error_status("short read from", name);
  }
  return Status::Ok();
}

Status write_file(const std::string& path, const uint8_t* bytes, size_t size,
                  const std::function<bool()>& stop_waiting) {
  // The file system sees the name only up to a NUL: the temporary name would collapse onto the
  // target, which would then be truncated in place and, on a short write, removed.
  if (path.find('\0') != std::string::npos) {
    return make_status(kWriteMessageBuffer, kMalformed,
                       "cannot create '%s': the path holds a NUL byte", path.c_str());
  }
  // The temporary name is formed by appending to the path, which for a path that names a
  // directory lands inside it: "out/" would remove and replace someone's "out/.velto-partial".
  // Such a path can only name a directory, so it is refused before anything is touched.
  if (const int refusal = directory_path_error(path); refusal != 0) {
    errno = refusal;
    return io_error_status("cannot create", path.c_str());
  }
  // An existing directory is named as surely, and the rename would refuse it only after the
  // whole image was written and flushed. lstat: a symbolic link to a directory is replaced by
  // the file, as rename replaces any link.
  struct stat target;
  if (::lstat(path.c_str(), &target) == 0 && S_ISDIR(target.st_mode)) {
    errno = EISDIR;
    return io_error_status("cannot create", path.c_str());
  }
  const std::string temp = path + kPartialSuffix;
  const char* temp_name = temp.c_str();
  track_forks();
  // Locked around the steps that create the temporary file (see create_temporary); a directory
  // that cannot be opened is done without. The same descriptor flushes the rename.
  const Descriptor dir(::open(directory_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  Status failure;
  Turns turns(stop_waiting);
  TrackedFd lock;
  if (!create_temporary(temp_name, dir.get(), &turns, &lock, &failure)) return failure;
  // The stream writes through a descriptor of its own, so that its close, which can fail and is
  // reported, keeps the lock: that belongs to the open file both descriptors share.
  TrackedFd stream_fd;
  std::FILE* file = nullptr;
  if (stream_fd.open([&] { return ::fcntl(lock.get(), F_DUPFD_CLOEXEC, 0); }) >= 0) {
    file = ::fdopen(stream_fd.get(), "wb");
  }
  if (file == nullptr) {
    failure = io_error_status("cannot create", temp_name);
    stream_fd.reset();
    remove_own(temp_name, lock.get());
    return failure;
  }

  Status written = write_all(file, bytes, size, temp_name);
  if (!written.ok()) return abandon(&stream_fd, file, temp_name, lock.get(), std::move(written));
  // Without this a crash after the rename could leave the target empty or partial.
  if (std::fflush(file) != 0 || ::fsync(fileno(file)) != 0) {
    return abandon(&stream_fd, file, temp_name, lock.get(),
                   io_error_status("cannot flush", temp_name));
  }
  if (stream_fd.close_by([file] { return std::fclose(file); }) != 0) {
    failure = io_error_status("cannot close", temp_name);
    remove_own(temp_name, lock.get());
    return failure;
  }
  // The image is complete: it gets the mode of a new file now. Best effort, as the flush of the
  // directory is: a file system that keeps no modes of its own refuses this, and the file keeps
  // what that file system gives it.
  ::fchmod(lock.get(), 0666 & ~current_umask());
  // Only a program that ignores the lock can have moved the name meanwhile; renaming what it
  // put there would pass its file off as this image.
  if (!names_file(temp_name, lock.get())) {
    errno = ENOENT;
    return io_error_status("cannot rename into place", path.c_str());
  }
  if (std::rename(temp_name, path.c_str()) != 0) {
    failure = io_error_status("cannot rename into place", path.c_str());
    remove_own(temp_name, lock.get());
    return failure;
  }
  // Such a program may also have put its file at the name since the check just above; the
  // rename has then put that file in place, and this image is gone (see the notes above).
  if (!names_file(path.c_str(), lock.get())) {
    return make_status(kWriteMessageBuffer, kMalformed,
                       "cannot rename into place '%s': another program replaced the temporary "
                       "file just before the rename, and its file now stands at the target",
                       path.c_str());
  }
  lock.reset();  // done with the name: the next writer onto this target may start
  flush_directory(dir.get());
  return Status::Ok();
}

}  // namespace velto
