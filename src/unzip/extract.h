// The extraction driver's helpers: folder walking, the tokenizer it uses, DOS date-time and attributes.
#pragma once

#include <cstdint>
#include <string>

#include "platform.h"

// Splits text at delimiter like a classic tokenizer: text starts a new string (nullptr goes on with the saved
// place, held in one global). Overwrites each delimiter found with NUL. Consecutive delimiters give empty pieces;
// the last piece is delivered once, then nullptr.
char* NextToken(char* text, char delimiter);
// Makes path the process's current folder / creates one folder. 0 or the system's error code.
int EnterFolder(const std::string& path);
int MakeFolder(const std::string& path);
// Enters or creates, top down, each folder of outName before its last backslash. Leaves the process's current
// folder at the deepest folder entered.
void CreateFolderPath(const std::string& outName);
// Splits a DOS date-time (time in the low 16 bits, date in the high 16 bits).
plat::LocalTime UnpackDosDateTime(std::uint32_t dateTime);
// Sets the open file's last-write time from a DOS date-time taken as local time; failures are ignored.
void SetFileDosTime(plat::File file, std::uint32_t dateTime);
// Sets a file's DOS attributes (0 too); failures are ignored.
void SetEntryAttributes(const std::string& name, std::uint16_t attr);
