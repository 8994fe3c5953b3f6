// One UTF-8 sequence decoded: the server's log (which escapes what is not UTF-8) and the settings
// file's UTF-16 form (which holds UTF-16 as UTF-8) read byte sequences by the same rules.
#pragma once

#include <cstddef>
#include <cstdint>

#include "utf16_units.h"

namespace utf8seq {

// The length (1 to 4) of the shortest-form sequence of a code point up to U+10FFFF at p, of the
// nLeft bytes there (at least one), with its code point in cp; 0 when the bytes there are no such
// sequence. Encoded surrogates (ED A0 80 to ED BF BF) are taken: the generalised form writes
// unpaired ones so, and strict UTF-8 refuses them with utf16::IsSurrogate(cp).
inline std::size_t DecodeAt(const unsigned char* p, std::size_t nLeft, std::uint32_t& cp) {
    const unsigned char c = p[0];
    std::size_t n;
    if (c < 0x80) {
        cp = c;
        return 1;
    }
    if (c >= 0xC2 && c <= 0xDF)
        n = 2, cp = c & 0x1Fu;
    else if (c >= 0xE0 && c <= 0xEF)
        n = 3, cp = c & 0x0Fu;
    else if (c >= 0xF0 && c <= 0xF4)
        n = 4, cp = c & 0x07u;
    else
        return 0;
    if (nLeft < n) return 0;
    for (std::size_t i = 1; i < n; ++i) {
        if ((p[i] & 0xC0u) != 0x80u) return 0;
        cp = (cp << 6) | (p[i] & 0x3Fu);
    }
    if ((n == 3 && cp < 0x800) || (n == 4 && (cp < utf16::kFirstSupplementary || cp > utf16::kLastCodePoint))) return 0;
    return n;
}

}  // namespace utf8seq
