// The run log: one time-stamped line per event of the update run, appended to InstallDir + "update.log".
//
// A user or the support desk reads it after a run that "did nothing": which list, which downloads with which HTTP
// status, which archives with which messages, whether the main program was started. Writing it is best effort: a
// log that cannot be opened or written is skipped silently and never changes the run.
#pragma once

#include <cstdint>
#include <string>

// The log's file name in InstallDir.
constexpr const char* RunLogName = "update.log";
// The log is cut back to about its last RunLogKeep bytes (whole lines) once it grows beyond RunLogLimit.
constexpr std::int64_t RunLogLimit = 256 * 1024;
constexpr std::int64_t RunLogKeep = 192 * 1024;

// Appends "YYYY-MM-DD hh:mm:ss event" (local time) as one line to InstallDir + RunLogName. Line breaks and other
// control characters in event become blanks, so one event is always one line. Nothing is written while InstallDir
// is empty.
void RunLog(const std::string& event);
