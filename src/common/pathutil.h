// Path and file routines of the update run: folder part, folder chains, delete, rename, starting a program.
//
// All of them are silent: they report by their result and never show a message or let a failing file-system
// call escape. Names are 8-bit strings with backslash separators (see platform.h).
#pragma once

#include <string>

// The folder part of path, ending before the name that holds the first "." of the whole path; see the
// rules in pathutil.cpp. Possibly empty.
std::string FilePathPart(const std::string& path);
// Makes dir absolute (the current folder replaces a name that is not) and ends it with a backslash.
void NormaliseDir(std::string& dir);
// Creates every missing folder along path, outermost first, as far as the system allows.
void CreateDirChain(const std::string& path);
// True when the file can be opened for reading and writing and its length is 0.
bool IsEmptyFile(const std::string& name);
// True when the file was deleted; a file that cannot be opened for reading is left alone.
bool EraseFile(const std::string& name);
// True when source now bears the target name; an empty source never replaces anything.
bool RenameFileReplacing(const std::string& source, const std::string& target);
// RenameFileReplacing when a file source exists, otherwise false.
bool RenameIfExists(const std::string& source, const std::string& target);
// Whether a name appended to a folder leads out of it: it starts with a separator ("\" or "/") or has a drive
// ("x:"), or one of its components ("\" or "/" between them) is only dots and blanks with two dots or more.
// Windows drops trailing dots and blanks from a component, so ". ." and "..." come out as "..". One rule for the
// update list's words and the archives' entry names alike.
bool LeavesFolder(const std::string& name);
// The name a running program's file gets when a new version takes its place: program + ".old", in its folder.
std::string MovedAsideName(const std::string& program);
// Whether a backslash-separated component of name is one of the device names Windows reserves in every folder
// (CON, PRN, AUX, NUL, COM1-9, LPT1-9, CONIN$, CONOUT$; any case, with any extension, with blanks before it):
// such a name opens the device, not a file.
bool NamesDevice(const std::string& name);
// Starts file through the shell with parameters, working folder and show command; the outcome is not looked at.
void StartProgram(const std::string& file, const std::string& parameters, const std::string& folder, int show);
