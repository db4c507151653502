// Section lookup and decoding. Every length comes from the directory and is tested against the
// row group's region or the destination before a byte is read or written.
#include "format/read/sections.h"

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_decompressBound
#include <zstd.h>
#include <zstd_errors.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

#include "format/codecs/bitpack.h"
#include "format/codecs/codec.h"
#include "format/codecs/delta.h"
#include "format/common/checksum.h"
#include "format/read/checksum_copy.h"
#include "format/read/column_node.h"
#include "vector/allocator.h"
#include "vector/page_advice.h"

namespace velto {

namespace {

using ull = unsigned long long;

// lz4's largest expansion: a run-length byte of 255 adds 255 bytes of output.
constexpr uint64_t kLz4MaxExpansion = 255;
// zstd's largest expansion: a block yields at most 128 KiB and takes at least 4 stored bytes
// (an RLE block: a 3-byte header and the byte repeated).
constexpr uint64_t kZstdMaxExpansion = (128 << 10) / 4;

// Shared by verify_section, settle_checksum and the plain copy in decode_section, so a section
// that fails its checksum is reported the same way whichever step finds it.
Status checksum_failure(const char* name, uint16_t kind, uint64_t recorded, uint64_t computed) {
  return make_status(kReadMessageBuffer, kChecksumMismatch,
                     "column '%s': section kind %u fails its checksum (recorded %llu, computed "
                     "%llu)",
                     name, kind, ull(recorded), ull(computed));
}

// Used when the plain length the directory declares is more than the stored bytes can yield under
// the codec's largest expansion.
Status cannot_decode_to(const char* name, const char* codec, const SectionRef& ref) {
  return make_status(kReadMessageBuffer, kMalformed,
                     "column '%s': %llu stored bytes of %s cannot decode to the %llu plain bytes "
                     "the directory declares",
                     name, ull(ref.stored_length), codec, ull(ref.plain_length));
}

Status unhandled_encoding(const char* name, uint16_t encoding) {
  return make_status(kReadMessageBuffer, kUnsupportedEncoding, "column '%s': unhandled encoding %u",
                     name, encoding);
}

// The size is printed as size_t for %zu; callers pass only sizes they have already refused or
// failed to allocate.
Status too_large(uint64_t size) {
  return make_status(kReadMessageBuffer, kOutOfMemory, "failed to allocate %zu bytes",
                     static_cast<size_t>(size));
}

// Never forms offset + stored_bytes, which could wrap: stored_bytes is first held within
// region_end, so the subtraction cannot wrap. For region [100, 200), offset 150 and 60 stored
// bytes: 60 <= 200, but 150 > 140, so the entry is refused.
bool in_region(const RowGroupView& view, const SectionEntry& e) {
  return e.offset >= view.region_begin && e.stored_bytes <= view.region_end &&
         e.offset <= view.region_end - e.stored_bytes;
}

}  // namespace

Status check_slice(const char* name, const char* prefix, uint32_t first, uint32_t count,
                   size_t entries) {
  // Summed in 64 bits, so two 32-bit fields cannot wrap. An empty slice passes even when first
  // equals entries. With first 4, count 3 and 6 entries, end is 7 and the slice is refused.
  const uint64_t end = uint64_t{first} + count;
  if (end > entries) {
    return make_status(kReadMessageBuffer, kMalformed,
                       "column '%s' references %ssections [%u, %llu) but only %zu exist", name,
                       prefix, first, ull(end), entries);
  }
  return Status::Ok();
}

// The same tests as verify_section, apart from the checksum, as a yes or no. Callers that only
// gather ranges use it and stop at the first false. The packed entry is copied once before its
// fields are read.
bool section_entry_sound(const RowGroupView& view, const SectionEntry& entry) {
  const SectionEntry e = entry;
  return e.encoding <= kLastSectionEncoding &&
         (e.encoding != PLAIN || e.stored_bytes == e.plain_bytes) && in_region(view, e);
}

Status check_section_region(const RowGroupView& view, const SectionEntry& entry, const char* name) {
  const SectionEntry e = entry;
  // Region-only check; verify_section calls it before any section byte is read, and
  // check_data_regions calls it for data sections that are not read here.
  if (in_region(view, e)) return Status::Ok();
  return make_status(kReadMessageBuffer, kMalformed,
                     "column '%s': section kind %u spans [%llu, %llu) which is outside this row "
                     "group's region [%llu, %llu)",
                     name, e.kind, ull(e.offset), ull(e.offset + e.stored_bytes),
                     ull(view.region_begin), ull(view.region_end));
}

// The entry's checks run in order: encoding, plain length equality, region, then checksum. Only
// after the region check does `bytes` point into the image. `out` is written only on success, so a
// failure leaves it as the caller set it.
Status verify_section(const RowGroupView& view, const SectionEntry& entry, const char* name,
                      SectionRef* out, bool defer_plain_checksum) {
  const SectionEntry e = entry;  // one read of the record
  if (e.encoding > kLastSectionEncoding) {
    return make_status(kReadMessageBuffer, kUnsupportedEncoding,
                       "column '%s': section kind %u uses encoding %u, which this build does not "
                       "implement",
                       name, e.kind, e.encoding);
  }
  if (e.encoding == PLAIN && e.stored_bytes != e.plain_bytes) {
    return make_status(kReadMessageBuffer, kMalformed,
                       "column '%s': section kind %u is PLAIN but declares %llu stored bytes and "
                       "%llu plain bytes",
                       name, e.kind, ull(e.stored_bytes), ull(e.plain_bytes));
  }
  VELTO_RETURN_IF_ERROR(check_section_region(view, e, name));
  const uint8_t* bytes = view.file + e.offset;
  // Deferral applies only to PLAIN, whose stored bytes are copied verbatim, so the checksum can be
  // computed during that copy (decode_section) or later by settle_checksum.
  const bool defer = defer_plain_checksum && e.encoding == PLAIN;
  if (!defer) {
    const uint64_t computed = checksum_xxh3_64(bytes, e.stored_bytes);
    if (computed != e.checksum) return checksum_failure(name, e.kind, e.checksum, computed);
  }
  out->found = true;
  out->bytes = bytes;
  out->stored_length = e.stored_bytes;
  out->plain_length = e.plain_bytes;
  out->encoding = e.encoding;
  out->kind = e.kind;
  out->checksum = e.checksum;
  out->checksum_pending = defer;
  return Status::Ok();
}

Status settle_checksum(SectionRef* ref, const char* name) {
  if (!ref->checksum_pending) return Status::Ok();
  // Cleared before hashing, so a second call returns Ok without hashing the bytes again.
  ref->checksum_pending = false;
  const uint64_t computed = checksum_xxh3_64(ref->bytes, ref->stored_length);
  if (computed != ref->checksum) return checksum_failure(name, ref->kind, ref->checksum, computed);
  return Status::Ok();
}

// Searches the data slice only; `out` is reset first, so not found means out->found is false.
// Entries of other kinds are skipped without being verified; a second entry of `kind` is refused
// after the first is settled.
Status find_section(const RowGroupView& view, const ColumnNode& node, const char* name,
                    uint16_t kind, SectionRef* out, bool defer_plain_checksum) {
  *out = SectionRef{};
  const uint32_t first = node.entry.first_section;
  const uint32_t count = node.entry.section_count;
  VELTO_RETURN_IF_ERROR(check_slice(name, "", first, count, view.sections.size()));
  for (uint64_t i = first; i < uint64_t{first} + count; ++i) {
    const SectionEntry& e = view.sections[i];
    if (e.kind != kind) continue;
    if (out->found) {
      // The first of the two is proven before the second is reported.
      VELTO_RETURN_IF_ERROR(settle_checksum(out, name));
      return make_status(kReadMessageBuffer, kMalformed, "column '%s' has two sections of kind %u",
                         name, kind);
    }
    VELTO_RETURN_IF_ERROR(verify_section(view, e, name, out, defer_plain_checksum));
  }
  return Status::Ok();
}

// Bounds only ZSTD and LZ4 before a buffer of plain_length is allocated; every other encoding
// passes unchanged here.
Status check_decodable(const SectionRef& ref, const char* name) {
  if (ref.encoding == ZSTD) {
    // Whole frames first, walked by their block headers alone; garbage after a whole frame is
    // stored bytes the frames do not account for, as zstd's decoder reports it.
    for (uint64_t at = 0; at < ref.stored_length;) {
      // Each step advances past one whole frame. An error at offset 0 means the first frame is
      // itself damaged.
      const size_t n = ZSTD_findFrameCompressedSize(ref.bytes + at, ref.stored_length - at);
      if (ZSTD_isError(n)) {
        const bool garbage = at != 0 && ZSTD_getErrorCode(n) == ZSTD_error_prefix_unknown;
        return make_status(
            kDecoderMessageBuffer, kMalformed, "zstd section failed to decode: %s",
            garbage ? ZSTD_getErrorString(ZSTD_error_srcSize_wrong) : ZSTD_getErrorName(n));
      }
      at += n;
    }
    // Only the first frame's header is consulted. An unknown or unreadable content size leaves the
    // decision to the bound below.
    const unsigned long long declared = ZSTD_getFrameContentSize(ref.bytes, ref.stored_length);
    if (declared != ZSTD_CONTENTSIZE_UNKNOWN && declared != ZSTD_CONTENTSIZE_ERROR &&
        declared != ref.plain_length) {
      return make_status(kDecoderMessageBuffer, kMalformed,
                         "zstd section decodes to %zu bytes but the directory declares %llu",
                         static_cast<size_t>(declared), ull(ref.plain_length));
    }
    // The header's content size is the writer's word; what the stored bytes can decode to
    // bounds the buffer whatever the header says.
    unsigned long long bound = ZSTD_decompressBound(ref.bytes, ref.stored_length);
    if (bound == ZSTD_CONTENTSIZE_ERROR) bound = 0;  // not a frame: it decodes to nothing
    // Caps the library's bound at 32,768 output bytes per stored byte; for example, 10 stored
    // bytes can yield at most 327,680. The division guards the multiplication against overflow.
    if (ref.stored_length <= UINT64_MAX / kZstdMaxExpansion &&
        ref.stored_length * kZstdMaxExpansion < bound) {
      bound = ref.stored_length * kZstdMaxExpansion;
    }
    if (ref.plain_length > bound) return cannot_decode_to(name, "zstd", ref);
  } else if (ref.encoding == LZ4) {
    // Both lengths are held under the block ceiling, which also keeps the product below from
    // overflowing.
    if (ref.stored_length > kLz4MaxBlockBytes || ref.plain_length > kLz4MaxBlockBytes) {
      return make_status(
          kDecoderMessageBuffer, kMalformed,
          "lz4 section declares %llu stored / %llu plain bytes, past the codec's 2GB block ceiling",
          ull(ref.stored_length), ull(ref.plain_length));
    }
    // A plain length of zero is refused for lz4.
    if (ref.plain_length == 0) {
      return make_status_text(kMalformed, "lz4 section declares zero plain bytes");
    }
    // A section of 100 stored bytes may declare at most 25,500 plain bytes.
    if (ref.plain_length > ref.stored_length * kLz4MaxExpansion) {
      return cannot_decode_to(name, "lz4", ref);
    }
  }
  return Status::Ok();
}

Status decode_section(const SectionRef& ref, const char* name, uint32_t count, uint64_t item_size,
                      void* destination) {
  return decode_section(ref, name, count, item_size, destination, nullptr);
}

// `destination` must hold plain_length bytes. With a pending checksum, a PLAIN copy hashes while
// copying and hands its chunks to `visit` as it goes. If the hash then fails, the destination has
// already been written.
Status decode_section(const SectionRef& ref, const char* name, uint32_t count, uint64_t item_size,
                      void* destination, const CopyChunkVisitor& visit) {
  auto* out = static_cast<uint8_t*>(destination);
  // Every encoding but a plain copy that proves its checksum shows its bytes once, whole.
  const auto whole = [&](Status s) {
    // The visitor runs only on success and never for an empty output.
    if (s.ok() && visit && ref.plain_length != 0) visit(out, ref.plain_length);
    return s;
  };
  switch (ref.encoding) {
    case PLAIN:
      if (ref.checksum_pending) {
        const uint64_t computed =
            copy_with_checksum(destination, ref.bytes, ref.plain_length, visit);
        if (computed != ref.checksum) {
          return checksum_failure(name, ref.kind, ref.checksum, computed);
        }
        return Status::Ok();
      }
      if (ref.plain_length != 0) std::memcpy(destination, ref.bytes, ref.plain_length);
      return whole(Status::Ok());
    case BITPACK:
      // The codes fill exactly the destination, whatever the column's item width.
      if (uint64_t{count} * 4 != ref.plain_length) {
        return make_status(kReadMessageBuffer, kMalformed,
                           "column '%s': bit-packed section decodes to %llu bytes but its buffer "
                           "holds %llu",
                           name, ull(uint64_t{count} * 4), ull(ref.plain_length));
      }
      return whole(bitpack_decode_codes(ref.bytes, ref.stored_length, count,
                                        static_cast<uint32_t*>(destination)));
    case DELTA_BITPACK:
      if (item_size != 4 && item_size != 8) {
        return make_status(kReadMessageBuffer, kMalformed,
                           "column '%s': delta section of %llu-byte items; only 4 and 8 are "
                           "decoded",
                           name, ull(item_size));
      }
      // The product is taken in 64 bits, so it can be compared with plain_length without wrapping.
      if (uint64_t{count} * item_size != ref.plain_length) {
        return make_status(kReadMessageBuffer, kMalformed,
                           "column '%s': delta section decodes to %llu bytes but its buffer holds "
                           "%llu",
                           name, ull(uint64_t{count} * item_size), ull(ref.plain_length));
      }
      return whole(
          delta_bitpack_decode(ref.bytes, ref.stored_length, count, item_size, destination));
    case ZSTD:
      // plain_length is passed as the capacity of `out`, which the caller sized to it.
      return whole(zstd_decode(ref.bytes, ref.stored_length, ref.plain_length, out));
    case LZ4:
      return whole(lz4_decode(ref.bytes, ref.stored_length, ref.plain_length, out));
    default:
      return unhandled_encoding(name, ref.encoding);
  }
}

// Prepares a section to be decoded into a byte vector. It takes a pointer because settling clears
// checksum_pending. Every return through `fail` first settles a pending checksum, so a checksum
// mismatch outranks the other error. An empty section returns Ok only after that settle.
Status check_byte_section(SectionRef* ref, const char* name) {
  // Failures before the decode report a pending checksum first, as the lookup would have.
  auto fail = [&](Status s) {
    Status checksum = settle_checksum(ref, name);
    return checksum.ok() ? s : checksum;
  };
  if (ref->plain_length == 0) return fail(Status::Ok());
  if (ref->encoding > kLastSectionEncoding) return fail(unhandled_encoding(name, ref->encoding));
  // The bit-packed decoders need an item count, and a byte vector gives none, so these encodings
  // are refused here.
  if (ref->encoding == BITPACK || ref->encoding == DELTA_BITPACK) {
    return fail(make_status(kReadMessageBuffer, kMalformed,
                            "column '%s': section kind %u uses encoding %u, which only selection "
                            "and data sections carry",
                            name, ref->kind, ref->encoding));
  }
  Status s = check_decodable(*ref, name);
  if (!s.ok()) return fail(std::move(s));
  // Held under PTRDIFF_MAX so that a vector of this many bytes can be sized.
  if (ref->plain_length > static_cast<uint64_t>(PTRDIFF_MAX)) {
    return fail(too_large(ref->plain_length));
  }
  return Status::Ok();
}

Status decode_section_bytes(const SectionRef& ref, const char* name, std::vector<uint8_t>* out) {
  // Works on a copy, so the caller's ref keeps its pending flag.
  SectionRef r = ref;
  VELTO_RETURN_IF_ERROR(check_byte_section(&r, name));
  return decode_checked_section_bytes(r, name, out);
}

// Expects a ref that check_byte_section has passed, so only PLAIN, ZSTD and LZ4 arrive here. That
// is why count and item_size are passed as zero.
Status decode_checked_section_bytes(const SectionRef& ref, const char* name,
                                    std::vector<uint8_t>* out) {
  SectionRef r = ref;
  if (r.plain_length == 0) {
    out->clear();
    return Status::Ok();
  }
  // If the allocation fails, a section whose pending checksum fails returns that mismatch;
  // otherwise the bad_alloc is rethrown.
  try {
    out->resize(r.plain_length);
  } catch (const std::bad_alloc&) {
    // A section that fails its checksum is reported as such, whatever memory it would need.
    VELTO_RETURN_IF_ERROR(settle_checksum(&r, name));
    throw;
  }
  return decode_section(r, name, 0, 0, out->data());
}

// Replaces the buffer in `slot` with one of at least `size` bytes. The old buffer is freed only
// after the new allocation succeeds, so on any failure *slot is untouched.
Status alloc_decode_buffer(uint64_t size, void** slot) {
  // Rounding a size this large would wrap, and no allocation can serve it.
  if (size > static_cast<uint64_t>(PTRDIFF_MAX)) return too_large(size);
  // Rounded up to a multiple of 8, with a minimum of 8: size 13 gives 16 bytes, and size 0 gives
  // 8, all zeroed.
  uint64_t n = (size + 7) & ~uint64_t{7};
  if (n == 0) n = 8;
  void* p = halvek_malloc(n);
  if (p == nullptr) return too_large(n);
  // Every byte is written, by the memset below or by the decode that follows.
  advise_block_pages(p, n, n);
  // Zeroes only the tail past `size`; the decode is expected to fill the first `size` bytes.
  std::memset(static_cast<uint8_t*>(p) + size, 0, n - size);
  halvek_free(*slot);
  *slot = p;
  return Status::Ok();
}

}  // namespace velto
