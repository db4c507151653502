// Reading whole files, and atomic replacement through a flushed temporary file, created afresh
// and locked for as long as it is being written, and a rename.
#include "format/write/file_io.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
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
//   - A writer changes the name only to create at it (O_EXCL: only where nothing stands), or to
//     rename or remove a file whose lock it holds, after finding the name refers to that file.
//     So once a writer holds its new file's lock and has found the name refers to it, nobody
//     else moves the name until it lets go: neither its rename nor its removal after a failure
//     can take another writer's file, and nobody takes its file.
// Interleavings:
//   - Another writer looks between the O_EXCL create and its lock, and finds the new file
//     unlocked. The O_EXCL create and the flock are made one step under a short lock of the
//     directory, which every look at the name also holds, so this cannot happen where the
//     directory can be locked. Where it cannot (the directory cannot be opened, or its lock is
//     not had in time), the other writer may take the new file's lock first and remove it as
//     stale; then the creator's own flock fails, or it finds the name refers to another file
//     or none, and it starts over without touching the name: nothing was written yet.
//   - The live writer renames or removes its file while another waits for it: the name no
//     longer refers to the file waited for, or its lock comes free, and the waiter looks again.
//   - The live writer dies: its lock comes free, and the next look finds the file stale.
//   - A file is put at the name by a program that ignores the lock, between a removal and the
//     O_EXCL create: the create fails with EEXIST and the writer looks again, a few times.
// The directory lock is held only around these few calls, never across the write or the flush
// of an image, so writes to other targets in the same directory wait only for name steps.
// Waits poll rather than block in flock: a process forked while a lock is held shares it until
// the child closes its copy, and a blocking wait on it would outlast the rename it waits for.

constexpr auto kDirectoryLockGiveUp = std::chrono::milliseconds(100);
constexpr int kLostCreateRaces = 2;  // EEXIST after a look that left the name empty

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

// Owns a descriptor: closed when it goes out of scope, or -1.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() { reset(); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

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

// The directory's lock for one look at the temporary name; held by nobody when the directory
// is -1 or its lock cannot be had (no locks on that file system, or held past the give-up
// time, as by a forked child that kept a copy): the file locks keep writers apart without it.
class NameStepLock {
 public:
  explicit NameStepLock(int dir_fd) {
    if (dir_fd < 0) return;
    Backoff backoff(std::chrono::microseconds(1000));
    const auto give_up = std::chrono::steady_clock::now() + kDirectoryLockGiveUp;
    for (;;) {
      if (::flock(dir_fd, LOCK_EX | LOCK_NB) == 0) {
        fd_ = dir_fd;
        return;
      }
      if (!lock_busy(errno) || std::chrono::steady_clock::now() >= give_up) return;
      backoff.pause();
    }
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

// Waits until the writer holding `other`'s lock is done with the temporary name: the lock came
// free (the writer renamed or removed its file, or died), or the name no longer refers to it.
void wait_for_writer(int other, const char* temp_name) {
  Backoff backoff(std::chrono::microseconds(2000));
  for (;;) {
    if (::flock(other, LOCK_EX | LOCK_NB) == 0) return;  // closing `other` lets go of it
    if (!lock_busy(errno) || !names_file(temp_name, other)) return;
    backoff.pause();
  }
}

enum class Look { kFree, kAgain, kLive, kFailed };

// Makes the name free for this writer's create when what stands there is stale. kLive hands
// back in *live a descriptor of the live writer's file to wait on; kFailed sets *failure. Runs
// under the directory's lock, when there is one.
Look clear_stale(const char* temp_name, int* live, Status* failure) {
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
  const int other = ::open(temp_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (other < 0) {
    if (errno == ENOENT || errno == ELOOP) return Look::kAgain;  // gone, or swapped for a link
    // A file this process may not read cannot be locked by it, so it cannot tell live from
    // stale: it is replaced, as a stale one is. Only a writer of another user makes such a file
    // (one's own are readable to oneself); if it is live, it finds its file gone at the rename
    // and fails, leaving the target to this writer.
    if (errno == EACCES) {
      if (::unlink(temp_name) != 0 && errno != ENOENT) {
        *failure = io_error_status("cannot create", temp_name);
        return Look::kFailed;
      }
      return Look::kFree;
    }
    *failure = io_error_status("cannot create", temp_name);
    return Look::kFailed;
  }
  struct stat opened;
  if (::fstat(other, &opened) != 0 || !same_file(opened, at_name)) {
    ::close(other);
    return Look::kAgain;
  }
  if (::flock(other, LOCK_EX | LOCK_NB) != 0) {
    if (!lock_busy(errno)) {
      *failure = io_error_status("cannot lock", temp_name);
      ::close(other);
      return Look::kFailed;
    }
    *live = other;  // waited on outside the directory's lock
    return Look::kLive;
  }
  Look result = Look::kAgain;
  if (names_file(temp_name, other)) {
    if (::unlink(temp_name) == 0 || errno == ENOENT) {
      result = Look::kFree;
    } else {
      *failure = io_error_status("cannot create", temp_name);
      result = Look::kFailed;
    }
  }
  ::close(other);
  return result;
}

// Creates the temporary file afresh and takes its lock: the descriptor, or -1 with *failure set.
// The name refers to the file when this returns, and stays so until the holder lets go.
int create_temporary(const char* temp_name, int dir_fd, Status* failure) {
  int lost_races = 0;
  for (;;) {
    NameStepLock step(dir_fd);
    int live = -1;
    const Look look = clear_stale(temp_name, &live, failure);
    if (look == Look::kFailed) return -1;
    if (look == Look::kAgain) continue;
    if (look == Look::kLive) {
      step.release();
      wait_for_writer(live, temp_name);
      ::close(live);
      lost_races = 0;
      continue;
    }
    const int fd = ::open(temp_name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
      if (errno == EEXIST && ++lost_races < kLostCreateRaces) continue;
      *failure = io_error_status("cannot create", temp_name);
      return -1;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      if (lock_busy(errno)) {  // taken by a writer that found it unlocked: it removes it
        ::close(fd);
        continue;
      }
      *failure = io_error_status("cannot lock", temp_name);
      // Nobody can lock on this file system, so nobody judged this file: it is this writer's.
      if (names_file(temp_name, fd)) ::unlink(temp_name);
      ::close(fd);
      return -1;
    }
    // Under the directory's lock nobody can have looked in between; without it, another
    // writer may have taken the lock first and removed the file as stale.
    step.release();
    if (!names_file(temp_name, fd)) {
      ::close(fd);
      continue;
    }
    return fd;
  }
}

// Removes the temporary name if it still refers to this writer's file, whose lock the caller
// holds through `lock_fd`; anything else there is another writer's.
void remove_own(const char* temp_name, int lock_fd) {
  if (names_file(temp_name, lock_fd)) ::unlink(temp_name);
}

// Closes the stream and removes the temporary file after `failure`, which was built while
// errno still described the failed step. The lock's descriptor stays the caller's to close:
// closing it here as well would close whatever another thread has opened under its number since.
Status abandon(std::FILE* file, const char* temp_name, int lock_fd, Status failure) {
  std::fclose(file);
  remove_own(temp_name, lock_fd);
  return failure;
}

// Writes the image a slice at a time and asks the system to start writing each slice to the
// device at once, so that the device works while the rest is still being copied and the flush
// before the rename waits only for the last slices. The request is only a hint; the flush
// still writes everything. A slice the stream cannot hand over fails as the flush would.
Status write_all(std::FILE* file, const std::vector<uint8_t>& bytes, const char* temp_name) {
  constexpr size_t kSlice = size_t{8} << 20;
  for (size_t done = 0; done < bytes.size();) {
    const size_t n = std::min(kSlice, bytes.size() - done);
    if (std::fwrite(bytes.data() + done, 1, n, file) < n) {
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

Status write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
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
  // Locked around the steps that create the temporary file (see create_temporary); a directory
  // that cannot be opened is done without. The same descriptor flushes the rename.
  const Descriptor dir(::open(directory_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  Status failure;
  Descriptor lock(create_temporary(temp_name, dir.get(), &failure));
  if (lock.get() < 0) return failure;
  // The stream writes through a descriptor of its own, so that its close, which can fail and is
  // reported, keeps the lock: that belongs to the open file both descriptors share.
  const int stream_fd = ::fcntl(lock.get(), F_DUPFD_CLOEXEC, 0);
  std::FILE* file = stream_fd < 0 ? nullptr : ::fdopen(stream_fd, "wb");
  if (file == nullptr) {
    failure = io_error_status("cannot create", temp_name);
    if (stream_fd >= 0) ::close(stream_fd);
    remove_own(temp_name, lock.get());
    return failure;
  }

  Status written = write_all(file, bytes, temp_name);
  if (!written.ok()) return abandon(file, temp_name, lock.get(), std::move(written));
  // Without this a crash after the rename could leave the target empty or partial.
  if (std::fflush(file) != 0 || ::fsync(fileno(file)) != 0) {
    return abandon(file, temp_name, lock.get(), io_error_status("cannot flush", temp_name));
  }
  if (std::fclose(file) != 0) {
    failure = io_error_status("cannot close", temp_name);
    remove_own(temp_name, lock.get());
    return failure;
  }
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
  lock.reset();  // done with the name: the next writer onto this target may start
  flush_directory(dir.get());
  return Status::Ok();
}

}  // namespace velto
