// What each back end supplies to the one portable message-box routine (messagebox.cpp). Internal to the platform
// library; the core sees only platform.h.
#pragma once

#include <string>

namespace plat::backend {

// The value of an environment variable of this process, as the system holds it now ("" when unset).
std::string EnvironmentValue(const char* variable);

// Appends text to the file of this back end's own name (created when missing) with one write, so that lines of
// several processes never interleave. Failures are ignored: the log is for tests only.
void AppendInOneWrite(const std::string& nativeName, const std::string& text);

// The system's own modal box with one OK button (Win32), or its stand-in (POSIX: one line on stderr).
void ShowSystemMessageBox(const std::string& text);

}  // namespace plat::backend
