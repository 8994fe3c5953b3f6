// Letter case of ASCII letters only: the rule for names, keys and arguments throughout, which
// never folds other letters, so it holds for UTF-8 bytes and UTF-16 units alike.
#pragma once

#include <cstddef>
#include <string_view>

template <class Unit>
constexpr Unit AsciiLower(Unit c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<Unit>(c - 'A' + 'a') : c;
}

template <class Unit>
constexpr bool StartsWithAsciiNoCase(std::basic_string_view<Unit> s, std::basic_string_view<Unit> prefix) {
    if (s.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (AsciiLower(s[i]) != AsciiLower(prefix[i])) return false;
    return true;
}

// The forms callers use (texts, literals and views convert to them); the UTF-16 one for the
// client dialog's fields.
constexpr bool StartsWithAsciiNoCase(std::string_view s, std::string_view prefix) {
    return StartsWithAsciiNoCase<char>(s, prefix);
}
constexpr bool StartsWithAsciiNoCase(std::u16string_view s, std::u16string_view prefix) {
    return StartsWithAsciiNoCase<char16_t>(s, prefix);
}

constexpr bool EqualsAsciiNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && StartsWithAsciiNoCase<char>(a, b);
}
