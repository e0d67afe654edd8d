// Archive checks, minisign signatures and the list's rollback guard (see verify.h).
#include "verify.h"

#include <cstring>

#include "platform.h"
#include "strutil.h"
#include "toolkit.h"

namespace {

// A character's position in this string is its 6-bit value, which is what Base64Value returns, so
// the order must not change.
constexpr char Base64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int Base64Value(char c) {
  // strchr also finds the terminating zero of the alphabet, which would give a zero byte the value
  // 64; it is therefore sorted out first. "=" is not in the alphabet and gives -1, so padding in
  // the wrong place makes DecodeBase64 fail.
  const char* at = c == '\0' ? nullptr : std::strchr(Base64Alphabet, c);
  return at == nullptr ? -1 : static_cast<int>(at - Base64Alphabet);
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A decimal number of 1 to 18 digits (so that it fits 64 bits), or -1.
std::int64_t DecimalValue(const std::string& text) {
  // The largest accepted number, eighteen nines, is below the 64-bit limit of about 9.22e18, so
  // the loop needs no overflow check. Signs and blanks are refused as well, which leaves -1 free
  // to mean "no number".
  if (text.empty() || text.size() > 18) return -1;
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return -1;
    value = value * 10 + (c - '0');
  }
  return value;
}

// Lets the parsers give a reason without testing each time whether the caller asked for one.
void SetWhy(std::string* why, const std::string& text) {
  if (why != nullptr) *why = text;
}

// DecodeBase64 refuses blanks and line ends, so the public key line has to pass through here
// first. Text of nothing but blanks becomes empty.
std::string Trim(const std::string& s) {
  std::size_t from = s.find_first_not_of(" \t\r\n");
  if (from == std::string::npos) return std::string();
  std::size_t to = s.find_last_not_of(" \t\r\n");
  return s.substr(from, to - from + 1);
}

// The lines of a signature file: split at LF, one CR before it dropped (a file saved on Windows).
std::vector<std::string> SignatureLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // With <= a text that ends in LF yields one more, empty line: "a\nb\n" gives "a", "b" and "".
  // ParseMinisignSignature therefore has to accept empty lines at the end.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

// compare cuts the range at the end of s, so an s shorter than the prefix is simply unequal.
bool StartsWith(const std::string& s, const char* prefix) { return s.compare(0, std::strlen(prefix), prefix) == 0; }

// Copies N bytes, N being the target's size. There is no bounds check: the caller must have made
// sure that from holds at least at + N bytes.
template <std::size_t N>
void CopyBytes(std::array<std::uint8_t, N>& to, const std::vector<std::uint8_t>& from, std::size_t at) {
  for (std::size_t i = 0; i < N; ++i) to[i] = from[at + i];
}

std::string KeyIdText(const MinisignKeyId& id) {
  // minisign prints the id as a little-endian 64-bit number in upper-case hex.
  static const char digits[] = "0123456789ABCDEF";
  std::string text;
  // Runs from the last byte to the first, since the last one is the most significant: the bytes 01
  // 02 03 04 05 06 07 08 print as 0807060504030201.
  for (std::size_t i = id.size(); i-- > 0;) {
    text += digits[id[i] >> 4];
    text += digits[id[i] & 15];
  }
  return text;
}

}  // namespace

// ---- Encodings ---------------------------------------------------------------------------------------------------

bool DecodeBase64(const std::string& text, std::vector<std::uint8_t>& bytes) {
  // Each group of four characters is gathered into 24 bits and gives three bytes, or fewer if
  // padded. Empty text succeeds with no bytes, so callers check the length they need. After a
  // failure bytes may hold the groups decoded so far.
  bytes.clear();
  if (text.size() % 4 != 0) return false;
  for (std::size_t at = 0; at < text.size(); at += 4) {
    const bool last = at + 4 == text.size();
    int padding = 0;
    // Only the last group may be padded. "QQ==" has padding 2: Q is 16, the group becomes 0x410000
    // and the single byte 0x41 comes out. "QR==" would give 0x411000, whose left-over bits are not
    // zero, and is refused below.
    if (last && text[at + 3] == '=') padding = text[at + 2] == '=' ? 2 : 1;
    std::uint32_t group = 0;
    for (int i = 0; i < 4; ++i) {
      // Padding places count as zero bits, so the group is always shifted to its full 24 bits and
      // the byte positions below stay the same.
      int v = i >= 4 - padding ? 0 : Base64Value(text[at + static_cast<std::size_t>(i)]);
      if (v < 0) return false;
      group = group << 6 | static_cast<std::uint32_t>(v);
    }
    // The bits a short group leaves over must be zero: otherwise two texts would stand for the same bytes.
    if ((padding == 1 && (group & 0xFF) != 0) || (padding == 2 && (group & 0xFFFF) != 0)) return false;
    bytes.push_back(static_cast<std::uint8_t>(group >> 16));
    if (padding < 2) bytes.push_back(static_cast<std::uint8_t>(group >> 8));
    if (padding < 1) bytes.push_back(static_cast<std::uint8_t>(group));
  }
  return true;
}

bool ParseSha256Hex(const std::string& text, crypto::Sha256Digest& digest) {
  // This exact length also keeps the indexes 2 * i and 2 * i + 1 inside the text. A bad digit
  // further on returns false with digest partly overwritten, so digest counts only after true.
  if (text.size() != 2 * digest.size()) return false;
  for (std::size_t i = 0; i < digest.size(); ++i) {
    int hi = HexValue(text[2 * i]);
    int lo = HexValue(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    digest[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return true;
}

std::string HexText(const crypto::Sha256Digest& digest) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (std::uint8_t b : digest) {
    text += digits[b >> 4];
    text += digits[b & 15];
  }
  return text;
}

// ---- Minisign keys and signatures ----------------------------------------------------------------------------

bool ParseMinisignPublicKey(const std::string& line, MinisignPublicKey& key, std::string* why) {
  std::vector<std::uint8_t> bytes;
  if (!DecodeBase64(Trim(line), bytes)) {
    SetWhy(why, "the public key is not base64");
    return false;
  }
  // The algorithm takes bytes 0 and 1, the key id starts at 2 and the key at 10. The exact length
  // must be settled before the copies below, which do not check it.
  if (bytes.size() != 2 + 8 + 32) {
    SetWhy(why, "the public key has " + std::to_string(bytes.size()) + " bytes, not 42");
    return false;
  }
  if (bytes[0] != 'E' || bytes[1] != 'd') {
    SetWhy(why, "the public key is not an Ed25519 key");
    return false;
  }
  CopyBytes(key.keyId, bytes, 2);
  CopyBytes(key.key, bytes, 10);
  return true;
}

bool ParseMinisignSignature(const std::string& text, MinisignSignature& signature, std::string* why) {
  std::vector<std::string> lines = SignatureLines(text);
  // Starts at the fifth line, so empty ones after the fourth pass. The loop does nothing for a
  // short file, which the next check reports.
  for (std::size_t i = 4; i < lines.size(); ++i) {
    if (!lines[i].empty()) {
      SetWhy(why, "the signature file has more than four lines");
      return false;
    }
  }
  // Must come before lines[0] to lines[3] are read.
  if (lines.size() < 4) {
    SetWhy(why, "the signature file has fewer than four lines");
    return false;
  }
  if (!StartsWith(lines[0], "untrusted comment: ")) {
    SetWhy(why, "the signature file does not start with an untrusted comment");
    return false;
  }
  std::vector<std::uint8_t> bytes;
  if (!DecodeBase64(lines[1], bytes)) {
    SetWhy(why, "the signature is not base64");
    return false;
  }
  if (bytes.size() != 2 + 8 + 64) {
    SetWhy(why, "the signature has " + std::to_string(bytes.size()) + " bytes, not 74");
    return false;
  }
  if (bytes[0] != 'E' || (bytes[1] != 'D' && bytes[1] != 'd')) {
    SetWhy(why, "the signature's algorithm is neither ED nor Ed");
    return false;
  }
  // The case of the second letter alone decides whether MinisignSignatureHolds checks the hash or
  // the content itself.
  signature.prehashed = bytes[1] == 'D';
  CopyBytes(signature.keyId, bytes, 2);
  CopyBytes(signature.signature, bytes, 10);
  constexpr const char* trusted = "trusted comment: ";
  if (!StartsWith(lines[2], trusted)) {
    SetWhy(why, "the third line is not a trusted comment");
    return false;
  }
  // Kept byte for byte, without trimming: the global signature covers exactly this text, and a
  // changed blank would make it fail.
  signature.trustedComment = lines[2].substr(std::strlen(trusted));
  if (!DecodeBase64(lines[3], bytes)) {
    SetWhy(why, "the global signature is not base64");
    return false;
  }
  if (bytes.size() != 64) {
    SetWhy(why, "the global signature has " + std::to_string(bytes.size()) + " bytes, not 64");
    return false;
  }
  CopyBytes(signature.globalSignature, bytes, 0);
  return true;
}

bool MinisignSignatureHolds(const MinisignPublicKey& key, const MinisignSignature& signature,
                            const std::string& content, std::string* why) {
  // The id gives a clear message for a list signed with a different key. Equal ids prove nothing
  // yet; the two Ed25519 checks below decide.
  if (signature.keyId != key.keyId) {
    SetWhy(why, "signed by another key (key id " + KeyIdText(signature.keyId) + ", expected " +
                    KeyIdText(key.keyId) + ")");
    return false;
  }
  bool holds = false;
  if (signature.prehashed) {
    std::optional<crypto::Blake2b512Digest> hash = crypto::Blake2b512(content.data(), content.size());
    // If no hash could be computed, holds stays false and the signature is refused.
    holds = hash && crypto::Ed25519Verify(key.key, signature.signature, hash->data(), hash->size());
  } else {
    holds = crypto::Ed25519Verify(key.key, signature.signature, content.data(), content.size());
  }
  if (!holds) {
    SetWhy(why, "the signature does not match the list");
    return false;
  }
  // The signed message is the 64 raw signature bytes followed directly by the comment. This ties
  // the comment, and the timestamp in it, to this one signature, so a comment taken from another
  // signature does not pass.
  std::string global(signature.signature.begin(), signature.signature.end());
  global += signature.trustedComment;
  if (!crypto::Ed25519Verify(key.key, signature.globalSignature, global.data(), global.size())) {
    SetWhy(why, "the signature does not match the trusted comment");
    return false;
  }
  return true;
}

std::int64_t TrustedTimestamp(const std::string& trustedComment) {
  constexpr const char* field = "timestamp:";
  std::size_t start = 0;
  while (start <= trustedComment.size()) {
    std::size_t end = trustedComment.find('\t', start);
    if (end == std::string::npos) end = trustedComment.size();
    std::string part = trustedComment.substr(start, end - start);
    // The first field with this prefix decides. "timestamp:1700000000", a tab and
    // "file:update.txt" give 1700000000; if the first such field is not a plain number the result
    // is -1, even if a later one is good.
    if (StartsWith(part, field)) return DecimalValue(part.substr(std::strlen(field)));
    start = end + 1;
  }
  return -1;
}

// ---- The update list's signature in the run ------------------------------------------------------------------

bool AcceptSignedList(const std::string& listPath, const std::string& listText, const std::string& publicKeyLine,
                      std::string& detail) {
  // Works on listText as the caller read it and does not open the list again, so the bytes checked
  // are the bytes used. The trusted comment's timestamp is looked at only after both signatures
  // hold.
  MinisignPublicKey key;
  std::string why;
  if (!ParseMinisignPublicKey(publicKeyLine, key, &why)) {
    detail = "the program's key is unusable: " + why;
    return false;
  }
  const std::string signaturePath = listPath + SignatureSuffix;
  std::string signatureText;
  if (!ReadTextFile(signaturePath, signatureText)) {
    detail = "no signature " + signaturePath;
    return false;
  }
  MinisignSignature signature;
  if (!ParseMinisignSignature(signatureText, signature, &why) ||
      !MinisignSignatureHolds(key, signature, listText, &why)) {
    detail = why;
    return false;
  }
  // Keeps everything up to and including the last backslash. Without one, rfind gives npos, adding
  // 1 wraps to 0, and the stamp's name stands alone.
  const std::string stampPath = listPath.substr(0, listPath.rfind('\\') + 1) + ListStampName;
  const std::int64_t stamp = ReadListStamp(stampPath);
  const std::int64_t timestamp = TrustedTimestamp(signature.trustedComment);
  if (timestamp >= 0 && timestamp < stamp) {
    detail = "signed at " + std::to_string(timestamp) + ", before the list taken last (" + std::to_string(stamp) +
             ")";
    return false;
  }
  // Strictly greater, so the stamp only moves forward. Taking the same list again, with an equal
  // timestamp, is accepted and writes nothing.
  if (timestamp > stamp) WriteListStamp(stampPath, timestamp);
  detail = "signature holds (" + signature.trustedComment + ")";
  return true;
}

std::int64_t ReadListStamp(const std::string& stampPath) {
  std::string text;
  if (!ReadTextFile(stampPath, text)) return -1;
  // Without a line end this is npos and substr takes the whole text. An empty first line ends up
  // as -1 in DecimalValue.
  std::size_t end = text.find_first_of("\r\n");
  return DecimalValue(text.substr(0, end));
}

bool WriteListStamp(const std::string& stampPath, std::int64_t value) {
  const std::string temporary = stampPath + ".tmp";
  const std::string text = std::to_string(value) + "\r\n";
  plat::File f = plat::CreateTruncate(temporary);
  if (f == plat::NoFile) return false;
  bool ok = plat::Write(f, text.data(), static_cast<std::int32_t>(text.size())) ==
            static_cast<std::int32_t>(text.size());
  plat::CloseFile(f);
  // The rename is tried only after a complete write, so a short write leaves the old stamp in
  // place; on either failure the temporary file is removed.
  if (ok && plat::RenameReplace(temporary, stampPath)) return true;
  plat::RemoveFile(temporary);
  return false;
}

// ---- Archive checks (list words 5 and 6) ---------------------------------------------------------------------

ArchiveCheck ArchiveCheckOf(const std::string& line) {
  ArchiveCheck check;
  check.hasHash = ParseSha256Hex(GetWord(line, 5), check.sha256);
  // Read only beside a valid hash; otherwise size keeps its -1, which CheckArchive takes as "no
  // size given".
  if (check.hasHash) check.size = DecimalValue(GetWord(line, 6));
  return check;
}

namespace {

// HashFile on a file already open; the caller closes it.
bool HashOpenFile(plat::File f, crypto::Sha256Digest& digest, std::int64_t& size, const std::function<void()>& pump) {
  // Reads until a read returns 0 bytes. size counts the bytes really read, while digest is set
  // only on success.
  constexpr std::int32_t blockSize = 64 * 1024;
  constexpr std::int64_t pumpEvery = 1024 * 1024;
  std::vector<std::uint8_t> block(blockSize);
  crypto::Sha256 sha;
  size = 0;
  for (;;) {
    std::int32_t n = plat::Read(f, block.data(), blockSize);
    if (n < 0) return false;
    if (n == 0) break;
    sha.Update(block.data(), static_cast<std::size_t>(n));
    // Calls pump when this block crosses a megabyte boundary: going from 983040 to 1048576 bytes
    // changes the quotient from 0 to 1. Comparing quotients also works when reads come back short
    // and never land exactly on a boundary. The first test is needed because calling an empty
    // std::function throws.
    if (pump && (size + n) / pumpEvery != size / pumpEvery) pump();
    size += n;
  }
  std::optional<crypto::Sha256Digest> result = sha.Final();
  if (!result) return false;
  digest = *result;
  return true;
}

}  // namespace

bool HashFile(const std::string& path, crypto::Sha256Digest& digest, std::int64_t& size,
              const std::function<void()>& pump) {
  plat::File f = plat::OpenRead(path);
  if (f == plat::NoFile) return false;
  const bool ok = HashOpenFile(f, digest, size, pump);
  plat::CloseFile(f);
  return ok;
}

ArchiveVerdict CheckArchive(const std::string& path, const ArchiveCheck& check, const std::function<void()>& pump) {
  // One opening serves both checks: the length first, so that a file of the wrong size is not read at all.
  plat::File f = plat::OpenRead(path);
  if (f == plat::NoFile) return ArchiveVerdict::Unreadable;
  if (check.size >= 0 && plat::Length(f) != check.size) {
    plat::CloseFile(f);
    return ArchiveVerdict::SizeDiffers;
  }
  crypto::Sha256Digest digest;
  std::int64_t size = 0;
  const bool hashed = HashOpenFile(f, digest, size, pump);
  plat::CloseFile(f);
  if (!hashed) return ArchiveVerdict::Unreadable;
  // Compares again with the bytes really hashed, since the file's length may have changed after
  // the first look.
  if (check.size >= 0 && size != check.size) return ArchiveVerdict::SizeDiffers;
  // A check without a hash ends as HashDiffers, so Matches always means that a digest was
  // compared.
  return check.hasHash && digest == check.sha256 ? ArchiveVerdict::Matches : ArchiveVerdict::HashDiffers;
}

// Returns string literals, so the caller has nothing to free. The "?" is reached only by a value
// outside the enumerators.
const char* ArchiveVerdictText(ArchiveVerdict verdict) {
  switch (verdict) {
    case ArchiveVerdict::Matches: return "matches";
    case ArchiveVerdict::Unreadable: return "cannot be read";
    case ArchiveVerdict::SizeDiffers: return "has another size";
    case ArchiveVerdict::HashDiffers: return "has another SHA-256";
  }
  return "?";
}
