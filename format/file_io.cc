// Reading whole files, and atomic replacement through a flushed temporary file, created afresh,
// and a rename.
#include "format/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <utility>

#include "format/records.h"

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

// Closes and removes the temporary file after `failure`, which was built while errno still
// described the failed step.
Status abandon(std::FILE* file, const std::string& temp, Status failure) {
  std::fclose(file);
  std::remove(temp.c_str());
  return failure;
}

// Makes the rename itself durable, as far as the file system lets it. Best effort: by now the
// target holds the complete new image, so the write has succeeded whatever happens here, and
// reporting a failure would tell the caller the opposite. Some file systems refuse fsync on a
// directory, and a directory may be searchable and writable but not readable.
void flush_directory(const std::string& path) {
  const std::string dir = directory_of(path);
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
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

// Creates the temporary file afresh for writing; -1 with errno set when it cannot. What stands
// at the name is removed, never written through: a symbolic link planted there would send the
// image into the file it names, and a hard link to the target would truncate the target in
// place. A directory there stays (unlink refuses it) and fails the creation. One more removal
// covers a file put back at the name in between, which O_EXCL refuses.
int create_temporary(const char* temp_name) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (::unlink(temp_name) != 0 && errno != ENOENT) return -1;
    const int fd = ::open(temp_name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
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
  const int fd = create_temporary(temp_name);
  if (fd < 0) return io_error_status("cannot create", temp_name);
  std::FILE* file = ::fdopen(fd, "wb");
  if (file == nullptr) {
    Status failure = io_error_status("cannot create", temp_name);
    ::close(fd);
    ::unlink(temp_name);
    return failure;
  }

  Status written = write_all(file, bytes, temp_name);
  if (!written.ok()) return abandon(file, temp, std::move(written));
  // Without this a crash after the rename could leave the target empty or partial.
  if (std::fflush(file) != 0 || ::fsync(fileno(file)) != 0) {
    return abandon(file, temp, io_error_status("cannot flush", temp_name));
  }
  if (std::fclose(file) != 0) {
    Status failure = io_error_status("cannot close", temp_name);
    std::remove(temp_name);
    return failure;
  }
  if (std::rename(temp_name, path.c_str()) != 0) {
    Status failure = io_error_status("cannot rename into place", path.c_str());
    std::remove(temp_name);
    return failure;
  }
  flush_directory(path);
  return Status::Ok();
}

}  // namespace velto
