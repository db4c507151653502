// Reading whole files, and atomic replacement through a flushed temporary file and a rename.
#include "format/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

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

// Makes the rename itself durable.
Status flush_directory(const std::string& path) {
  const std::string dir = directory_of(path);
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return io_error_status("cannot flush", dir.c_str());
  if (::fsync(fd) != 0) {
    Status failure = io_error_status("cannot flush", dir.c_str());
    ::close(fd);
    return failure;
  }
  ::close(fd);
  return Status::Ok();
}

}  // namespace

Status read_file(const std::string& path, std::vector<uint8_t>* out) {
  if (out == nullptr) return Status{kMalformed, "read_file: out is null"};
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
    return make_status_limited(kSizeMessageBuffer, kTruncated,
                               "'%s' is %ld bytes; the smallest well-formed .velto file is %zu",
                               name, size, static_cast<size_t>(kMinFileBytes));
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
    return make_write_status(kMalformed, "cannot create '%s': the path holds a NUL byte",
                             path.c_str());
  }
  const std::string temp = path + kPartialSuffix;
  const char* temp_name = temp.c_str();
  std::FILE* file = std::fopen(temp_name, "wb");
  if (file == nullptr) return io_error_status("cannot create", temp_name);

  if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), file) < bytes.size()) {
    return abandon(file, temp, io_error_status("short write to", temp_name));
  }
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
  return flush_directory(path);
}

}  // namespace velto
