// Whole file images between memory and disk: reading one back, and writing one so that the
// target holds either its old contents or the complete new image, also across a crash.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "format/common/status.h"

namespace velto {

// Appended to the target path to name the temporary file that write_file renames into place.
inline constexpr char kPartialSuffix[] = ".velto-partial";

// On success *out holds exactly the file's bytes. A file shorter than the smallest well-formed
// image is Truncated; file-system failures are Malformed with the failed step and the path.
// After a failure *out is empty, or untouched when the failure came before reading.
Status read_file(const std::string& path, std::vector<uint8_t>* out);

// Refuses, before touching anything, a path that can only name a directory (empty, ending in
// "/", or ending in "." or ".."), since the temporary name would then lie inside it.
// Writes `bytes` to `path` + kPartialSuffix, created afresh in place of whatever file or link
// stood at that name (a directory there fails the write), flushes it to stable storage, renames it
// over `path` and then flushes the directory as far as the file system allows: once the rename is
// done the write has succeeded, so a directory that cannot be flushed is not reported. After
// any failure the temporary file is gone and the target untouched, but for one: a program that
// ignores the lock put its own file at the temporary name just before the rename, which has
// then put that file at the target; the failure says so.
// Writes to one target, in threads or in processes, share the temporary name and take turns on
// it: each holds a lock on its temporary file until the rename, and a write that finds a live
// one there waits for it, while a file left by a killed writer, which holds no lock, is
// replaced. Each write that succeeds has put its own complete image in place; the last rename
// wins. A file system that grants no locks fails the write with "cannot lock"; a temporary file
// that this process may not open (another user's) fails it rather than be judged.
// A write waits for another writer as long as that writer holds its lock, also when it is
// stopped. `stop_waiting`, when given, is asked now and then while the write waits for another
// writer or retries a lost race at the name, never while it writes its own image; when it
// returns true the write fails at once, having written nothing and touched neither the target
// nor the other writer's file.
Status write_file(const std::string& path, const uint8_t* bytes, size_t size,
                  const std::function<bool()>& stop_waiting = {});
// The same, of the bytes a vector holds.
inline Status write_file(const std::string& path, const std::vector<uint8_t>& bytes,
                         const std::function<bool()>& stop_waiting = {}) {
  return write_file(path, bytes.data(), bytes.size(), stop_waiting);
}

}  // namespace velto
