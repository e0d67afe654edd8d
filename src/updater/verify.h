// Verified updates: the archive checks of list words 5 and 6, the update list's signature and its rollback guard.
//
// A list line may carry, after its target folder, the archive's SHA-256 (word 5, 64 hex digits in either case)
// and its size in bytes (word 6). Lines without them keep working; a program built with a publisher's key
// (NUBILON_UPDATE_PUBLIC_KEY) takes only a list signed with that key and only lines that carry word 5.
//
// Signatures are in the format of the minisign tool, which publishers sign with:
//   untrusted comment: <text>
//   <base64 of: algorithm "ED" or "Ed" (2 bytes), key id (8), Ed25519 signature (64)>
//   trusted comment: <text, e.g. "timestamp:1700000000	file:update.txt	hashed">
//   <base64 of: Ed25519 signature (64) over the signature above followed by the trusted comment's text>
// "ED" signs the BLAKE2b-512 hash of the file, "Ed" (older tools) the file itself. A public key is the base64 of
// "Ed" (2 bytes), key id (8), Ed25519 key (32). Lines may end with LF or CR LF.
//
// Used by the update run (downloadform.cpp) and the publisher's tool nubilon-list; all crypto goes through
// crypto.h. Nothing here shows a message: results say what held and, for logs and the tool, why not.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "crypto.h"

// ---- The program's key -----------------------------------------------------------------------------------------

// The base64 line of the publisher's public key the update list must be signed with, or "" when the program takes
// unsigned lists. It is fixed when the program is built (the CMake setting NUBILON_UPDATE_PUBLIC_KEY), by the key
// piece the program is linked with; nothing at run time (the list, the server, the environment) can set it.
const char* UpdatePublicKey();

// Fixed names beside the list in InstallDir.
constexpr const char* SignatureSuffix = ".minisig";     // update.txt's signature is update.txt.minisig
constexpr const char* ListStampName = "update.stamp";  // the highest timestamp of a signed list taken so far

// ---- Encodings ---------------------------------------------------------------------------------------------------

// Standard base64 (RFC 4648, with "=" padding, no blanks or line breaks). False for anything else, including
// non-zero bits in the last character's unused part, which no encoder writes.
bool DecodeBase64(const std::string& text, std::vector<std::uint8_t>& bytes);

// A SHA-256 written as exactly 64 hex digits, upper or lower case.
bool ParseSha256Hex(const std::string& text, crypto::Sha256Digest& digest);
// Lower-case hex, as the publisher's tool writes it.
std::string HexText(const crypto::Sha256Digest& digest);

// ---- Minisign keys and signatures ----------------------------------------------------------------------------

using MinisignKeyId = std::array<std::uint8_t, 8>;

struct MinisignPublicKey {
  MinisignKeyId keyId{};
  crypto::Ed25519PublicKey key{};
};

struct MinisignSignature {
  bool prehashed = false;  // "ED": the signature is over the BLAKE2b-512 hash of the file
  MinisignKeyId keyId{};
  crypto::Ed25519Signature signature{};
  std::string trustedComment;  // the text after "trusted comment: "
  crypto::Ed25519Signature globalSignature{};
};

// The public key's base64 line (blanks and a line end around it are allowed). False (why says what is wrong) for
// a wrong length, bad base64 or an algorithm other than "Ed".
bool ParseMinisignPublicKey(const std::string& line, MinisignPublicKey& key, std::string* why = nullptr);

// A whole signature file. False (why says what is wrong) when its four lines are not as above: comment prefixes,
// base64, lengths, algorithm "ED" or "Ed"; empty lines may follow, nothing else.
bool ParseMinisignSignature(const std::string& text, MinisignSignature& signature, std::string* why = nullptr);

// Whether signature is key's signature of content: same key id, the signature over content (or its BLAKE2b-512
// hash), the global signature over the trusted comment. why names the first thing that does not hold.
bool MinisignSignatureHolds(const MinisignPublicKey& key, const MinisignSignature& signature,
                            const std::string& content, std::string* why = nullptr);

// N of a "timestamp:N" field of a trusted comment (fields are separated by tabs), or -1 when there is none.
std::int64_t TrustedTimestamp(const std::string& trustedComment);

// ---- The update list's signature in the run ------------------------------------------------------------------

// Whether the list read from listPath (its bytes: listText) may be used by a program built with publicKeyLine:
// listPath + SignatureSuffix must hold a valid signature of listText by that key, and its timestamp must not be
// older than the one in the stamp file (ListStampName in the list's folder; a missing or damaged stamp counts as
// none). An accepted timestamp newer than the stamp is written to it (a failed write does not refuse the list).
// detail tells what was found, for the run log.
bool AcceptSignedList(const std::string& listPath, const std::string& listText, const std::string& publicKeyLine,
                      std::string& detail);

// The stamp file's value: the decimal timestamp on its first line; -1 when the file is missing or damaged.
std::int64_t ReadListStamp(const std::string& stampPath);
// Replaces the stamp file with value (through a temporary file, so that a crash never leaves half a number).
bool WriteListStamp(const std::string& stampPath, std::int64_t value);

// ---- Archive checks (list words 5 and 6) ---------------------------------------------------------------------

struct ArchiveCheck {
  bool hasHash = false;  // word 5 is a valid SHA-256
  crypto::Sha256Digest sha256{};
  std::int64_t size = -1;  // word 6 as a decimal size in bytes, -1 when absent or not a number
};

// Words 5 and 6 of a list line. Word 6 counts only together with a valid word 5.
ArchiveCheck ArchiveCheckOf(const std::string& line);

// The SHA-256 and length of a file, read in blocks; pump (may be empty) is called every megabyte so that a window
// stays responsive. False when the file cannot be opened or read.
bool HashFile(const std::string& path, crypto::Sha256Digest& digest, std::int64_t& size,
              const std::function<void()>& pump = {});

enum class ArchiveVerdict { Matches, Unreadable, SizeDiffers, HashDiffers };

// The file at path against check (which must have a hash): its size first (no need to read a file of the wrong
// length), then its SHA-256.
ArchiveVerdict CheckArchive(const std::string& path, const ArchiveCheck& check,
                            const std::function<void()>& pump = {});
// "matches", "cannot be read", "has another size", "has another SHA-256".
const char* ArchiveVerdictText(ArchiveVerdict verdict);
