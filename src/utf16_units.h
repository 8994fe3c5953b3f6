// UTF-16 code units: which are halves of a surrogate pair, and how a pair maps to its code point.
// Plain integers in and out, so that char16_t texts, units read from bytes and decoded UTF-8
// code points all use the same rules.
#pragma once

#include <cstdint>

namespace utf16 {

inline constexpr std::uint32_t kFirstSupplementary = 0x10000;  // the first code point needing a pair
inline constexpr std::uint32_t kLastCodePoint = 0x10FFFF;

constexpr bool IsHighSurrogate(std::uint32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
constexpr bool IsLowSurrogate(std::uint32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }
constexpr bool IsSurrogate(std::uint32_t u) { return u >= 0xD800 && u <= 0xDFFF; }

// The code point of a high and a low surrogate (which the caller has checked).
constexpr std::uint32_t CombineSurrogates(std::uint32_t high, std::uint32_t low) {
    return kFirstSupplementary + ((high - 0xD800) << 10) + (low - 0xDC00);
}

// The two units of a code point from kFirstSupplementary to kLastCodePoint.
constexpr std::uint32_t HighSurrogateOf(std::uint32_t cp) { return 0xD800 + ((cp - kFirstSupplementary) >> 10); }
constexpr std::uint32_t LowSurrogateOf(std::uint32_t cp) { return 0xDC00 + ((cp - kFirstSupplementary) & 0x3FF); }

}  // namespace utf16
