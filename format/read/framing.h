// The two ends of a file image: probing the version from its first bytes, locating the file
// footer from its last bytes, the checks on the tail that every reader shares, and the texts
// that tell a user what to do with a file of another version.
#pragma once

#include <cstdint>

#include "format/common/records.h"
#include "format/common/status.h"

namespace velto {

// The format version from the first `len` bytes of an object (at least 8). Nothing but the
// magic is checked, so a version this build cannot read still probes; *out_version is
// written only on success.
Status probe_version(const void* head, uint64_t len, uint16_t* out_version);

// From the last `tail_len` (>= 24) bytes of an object of `file_bytes` bytes: where its file
// footer lies. Only the last 24 of the given bytes are used; no checksum is verified. The
// outputs are written only on success.
Status footer_extent(const void* tail, uint64_t tail_len, uint64_t file_bytes, uint64_t* offset,
                     uint64_t* length);

// Checks a copy of the tail of a file of `file_bytes` (>= 96) bytes, field by field, and on
// success stores the file footer's offset. The footer checksum is left to the caller.
Status check_tail(FileTail tail, uint64_t file_bytes, uint64_t* footer_offset);

// The advice for a file of `version`, NUL-terminated and cut to size - 1 bytes; writes
// nothing when buf is null or size is 0.
void migration_advice(uint16_t version, char* buf, uint64_t size);

// "velto format: writes v1, reads v1..v1", built once, valid for the life of the process.
const char* supported_versions_string();

}  // namespace velto
