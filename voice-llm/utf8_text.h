#pragma once

#include <string>
#include <string_view>

namespace voicellm {

// True when `bytes` is well-formed UTF-8 (no overlong forms, surrogates or values
// above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// `bytes` as UTF-8 text: every maximal ill-formed subsequence becomes one U+FFFD,
// the substitution the Unicode standard recommends; well-formed input comes back
// unchanged.
std::string utf8_with_replacements(std::string_view bytes);

}  // namespace voicellm
