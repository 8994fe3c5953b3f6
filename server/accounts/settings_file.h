// Reading and writing Settings.ini: the server's users and its "ServerPort".
//
// The file may be edited by hand or written by other tools, so a write changes nothing but the
// values it sets: every other byte stays where it was. That covers comments, blank lines, lines
// without "=", keys before the first section, all but the last of duplicate keys, NUL bytes,
// bytes that are not UTF-8, the spacing around "=", the line ends (LF, CR LF or a lone CR, also
// mixed), and a last line without a line end. A value that is set replaces only the value's bytes
// on its line; a key that is new goes after the last key of its section (the last block of it,
// when the section occurs more than once); a section that is new goes at the end of the file,
// after a blank line. New lines end in CR LF when the file's first line does, else in LF.
//
// Encodings: UTF-8 with or without a byte-order mark, and UTF-16LE or UTF-16BE with a byte-order
// mark, each written back as it came (mark included). A UTF-16 file is held as UTF-8, with any
// unpaired surrogate kept in the generalised three-byte form and an odd last byte kept aside, so
// that it too comes back unit for unit. What is refused (Load fails, Save then refuses): text
// that looks like UTF-16 without a mark, UTF-32, a file that cannot be read (rights, I/O error),
// that is no regular file or that is larger than 64 MiB. Problem() then says why.
//
// Reading follows the platform's INI reader: a line's leading blanks are skipped; ';' or '#'
// starts a comment; "[name]" opens a section (blanks around the name dropped, anything after "]"
// ignored, a line without "]" is no header); otherwise "key=value" with blanks around both
// dropped, and a line without "=" or with an empty key gives nothing. Section and key names match
// with ASCII letters folded; a section that occurs again continues the same section; of
// duplicate keys the last one counts. Keys before the first header are in the section "".
//
// Every write is atomic: the new content goes to a temporary file "<name>.XXXXXX" beside the
// target (six letters and digits, the first an upper-case letter), which is flushed to disk and
// then renamed over the old one. A crash, a full disk or a refused write leaves the old file or
// the new one, never a truncated one. Every write gives the file mode 0600, whatever mode it had
// (it holds password-equivalent digests); the owner is kept when the process may set it.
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

// The section of Settings.ini that holds the server's own keys (the users have sections of their own).
inline constexpr std::string_view kQuorvelSection = "Quorvel";

// One settings file held in memory: load, look at and change it, then save it back in one piece.
class CSettingsFile {
public:
    CSettingsFile();
    ~CSettingsFile();
    CSettingsFile(const CSettingsFile&) = delete;
    CSettingsFile& operator=(const CSettingsFile&) = delete;

    // Reads the file at strPath and remembers the path for Save. A file that does not exist
    // gives an empty document and true (Save then creates it). False when the file exists but
    // cannot be read or kept as it is (see above), or the path is empty: the document is then
    // empty and Save refuses, so such a file is never replaced by one that lacks its content.
    bool Load(const std::string& strPath);
    // After a failed Load: why, as "line N: ..." when a line is at fault, else the reason alone
    // (the path is not included). Empty after a successful Load.
    const std::string& Problem() const;
    // The line at fault after a failed Load (from 1), or 0 when the file could not be read at
    // all (absent rights, no regular file, too large): then nothing of it is known.
    std::size_t ProblemLine() const;
    // True when the loaded file existed (false for a new document).
    bool Existed() const;
    // The mode bits the loaded file had on disk (0 for a new document).
    unsigned DiskMode() const;
    // Where Save writes: the loaded path with symbolic links resolved.
    const std::string& TargetPath() const;

    // The value of a key (its raw bytes, surrounding blanks removed), or nullopt when the key or
    // its section is absent.
    std::optional<std::string> GetValue(std::string_view strSection, std::string_view strKey) const;
    // Replaces the value of a key in place (whatever the letter case of its stored name), or adds
    // the key at the end of its section, adding the section at the end of the file when missing.
    // False, and nothing changed, for a text that would not read back as itself: a line break or
    // NUL anywhere, an empty section or key, a "]" in the section name, an "=" in the key, a key
    // beginning with ';', '#' or '[', blanks around a section or key name, and, in a UTF-16
    // file, text that is not valid UTF-8. (Blanks around a value are not kept either, but that is
    // left to the caller.)
    bool SetValue(std::string_view strSection, std::string_view strKey, std::string_view strValue);
    // The names of all sections, in file order, spelled as first met ("" when keys come before
    // the first header).
    std::vector<std::string> SectionNames() const;
    // The line number (from 1) of a section's first header; 0 when it has none or is absent.
    std::size_t SectionLine(std::string_view strSection) const;

    // Writes the document atomically to the loaded path. False (the old file untouched) when
    // Load failed or any step of the write fails; *pError, when given, then says why.
    bool Save(std::string* pError = nullptr);

private:
    struct Impl;
    std::unique_ptr<Impl> m_pImpl;
};

// Removes what an interrupted save can leave beside the settings file (the target of its
// symbolic link, if it is one): files named "<name>.XXXXXX" with six ASCII letters or digits,
// at least one an upper-case letter, that are plain files of this process's user, with one link
// and no rights for group or others. An operator's copy such as "Settings.ini.backup" (no
// capital) or a readable "Settings.ini.Before" stays. Only call this while holding the file's
// CSettingsLock, so that no other save can be under way. The names removed, for the log.
std::vector<std::string> RemoveStaleSaveFiles(const std::string& strSettingsPath);

// Reads a number as the platform's private-profile integer reader does: leading blanks, an
// optional sign, then decimal digits up to the first other character. No digits gives 0; a
// negative number gives 0; a number above 4294967295 gives 4294967295.
std::uint32_t ParseSettingsUInt(std::string_view strText);

// The same reading, but signed and kept to its low 32 bits (so "-1" and "4294967295" both give
// -1): for values written in signed decimal, such as user rights. No digits gives 0.
std::int32_t ParseSettingsInt(std::string_view strText);

// The integer value of a key of a loaded file, read with ParseSettingsUInt; uDefault when the
// section or the key is absent or the value is empty (a file whose Load failed has no keys).
std::uint32_t SettingsUInt(const CSettingsFile& file, std::string_view strSection, std::string_view strKey,
                           std::uint32_t uDefault);

// The integer value of a key, read with ParseSettingsUInt; uDefault when the file, the section
// or the key is absent, the value is empty, or the file cannot be read.
std::uint32_t ReadSettingsUInt(const std::string& strPath, std::string_view strSection, std::string_view strKey,
                               std::uint32_t uDefault);

// Sets one key, creating the file, the section or the key when missing and keeping everything
// else. True when the file was written.
bool WriteSettingsValue(const std::string& strPath, std::string_view strSection, std::string_view strKey,
                        std::string_view strValue);

// The folder of a path (all before its last slash; "/" for a name at the root, "." for a bare
// name) and its last part (all after that slash): the settings file's folder holds its lock,
// its temporary files and its control socket.
std::string DirectoryOf(std::string_view strPath);
std::string BaseNameOf(std::string_view strPath);

// A UTF-16 path as the file system takes it (UTF-8). Empty when the text is not valid UTF-16.
std::string SettingsPathFromWide(std::u16string_view strPath);
