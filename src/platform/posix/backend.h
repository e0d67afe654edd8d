// What the parts of the POSIX back end share: the code page conversion and the resolution of program names onto
// the file system. Internal to the back end; the core sees only platform.h.
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform.h"

namespace plat::posix {

// ---- Windows-1252 <-> UTF-8 (codepage.cpp) ---------------------------------------------------------------------

// Program text on this back end is Windows-1252, with one addition for names an archive gives in UTF-8
// (NameFromUtf8): a character the code page lacks travels as the byte ESC (0x1B) followed by the character's
// UTF-8. Windows refuses control characters in names, so no name that works there means anything else here; an
// ESC that carries no such character stands for itself, as in the plain code page.

// The length of the carried character at s[i] (ESC and the UTF-8 of a character Windows-1252 lacks), or 0.
std::size_t CarriedLength(std::string_view s, std::size_t i);

// Appends s (program text) to out as UTF-8.
void AppendProgramAsUtf8(std::string& out, std::string_view s);
std::string ProgramToUtf8(const std::string& s);

// Decodes UTF-8 into program text. Malformed bytes become '?', and so do characters Windows-1252 lacks unless
// carry is set (then they are carried), as the system's converter does; exact is cleared when a '?' was put in.
std::string Utf8ToProgram(const std::string& s, bool* exact = nullptr, bool carry = false);

// Case folding of Windows-1252 for name look-up; carried characters are compared as they stand.
unsigned char FoldCp1252(unsigned char c);
std::string FoldedName(std::string_view name);

// ---- Files (files.cpp) ----------------------------------------------------------------------------------------

// The system's descriptor of an open file, -1 for NoFile.
int Descriptor(File f);

// ---- The namespace (names.cpp) ---------------------------------------------------------------------------------

// The process's working folder as a POSIX path.
std::string WorkingFolder();

// Whether a POSIX path names anything (a dangling link counts).
bool Exists(const std::string& native);

std::string Join(const std::string& folder, const std::string& name);

// The folder of an absolute POSIX path ("/" for "/" itself and for names directly below it).
std::string ParentOf(const std::string& native);

// The names of a path between separators, without empty ones and ".", in order; ".." is kept for the caller.
std::vector<std::string> Components(const std::string& path, char separator);


// What Resolve learnt about the name it resolved, so that its caller need not look again.
enum class Found { Unknown, Exists, Missing };

// The lexical half of Resolve: the starting folder and the components of name, and the path they spell as
// written. Returns 0 or the error a Windows call would give for the name.
int SplitName(const std::string& name, std::string& base, std::vector<std::string>& comps, std::string& written);

// Maps a program name onto an absolute POSIX path. "." and ".." are taken lexically, as Windows does before it
// looks anything up; each other component is converted to UTF-8 and, when it does not exist as written, matched
// case-insensitively against its folder. Returns 0 or the error a Windows call would give for the name.
// found and st, when given, receive what the look-up learnt (st is filled when found is Exists); making says the
// name is about to be made, so that a new name in a folder whose listing is kept costs no look-up of its own.
int Resolve(const std::string& name, std::string& native, Found* found = nullptr, struct stat* st = nullptr,
            bool making = false);

// stat() of a resolved name, from what Resolve learnt where it can.
bool StatResolved(const std::string& native, Found found, const struct stat& known, struct stat& st);

// The Windows error for a failed call on native (a resolved name).
int MapErrno(int err, const std::string& native);

// Whether err says there is no room for more data: a full disk, a quota, the file-size limit (ErrorDiskFull).
bool NoRoom(int err);

}  // namespace plat::posix
