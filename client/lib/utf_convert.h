// The two text conversions of the client library, in the form the wire needs.
#pragma once

#include <cstddef>
#include <cstdint>

namespace utfconv {

// Bytes of the UTF-8 form of n UTF-16 units, without a terminator; -1 when the units are not
// valid UTF-16 (an unpaired surrogate).
std::int64_t Utf8Size(const char16_t* p, std::size_t n);

// Converts n valid UTF-16 units (checked by Utf8Size) into dest, which has room for Utf8Size bytes.
void Utf16ToUtf8(const char16_t* p, std::size_t n, char* dest);

// Converts the n bytes of UTF-8 at p into dest, which holds at least n units and is zero-filled.
// A text that is not valid UTF-8 leaves dest all zero, so it reads as empty.
void Utf8ToUtf16Into(const char* p, std::size_t n, char16_t* dest);

// Whether the n bytes at p are valid UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool IsValidUtf8(const char* p, std::size_t n);

}  // namespace utfconv
