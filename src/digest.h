// The password digest both programs use: SHA-512 of the password's UTF-16LE code units, written as
// 128 lowercase hexadecimal digits. No salt and no iterations, so one password gives one text;
// the server stores and compares these texts, and clients send them instead of passwords.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

inline constexpr int kDigestChars = 128;

// Writes the 128 digits and a terminating null into pOut (at least 129 units) and returns 0.
// Returns -1 when strPassword is null, leaving pOut untouched.
std::int32_t MakePasswordDigest(const char16_t* strPassword, char16_t* pOut);

// The same digest as 8-bit text, for the wire and for comparisons.
std::string PasswordDigestHex(std::u16string_view password);
