#include "utf_convert.h"

#include <algorithm>

#include <utf8.h>

#include "utf16_units.h"

namespace utfconv {

std::int64_t Utf8Size(const char16_t* p, std::size_t n) {
    std::int64_t iBytes = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const char16_t c = p[i];
        if (c < 0x80) {
            iBytes += 1;
        } else if (c < 0x800) {
            iBytes += 2;
        } else if (utf16::IsHighSurrogate(c)) {
            if (i + 1 >= n || !utf16::IsLowSurrogate(p[i + 1])) return -1;
            ++i;
            iBytes += 4;
        } else if (utf16::IsLowSurrogate(c)) {
            return -1;  // a low surrogate with no high one before it
        } else {
            iBytes += 3;
        }
    }
    return iBytes;
}

void Utf16ToUtf8(const char16_t* p, std::size_t n, char* dest) {
    // Utf8Size has validated the units, so the unchecked form cannot go wrong here.
    utf8::unchecked::utf16to8(p, p + n, dest);
}

bool IsValidUtf8(const char* p, std::size_t n) {
    std::size_t i = 0;
    while (i < n && static_cast<unsigned char>(p[i]) < 0x80) ++i;  // the common all-ASCII run
    return i == n || utf8::is_valid(p + i, p + n);
}

void Utf8ToUtf16Into(const char* p, std::size_t n, char16_t* dest) {
    // Never more UTF-16 units than UTF-8 bytes, so n units always suffice. Most cells are plain
    // ASCII: copy that run unit for unit and let the full decoder see only what follows it.
    std::size_t i = 0;
    while (i < n && static_cast<unsigned char>(p[i]) < 0x80) {
        dest[i] = static_cast<char16_t>(p[i]);
        ++i;
    }
    if (i == n) return;
    try {
        utf8::utf8to16(p + i, p + n, dest + i);
    } catch (const utf8::exception&) {
        // Part of the text may have been written before the fault; what fails reads as empty.
        std::fill(dest, dest + n, u'\0');
    }
}

}  // namespace utfconv
