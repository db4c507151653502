// Whether a byte string is well-formed UTF-8, as a strict decoder takes it: no overlong forms,
// no surrogates (U+D800 to U+DFFF), nothing past U+10FFFF, no cut sequence.
#pragma once

#include <cstddef>
#include <string_view>

namespace velto {

// The offset of the first byte of the first sequence that does not decode, or npos when every
// byte does.
size_t utf8_invalid_offset(std::string_view bytes);

}  // namespace velto
