/*
 * Turns decimal text into integers, either leniently or strictly. The lenient readers share
 * ReadSignedPrefix, which gathers a sign and a 64-bit magnitude; each then maps these into its own
 * range by clamping or wrapping. The strict readers, Digits and WholeInRange, scan on their own
 * and give nullopt rather than a partial value.
 */
#include "decimal.h"

#include <charconv>
#include <limits>
#include <string>
#include <system_error>

namespace decimal {

namespace {

struct Reading {
    bool bDigits = false;
    bool bNegative = false;
    std::uint64_t uMagnitude = 0;  // saturates at the 64-bit maximum
};

// Blanks (as isBlank says), one sign, digits up to the first other character.
template <class Char, class IsBlank>
Reading ReadSignedPrefix(std::basic_string_view<Char> text, IsBlank isBlank) {
    Reading r;
    std::size_t i = 0;
    while (i < text.size() && isBlank(text[i])) ++i;
    // The index moves past one sign at most, so "+-5" stops at the minus and yields no digits.
    if (i < text.size() && (text[i] == Char('+') || text[i] == Char('-'))) r.bNegative = text[i++] == Char('-');
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    for (; i < text.size() && text[i] >= Char('0') && text[i] <= Char('9'); ++i) {
        r.bDigits = true;
        const auto digit = static_cast<std::uint64_t>(text[i] - Char('0'));
        // Dividing first tests for overflow without causing it: after 1844674407370955161 a digit
        // 5 still fits, while a 6 saturates. Once at kMax the test holds for every further digit.
        r.uMagnitude = r.uMagnitude > (kMax - digit) / 10 ? kMax : r.uMagnitude * 10 + digit;
    }
    return r;
}

template <class Char>
bool IsProfileBlank(Char c) {
    return c == Char(' ') || c == Char('\t');
}

template <class Char>
bool IsCSpace(Char c) {
    return c == Char(' ') || (c >= Char('\t') && c <= Char('\r'));
}

template <class Char>
std::int32_t ClampedLong32(std::basic_string_view<Char> text) {
    const Reading r = ReadSignedPrefix(text, IsCSpace<Char>);
    constexpr std::uint64_t kMaxUp = INT32_MAX, kMaxDown = std::uint64_t{INT32_MAX} + 1;
    // 2147483648 has to be caught before the cast, because its positive value does not fit an
    // int32_t that could then be negated.
    if (r.bNegative) return r.uMagnitude >= kMaxDown ? INT32_MIN : -static_cast<std::int32_t>(r.uMagnitude);
    return r.uMagnitude >= kMaxUp ? INT32_MAX : static_cast<std::int32_t>(r.uMagnitude);
}

}  // namespace

std::uint32_t ProfileUInt(std::string_view text) {
    const Reading r = ReadSignedPrefix(text, IsProfileBlank<char>);
    if (!r.bDigits || r.bNegative) return 0;
    return r.uMagnitude > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(r.uMagnitude);
}

std::int32_t ProfileInt(std::string_view text) {
    const Reading r = ReadSignedPrefix(text, IsProfileBlank<char>);
    if (!r.bDigits) return 0;
    std::uint32_t low = static_cast<std::uint32_t>(r.uMagnitude & 0xFFFFFFFFu);
    // Unsigned subtraction wraps by definition, so "-4294967295" gives 1.
    if (r.bNegative) low = 0u - low;
    return static_cast<std::int32_t>(low);  // two's complement wrap, as the file's writer meant
}

std::int32_t CLong32(std::string_view text) { return ClampedLong32(text); }
std::int32_t CLong32(std::u16string_view text) { return ClampedLong32(text); }

std::optional<std::uint64_t> Digits(std::string_view text, std::size_t nMaxDigits) {
    if (text.empty() || text.size() > nMaxDigits || text.size() > 19) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return n;
}

std::optional<long long> WholeInRange(std::string_view text, long long lo, long long hi) {
    long long v = 0;
    const char* end = text.data() + text.size();
    const auto r = std::from_chars(text.data(), end, v);
    // Each test is needed: "80x" parses but stops before end, and an overflowing number leaves v
    // at 0, which may lie within lo and hi.
    if (r.ec != std::errc() || r.ptr != end || v < lo || v > hi) return std::nullopt;
    return v;
}

}  // namespace decimal
