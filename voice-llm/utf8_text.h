#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace voicellm {

// True when `bytes` is well-formed UTF-8 (no overlong forms, surrogates or values
// above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// The offset of the first byte of `bytes` that does not start a well-formed UTF-8
// sequence, or std::string_view::npos when there is none.
std::size_t first_invalid_utf8(std::string_view bytes);

// `bytes` as UTF-8 text: every maximal ill-formed subsequence becomes one U+FFFD,
// the substitution the Unicode standard recommends; well-formed input comes back
// unchanged.
std::string utf8_with_replacements(std::string_view bytes);

}  // namespace voicellm
