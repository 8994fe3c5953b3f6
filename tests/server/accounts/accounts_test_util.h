// File helpers shared by the user-store and settings-file tests.
#pragma once

#include <string>

#include <utf8.h>

#include "testutil.h"

namespace accounts_test {

// SHA-512 of the UTF-16LE bytes, as printed by `printf 'a\0b\0c\0' | sha512sum` and friends.
inline const std::string kDigestAbc =
    "add8b8154df7a734d2947a981f4e61c5366710d610040e5b54894d1006e89283"
    "cba082287ed5dd4c25cdaa5af56d24ab9fbedc56897130b0b5f3e50c7f9ee6df";
inline const std::string kDigestEmpty =
    "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce"
    "47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e";
inline const std::string kDigestSecret =
    "d984e6c7dcd83fdc5d7fa8c11e6695ee0db9f5ef62449ac6564eed50a415b4d7"
    "c4c472ce14e380b1df1ab2436e5edc3cd22d5e2cb0b1ea1542682ffa470f3727";

using testutil::ModeOf;
using testutil::ReadFile;
using testutil::WriteFile;

inline std::u16string U16(const std::string& utf8) { return utf8::utf8to16(utf8); }
inline std::string U8(const std::u16string& utf16) { return utf8::utf16to8(utf16); }

}  // namespace accounts_test
