#pragma once
// UTF-8 as names arrive in it: a file or port name is only bytes, and whoever shows one must
// tell the valid sequences from the stray bytes the same way.
//
// Thread safety: a pure function.

#include <cstddef>
#include <cstdint>
#include <string_view>

// The length of the valid UTF-8 sequence at text[at] (1 for ASCII), its code point in cp; 0
// when none starts there: no overlong forms, no surrogates, nothing past U+10FFFF.
std::size_t Utf8SequenceLength(std::string_view text, std::size_t at, std::uint32_t& cp);
