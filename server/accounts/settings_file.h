// Reading and writing Settings.ini: the server's users and its "ServerPort".
//
// The file may be edited by hand, so a write keeps everything it does not set: other keys and
// sections, the comments before entries (and a comment block at the very end), the spelling of
// names, a byte-order mark when the file had one. Section and key names are matched with ASCII
// letters folded; values are UTF-8 bytes and pass through unchanged. What a write does change:
// `k = v` and `k=v` are both written as `k=v`, CRLF becomes LF, blank lines between entries are
// normalised, and lines that are neither a section, a key nor a comment are dropped.
//
// Every write is atomic: the new content goes to a temporary file beside the target, which is
// flushed to disk and then renamed over the old one. A crash, a full disk or a refused write can
// leave the old file or the new one, never a truncated one. A file created here gets mode 0600
// (it holds password-equivalent digests); an existing file keeps its mode (and, when the process
// may set it, its owner). A file that exists but cannot be read is never overwritten.
//
// Paths are file-system paths as the OS takes them (UTF-8 here). None of these functions throws
// except std::bad_alloc; none is safe to use on one CSettingsFile from two threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// One settings file held in memory: load, look at and change it, then save it back in one piece.
class CSettingsFile {
public:
    CSettingsFile();
    ~CSettingsFile();
    CSettingsFile(const CSettingsFile&) = delete;
    CSettingsFile& operator=(const CSettingsFile&) = delete;

    // Reads the file at strPath and remembers the path for Save. A file that does not exist
    // gives an empty document and true (Save then creates it). False when the file exists but
    // cannot be read, or the path is empty: the document is then empty and Save refuses, so an
    // unreadable file is never replaced by one that lacks its content.
    bool Load(const std::string& strPath);

    // The value of a key (its raw bytes, surrounding blanks removed), or nullopt when the key or
    // its section is absent.
    std::optional<std::string> GetValue(std::string_view strSection, std::string_view strKey) const;
    // Replaces the value of a key in place (whatever the letter case of its stored name), or adds
    // the key at the end of its section, adding the section at the end of the file when missing.
    // False, and nothing changed, for a text that would not read back as itself: a line break or
    // NUL anywhere, a "]" in the section name, an "=" in the key, an empty key. (Blanks around a
    // value are not kept either, but that is left to the caller.)
    bool SetValue(std::string_view strSection, std::string_view strKey, std::string_view strValue);
    // The names of all sections, in file order, spelled as in the file.
    std::vector<std::string> SectionNames() const;

    // Writes the document atomically to the loaded path. False (the old file untouched) when
    // Load failed or any step of the write fails.
    bool Save();

private:
    struct Impl;
    std::unique_ptr<Impl> m_pImpl;
};

// Reads a number as the platform's private-profile integer reader does: leading blanks, an
// optional sign, then decimal digits up to the first other character. No digits gives 0; a
// negative number gives 0; a number above 4294967295 gives 4294967295.
std::uint32_t ParseSettingsUInt(std::string_view strText);

// The same reading, but signed and kept to its low 32 bits (so "-1" and "4294967295" both give
// -1): for values written in signed decimal, such as user rights. No digits gives 0.
std::int32_t ParseSettingsInt(std::string_view strText);

// The integer value of a key, read with ParseSettingsUInt; uDefault when the file, the section
// or the key is absent, the value is empty, or the file cannot be read.
std::uint32_t ReadSettingsUInt(const std::string& strPath, std::string_view strSection,
                               std::string_view strKey, std::uint32_t uDefault);

// Sets one key, creating the file, the section or the key when missing and keeping everything
// else. True when the file was written.
bool WriteSettingsValue(const std::string& strPath, std::string_view strSection,
                        std::string_view strKey, std::string_view strValue);

// A UTF-16 path as the file system takes it (UTF-8). Empty when the text is not valid UTF-16.
std::string SettingsPathFromWide(std::u16string_view strPath);
