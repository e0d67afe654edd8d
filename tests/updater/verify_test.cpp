// Tests of verified updates: base64 and hex, minisign keys and signatures (made by the real minisign when the build
// folder was configured), the rollback stamp, archive checks, and how the run uses them.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "downloadform.h"
#include "fakes.h"
#include "platform.h"
#include "testkeys.h"
#include "testutil.h"
#include "verify.h"

namespace fs = std::filesystem;

namespace {

// N comes from the array type, so the full length is taken and a zero byte inside would not cut
// the text short.
template <std::size_t N>
std::string Text(const unsigned char (&bytes)[N]) {
  return std::string(reinterpret_cast<const char*>(bytes), N);
}

// The base64 line of a .pub file (the line after its untrusted comment).
std::string KeyLine(const std::string& pubFile) {
  // The slice runs from just after the first line end up to the second; with no second one, substr
  // takes the rest.
  std::size_t start = pubFile.find('\n') + 1;
  return pubFile.substr(start, pubFile.find('\n', start) - start);
}

// TestKey made EdSignature and LegacySignature, OtherKey made OtherSignature, and all three sign
// the same SampleList, so a test can change one ingredient and keep the others valid.
const std::string TestKey = KeyLine(Text(testkey_test_pub));
const std::string OtherKey = KeyLine(Text(testkey_other_pub));
const std::string SampleList = Text(testkey_sample_txt);
const std::string EdSignature = Text(testkey_sample_ed_minisig);
// Signed over the list itself rather than its hash, with a timestamp one second later than
// EdSignature's; the stamp tests depend on that order.
const std::string LegacySignature = Text(testkey_sample_legacy_minisig);
const std::string OtherSignature = Text(testkey_sample_other_minisig);

// Encodes three bytes as a 24-bit group of four 6-bit indexes, padding a short last group. "Ma" is
// 0x4D6100, giving 19, 22, 4 and a pad: "TWE=". Left-over bits are zero, which DecodeBase64
// insists on.
std::string Base64(const std::vector<std::uint8_t>& bytes) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    std::uint32_t group = bytes[i] << 16;
    if (i + 1 < bytes.size()) group |= bytes[i + 1] << 8;
    if (i + 2 < bytes.size()) group |= bytes[i + 2];
    out += alphabet[group >> 18 & 63];
    out += alphabet[group >> 12 & 63];
    out += i + 1 < bytes.size() ? alphabet[group >> 6 & 63] : '=';
    out += i + 2 < bytes.size() ? alphabet[group & 63] : '=';
  }
  return out;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  SplitLines(text, lines);
  return lines;
}

std::string Join(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& l : lines) text += l + "\n";
  return text;
}

// The signature file with line `index` (0-based) passed through edit.
std::string EditLine(const std::string& file, std::size_t index, const std::function<std::string(std::string)>& edit) {
  std::vector<std::string> lines = Lines(file);
  lines[index] = edit(lines[index]);
  return Join(lines);
}

// The bytes of a base64 line passed through edit and encoded again.
std::function<std::string(std::string)> EditBytes(const std::function<void(std::vector<std::uint8_t>&)>& edit) {
  // edit is captured by copy because the returned function is called after the argument is gone.
  // Encoding the result again keeps the line proper base64, so the parser has to refuse it for its
  // length or algorithm rather than its characters.
  return [edit](std::string line) {
    std::vector<std::uint8_t> bytes;
    EXPECT_TRUE(DecodeBase64(line, bytes)) << line;
    edit(bytes);
    return Base64(bytes);
  };
}

MinisignPublicKey ParsedKey(const std::string& line) {
  MinisignPublicKey key;
  // EXPECT, since ASSERT returns without a value and cannot be used in a function that returns
  // one.
  EXPECT_TRUE(ParseMinisignPublicKey(line, key)) << line;
  return key;
}

MinisignSignature ParsedSignature(const std::string& text) {
  MinisignSignature signature;
  std::string why;
  EXPECT_TRUE(ParseMinisignSignature(text, signature, &why)) << why;
  return signature;
}

// Expected values come from crypto::Sha256, which the Sha256Hex test ties to the known digest of
// "abc".
crypto::Sha256Digest Sha256Of(const std::string& data) {
  crypto::Sha256 sha;
  sha.Update(data.data(), data.size());
  return *sha.Final();
}

}  // namespace

// ---- Encodings ---------------------------------------------------------------------------------------------------

TEST(Base64, DecodesTheStandardFormOnly) {
  // The last character before padding must carry no spare bits, so each byte string has just one
  // text. Q is 16 (010000) and its low four bits are clear, so "TQ==" is "M"; R is 17 (010001) and
  // "TR==" is refused. Likewise F (000101) fails before a single "=" where E (000100) passes.
  struct Case {
    const char* text;
    bool ok;
    const char* bytes;
  } cases[] = {
      {"", true, ""},           {"TWFu", true, "Man"},  {"TWE=", true, "Ma"},   {"TQ==", true, "M"},
      {"TWFuTWE=", true, "ManMa"},
      {"TWF", false, ""},        // length not a multiple of 4
      {"TW=u", false, ""},       // padding inside a group
      {"TQ==TWFu", false, ""},   // padding before the end
      {"TW\xC4u", false, ""},    // a byte outside the alphabet
      {"TW-u", false, ""},       // the URL alphabet is not the standard one
      {"TWF u", false, ""},      // a blank
      {"TR==", false, ""},       // bits left over in the last character
      {"TWF=", false, ""},       // likewise with one padding character
      {"T===", false, ""},
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> bytes;
    EXPECT_EQ(DecodeBase64(c.text, bytes), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(std::string(bytes.begin(), bytes.end()), c.bytes) << c.text;
    }
  }
}

TEST(Sha256Hex, SixtyFourHexDigitsInEitherCase) {
  const std::string lower = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  std::string upper = lower;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  crypto::Sha256Digest a, b;
  ASSERT_TRUE(ParseSha256Hex(lower, a));
  ASSERT_TRUE(ParseSha256Hex(upper, b));
  EXPECT_EQ(a, b);
  EXPECT_EQ(a, Sha256Of("abc"));  // the standard's first example
  EXPECT_EQ(HexText(a), lower);
  // In turn 63 digits, 65 digits, 64 characters ending in a "g", nothing, and a leading blank:
  // unlike the key parser, this one trims nothing.
  for (const std::string& bad : {lower.substr(1), lower + "0", lower.substr(1) + "g", std::string(), " " + lower}) {
    EXPECT_FALSE(ParseSha256Hex(bad, a)) << bad;
  }
}

// ---- Minisign keys and signatures ----------------------------------------------------------------------------

TEST(MinisignParse, PublicKeyBadInput) {
  MinisignPublicKey key;
  EXPECT_TRUE(ParseMinisignPublicKey(TestKey, key));
  // Blanks in front and a line end behind are accepted.
  EXPECT_TRUE(ParseMinisignPublicKey("  " + TestKey + "\r\n", key));
  std::vector<std::uint8_t> bytes;
  ASSERT_TRUE(DecodeBase64(TestKey, bytes));
  std::vector<std::uint8_t> longer = bytes, shorter = bytes, otherAlgorithm = bytes;
  longer.push_back(0);
  shorter.pop_back();
  otherAlgorithm[1] = 'D';  // "ED" names a way of signing, not a key
  std::string badCharacter = TestKey;
  badCharacter[10] = '*';
  // A key is 42 bytes, or 56 characters without padding. The 52-character cut is still proper
  // base64 but gives only 39 bytes, so the length check must catch it.
  for (const std::string& bad : {Base64(longer), Base64(shorter), Base64(otherAlgorithm), badCharacter,
                                 TestKey.substr(0, 52), std::string(), std::string("untrusted comment: minisign public key")}) {
    std::string why;
    EXPECT_FALSE(ParseMinisignPublicKey(bad, key, &why)) << bad;
    EXPECT_FALSE(why.empty()) << bad;
  }
}

TEST(MinisignParse, SignatureFileBadInput) {
  using Edit = std::function<std::string(std::string)>;
  auto drop = [](std::size_t n) { return EditBytes([n](std::vector<std::uint8_t>& b) { b.resize(b.size() - n); }); };
  auto grow = EditBytes([](std::vector<std::uint8_t>& b) { b.push_back(0); });
  auto put = [](std::size_t at, char c) -> Edit {
    return [at, c](std::string l) {
      l[at] = c;
      return l;
    };
  };
  auto algorithm = [](char second) { return EditBytes([second](std::vector<std::uint8_t>& b) { b[1] = second; }); };
  struct Case {
    const char* what;
    std::size_t line;
    Edit edit;
  } cases[] = {
      {"no untrusted comment", 0, [](std::string) { return std::string("comment: x"); }},
      {"signature one byte short", 1, drop(1)},
      {"signature one byte long", 1, grow},
      {"signature not base64", 1, put(5, '!')},
      {"signature with a blank", 1, [](std::string l) { return l + " "; }},
      {"algorithm Ex", 1, algorithm('x')},
      {"algorithm ee", 1, EditBytes([](std::vector<std::uint8_t>& b) { b[0] = 'e'; })},
      {"no trusted comment", 2, [](std::string l) { return l.substr(8); }},
      {"global signature short", 3, drop(1)},
      {"global signature long", 3, grow},
      {"global signature not base64", 3, put(10, '.')},
      {"global signature padded wrongly", 3, [](std::string l) { return l.substr(0, l.size() - 3) + "==="; }},
  };
  MinisignSignature signature;
  for (const Case& c : cases) {
    std::string why;
    EXPECT_FALSE(ParseMinisignSignature(EditLine(EdSignature, c.line, c.edit), signature, &why)) << c.what;
    EXPECT_FALSE(why.empty()) << c.what;
  }
  const std::vector<std::string> lines = Lines(EdSignature);
  // Three lines, two lines, none, and text after the fourth line. No reason is asked for here, so
  // the last argument is left at its default.
  for (const std::string& bad : {Join({lines[0], lines[1], lines[2]}), Join({lines[0], lines[1]}), std::string(),
                                 EdSignature + "more\n"}) {
    EXPECT_FALSE(ParseMinisignSignature(bad, signature)) << bad;
  }
}

TEST(MinisignParse, LineEndsLfOrCrLfParseAlike) {
  std::string crlf;
  for (const std::string& l : Lines(EdSignature)) crlf += l + "\r\n";
  const std::string noFinalEnd = EdSignature.substr(0, EdSignature.size() - 1);
  // Blank lines after the fourth are accepted, whereas the test above refuses text there.
  for (const std::string& text : {EdSignature, crlf, noFinalEnd, EdSignature + "\n\r\n"}) {
    MinisignSignature s = ParsedSignature(text);
    EXPECT_TRUE(s.prehashed);
    // A "\r" left on the comment would break the next check, because the global signature covers
    // this text.
    EXPECT_EQ(s.trustedComment, "timestamp:1700000000\tfile:sample.txt\thashed");
    EXPECT_TRUE(MinisignSignatureHolds(ParsedKey(TestKey), s, SampleList));
  }
}

TEST(MinisignVerify, BothFormatsHoldForTheirList) {
  const MinisignPublicKey key = ParsedKey(TestKey);
  MinisignSignature ed = ParsedSignature(EdSignature);
  MinisignSignature legacy = ParsedSignature(LegacySignature);
  EXPECT_TRUE(ed.prehashed);
  EXPECT_FALSE(legacy.prehashed);
  std::string why;
  EXPECT_TRUE(MinisignSignatureHolds(key, ed, SampleList, &why)) << why;
  EXPECT_TRUE(MinisignSignatureHolds(key, legacy, SampleList, &why)) << why;
  // The two ways of signing are not interchangeable: an "ED" signature read as "Ed" signs something else.
  ed.prehashed = false;
  EXPECT_FALSE(MinisignSignatureHolds(key, ed, SampleList));
}

TEST(MinisignVerify, AnyChangeBreaksIt) {
  const MinisignPublicKey key = ParsedKey(TestKey);
  const MinisignSignature good = ParsedSignature(EdSignature);
  std::string edited = SampleList;
  edited[edited.find("Maps")] = 'N';
  std::string why;
  EXPECT_FALSE(MinisignSignatureHolds(key, good, edited, &why));
  EXPECT_EQ(why, "the signature does not match the list");
  // The signature covers bytes, not lines: even a line end added at the end breaks it.
  EXPECT_FALSE(MinisignSignatureHolds(key, good, SampleList + "\r\n"));

  MinisignSignature laterStamp = good;
  // The list and its signature still fit here; only the global signature protects the timestamp,
  // without which an old list could be given a new date.
  laterStamp.trustedComment = "timestamp:1900000000\tfile:sample.txt\thashed";
  EXPECT_FALSE(MinisignSignatureHolds(key, laterStamp, SampleList, &why));
  EXPECT_EQ(why, "the signature does not match the trusted comment");

  MinisignSignature flipped = good;
  flipped.signature[20] ^= 1;
  EXPECT_FALSE(MinisignSignatureHolds(key, flipped, SampleList));
  MinisignSignature globalFlipped = good;
  globalFlipped.globalSignature[63] ^= 0x80;
  EXPECT_FALSE(MinisignSignatureHolds(key, globalFlipped, SampleList));

  // Another key's signature: refused by its key id, and by the check itself when the id is made to fit.
  MinisignSignature other = ParsedSignature(OtherSignature);
  EXPECT_FALSE(MinisignSignatureHolds(key, other, SampleList, &why));
  EXPECT_NE(why.find("another key"), std::string::npos) << why;
  other.keyId = key.keyId;
  EXPECT_FALSE(MinisignSignatureHolds(key, other, SampleList, &why));
  EXPECT_EQ(why, "the signature does not match the list");
  // The same signature holds under its own key, so the refusals above come from the key and not
  // from a bad file.
  EXPECT_TRUE(MinisignSignatureHolds(ParsedKey(OtherKey), ParsedSignature(OtherSignature), SampleList));
}

// Fields are separated by tabs and must begin with "timestamp:", which rules out "mytimestamp:5"
// and "file:timestamp:5.txt". The value is digits only, and anything else gives -1. The 19-digit
// case would fit std::int64_t but is refused all the same.
TEST(TrustedTimestamp, FieldOfTheTrustedComment) {
  struct Case {
    const char* comment;
    std::int64_t timestamp;
  } cases[] = {
      {"timestamp:1700000000\tfile:update.txt\thashed", 1700000000},
      {"file:update.txt\ttimestamp:42", 42},
      {"timestamp:7", 7},
      {"", -1},
      {"timestamp:", -1},
      {"timestamp:12a", -1},
      {"timestamp:-5", -1},
      {"mytimestamp:5", -1},
      {"file:timestamp:5.txt", -1},
      {"timestamp:1234567890123456789", -1},  // beyond what the stamp file holds
  };
  for (const Case& c : cases) EXPECT_EQ(TrustedTimestamp(c.comment), c.timestamp) << c.comment;
}

// ---- The list's signature and stamp in a folder --------------------------------------------------------------

namespace {

// Gives each test a fresh folder with the sample list in it, and Accept runs AcceptSignedList on
// that list with TestKey. The signature is looked for beside the list under its name plus
// ".minisig", and the stamp is kept in the same folder, so Sign followed by Accept plays one run.
class SignedList : public ::testing::Test {
 protected:
  void SetUp() override { testutil::WriteText(dir.Path() / "update.txt", SampleList); }
  std::string List() const { return dir.Name() + "update.txt"; }
  fs::path Stamp() const { return dir.Path() / "update.stamp"; }
  void Sign(const std::string& text) const { testutil::WriteText(dir.Path() / "update.txt.minisig", text); }
  bool Accept(std::string* detail = nullptr) const {
    std::string d;
    bool ok = AcceptSignedList(List(), SampleList, TestKey, d);
    if (detail != nullptr) *detail = d;
    return ok;
  }

  testutil::TempDir dir;
};

}  // namespace

// Missing, foreign and unparsable signatures are refused, as are a wrong key and a malformed one.
// None may leave a stamp, since a refused list must not raise the mark later lists are measured
// by.
TEST_F(SignedList, MissingOrForeignSignatureIsRefused) {
  std::string detail;
  EXPECT_FALSE(Accept(&detail));
  EXPECT_NE(detail.find("no signature"), std::string::npos) << detail;
  Sign(OtherSignature);
  EXPECT_FALSE(Accept(&detail));
  Sign("untrusted comment: x\n");
  EXPECT_FALSE(Accept(&detail));
  EXPECT_FALSE(fs::exists(Stamp()));
  Sign(EdSignature);
  EXPECT_FALSE(AcceptSignedList(List(), SampleList, OtherKey, detail));
  EXPECT_FALSE(AcceptSignedList(List(), SampleList, "RWnot-a-key", detail));
  EXPECT_FALSE(fs::exists(Stamp()));
}

// A list is refused only if its timestamp is lower than the stamp; an equal one passes. So
// 1700000000 is taken twice, 1700000001 raises the stamp, and 1700000000 is then refused and
// leaves the stamp at 1700000001.
TEST_F(SignedList, KeepsTheHighestTimestampAndRefusesOlderLists) {
  Sign(EdSignature);  // timestamp 1700000000
  ASSERT_TRUE(Accept());
  EXPECT_EQ(ReadListStamp(dir.Name() + "update.stamp"), 1700000000);
  EXPECT_TRUE(Accept());  // the same list again (a run started twice) is taken
  Sign(LegacySignature);  // timestamp 1700000001
  ASSERT_TRUE(Accept());
  EXPECT_EQ(ReadListStamp(dir.Name() + "update.stamp"), 1700000001);
  Sign(EdSignature);
  std::string detail;
  EXPECT_FALSE(Accept(&detail));
  EXPECT_NE(detail.find("before the list taken last"), std::string::npos) << detail;
  EXPECT_EQ(ReadListStamp(dir.Name() + "update.stamp"), 1700000001);
}

TEST_F(SignedList, DamagedStampCountsAsAbsent) {
  Sign(EdSignature);
  // A damaged stamp reads as -1, which is below 1700000000, so the next good list is taken and
  // writes a fresh stamp.
  for (const char* damaged : {"", "garbage\r\n", "17000000019999999999999\r\n", "-1\r\n", "\xFF\xFE"}) {
    testutil::WriteText(Stamp(), damaged);
    EXPECT_EQ(ReadListStamp(dir.Name() + "update.stamp"), -1) << damaged;
    EXPECT_TRUE(Accept()) << damaged;
    EXPECT_EQ(testutil::ReadText(Stamp()), "1700000000\r\n");
  }
  fs::remove(Stamp());
  fs::create_directory(Stamp());  // not even a file: the list is taken, the stamp just cannot be kept
  EXPECT_TRUE(Accept());
}

// ---- Archive checks ----------------------------------------------------------------------------------------------

TEST(ArchiveCheck, WordsFiveAndSix) {
  // The digest of "abc" in upper case. Words are parted by one or more blanks and counted from 1;
  // words after the sixth are ignored. A size that is not a number ("3k") counts as not given (-1)
  // while the hash still holds, but without a valid hash the size is not taken either.
  const std::string hash = "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD";
  struct Case {
    std::string line;
    bool hasHash;
    std::int64_t size;
  } cases[] = {
      {"20240101 Tools tools.zip .\\ " + hash + " 3", true, 3},
      {"20240101 Tools tools.zip .\\ " + hash, true, -1},
      {"  20240101  Tools  tools.zip  maps\\  " + hash + "  1234567  more words ", true, 1234567},
      {"20240101 Tools tools.zip .\\ " + hash + " 3k", true, -1},
      {"20240101 Tools tools.zip .\\ " + hash.substr(1) + " 3", false, -1},
      {"20240101 Tools tools.zip " + hash + " 3", false, -1},  // the hash must be word 5, not word 4
      {"20240101 Tools tools.zip .\\\t" + hash, false, -1},    // a tab joins words
      {"20240101 Tools tools.zip", false, -1},
  };
  for (const Case& c : cases) {
    ArchiveCheck check = ArchiveCheckOf(c.line);
    EXPECT_EQ(check.hasHash, c.hasHash) << c.line;
    EXPECT_EQ(check.size, c.size) << c.line;
    if (c.hasHash) {
      EXPECT_EQ(check.sha256, Sha256Of("abc")) << c.line;
    }
  }
}

TEST(ArchiveCheck, FileVerdicts) {
  testutil::TempDir dir;
  // A million times "a" (the standard's long example) reads as many blocks and reaches the pump.
  const std::string million(1000000, 'a');
  testutil::WriteText(dir.Path() / "a.zip", million);
  crypto::Sha256Digest expected;
  ASSERT_TRUE(ParseSha256Hex("cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0", expected));
  crypto::Sha256Digest digest;
  std::int64_t size = 0;
  int pumped = 0;
  // The pump runs once per full megabyte: 1,000,000 bytes are short of 1,048,576, and the
  // 2,000,001 bytes of b.zip pass it once but stay below 2,097,152.
  ASSERT_TRUE(HashFile(dir.Name() + "a.zip", digest, size, [&pumped] { ++pumped; }));
  EXPECT_EQ(digest, expected);
  EXPECT_EQ(size, 1000000);
  EXPECT_EQ(pumped, 0);  // under a megabyte
  testutil::WriteText(dir.Path() / "b.zip", million + million + "x");
  ASSERT_TRUE(HashFile(dir.Name() + "b.zip", digest, size, [&pumped] { ++pumped; }));
  EXPECT_EQ(pumped, 1);

  // check.size is not set before the first verdict, so that one shows that an absent size is not
  // compared.
  ArchiveCheck check;
  check.hasHash = true;
  check.sha256 = expected;
  EXPECT_EQ(CheckArchive(dir.Name() + "a.zip", check), ArchiveVerdict::Matches);
  check.size = 1000000;
  EXPECT_EQ(CheckArchive(dir.Name() + "a.zip", check), ArchiveVerdict::Matches);
  check.size = 999999;
  EXPECT_EQ(CheckArchive(dir.Name() + "a.zip", check), ArchiveVerdict::SizeDiffers);
  check.size = -1;
  std::string changed = million;
  // Same length and one byte changed, with the size check off: only the hash can notice.
  changed[500000] = 'b';
  testutil::WriteText(dir.Path() / "a.zip", changed);
  EXPECT_EQ(CheckArchive(dir.Name() + "a.zip", check), ArchiveVerdict::HashDiffers);
  EXPECT_EQ(CheckArchive(dir.Name() + "missing.zip", check), ArchiveVerdict::Unreadable);
}

// ---- The run --------------------------------------------------------------------------------------------------

namespace {

// Returned as a string so that a test can write the archive, hash it and take its size.
std::string Zip(const std::string& name, const std::string& data) {
  std::vector<std::uint8_t> bytes = StoredZip({{name, data}});
  return std::string(bytes.begin(), bytes.end());
}

void ShowForm() {
  // A new rig for each call, so each showing stands for a separate start of the program on the
  // same folder.
  FormRig rig;
  rig.form.FormShow(&rig.window);
}

}  // namespace

TEST_F(Form, WithAKeyAListWithoutValidSignatureIsNotUsed) {
  std::string edited = SampleList;
  edited[edited.find("Maps")] = 'N';
  struct Case {
    const char* what;
    std::string list;
    const std::string* signature;  // nullptr: no signature file
  } cases[] = {
      {"no signature", SampleList, nullptr},
      {"another key", SampleList, &OtherSignature},
      {"edited after signing", edited, &EdSignature},
  };
  for (const Case& c : cases) {
    Write("update.txt", c.list);
    fs::remove(File("update.txt.minisig"));
    if (c.signature != nullptr) Write("update.txt.minisig", *c.signature);
    Write("tools.zip", Zip("t.txt", "tools"));
    // messageLog outlives the form, so messages from the case before would be counted.
    messageLog.Clear();
    FormRig rig;
    // Set before FormShow, which is where the list is read and judged.
    rig.form.FPublicKey = TestKey;
    rig.form.FormShow(&rig.window);
    EXPECT_EQ(Messages(), (std::vector<std::string>{InstallDir + "update.txt" + BadSignatureSuffix})) << c.what;
    // The run ends within FormShow: the timer is switched off and the window closed, with no step
    // in between.
    EXPECT_EQ(rig.journal.entries, (std::vector<std::string>{"timer off", "close"})) << c.what;
    EXPECT_TRUE(rig.form.FUpdateList.empty()) << c.what;
    EXPECT_TRUE(fs::exists(File("tools.zip"))) << c.what;
    EXPECT_FALSE(fs::exists(File("t.txt"))) << c.what;
  }
}

TEST_F(Form, WithAKeyOnlyLinesWithAHashAreUsedAndArchivesAreChecked) {
  // The sample list: tools.zip with a SHA-256 that fits no archive and size 99; maps.zip without a hash.
  Write("update.txt", SampleList);
  Write("update.txt.minisig", EdSignature);
  {
    FormRig rig;
    rig.form.FPublicKey = TestKey;
    rig.form.FormShow(&rig.window);
    // Both lines stay in the list; the one without a hash is passed over only when its turn comes.
    ASSERT_EQ(rig.form.FUpdateList.size(), 2u);
    rig.form.TimerTimer(&rig.timer);
    ASSERT_EQ(rig.http.starts.size(), 1u);
    EXPECT_EQ(rig.http.starts[0].second, InstallDir + "tools.zip");
    // The size from word 6 becomes the download's limit, so a longer body is given up by the
    // transfer.
    EXPECT_EQ(rig.http.MaxSize, 99);
    rig.form.HTTPGetError(&rig.http);
    rig.form.TimerTimer(&rig.timer);  // maps.zip: not fetched
    EXPECT_EQ(rig.http.starts.size(), 1u);
    EXPECT_EQ(rig.form.FItemIndex, 1);
  }
  Write("tools.zip", Zip("t.txt", "swapped"));
  Write("maps.zip", Zip("m.txt", "unchecked"));
  FormRig rig;
  rig.form.FPublicKey = TestKey;
  // With a start parameter the run goes to the archives already in the folder, and one tick works
  // through the whole list.
  rig.app.params = 1;
  rig.form.FormShow(&rig.window);
  rig.form.TimerTimer(&rig.timer);
  EXPECT_EQ(Messages(), (std::vector<std::string>{"tools.zip" + std::string(FailedCheckSuffix)}));
  EXPECT_FALSE(fs::exists(File("tools.zip")));
  EXPECT_FALSE(fs::exists(File("t.txt")));
  EXPECT_TRUE(fs::exists(File("maps.zip")));  // skipped, left as it was
  EXPECT_FALSE(fs::exists(File("maps")));
  EXPECT_EQ(rig.window.closed, 1);
  EXPECT_EQ(ReadListStamp(InstallDir + "update.stamp"), 1700000000);
}

TEST_F(Form, WithoutAKeyWordFiveIsCheckedWhereItIsGiven) {
  const std::string good = Zip("good.txt", "good"), bad = Zip("bad.txt", "bad"), old = Zip("old.txt", "old");
  // good.zip gets its own hash and size, bad.zip gets good.zip's hash, and old.zip has no fifth
  // word. Without a key such a line is unpacked unchecked, where the test above skips it.
  Write("update.txt", "20240101 Good good.zip .\\ " + HexText(Sha256Of(good)) + " " + std::to_string(good.size()) +
                          "\r\n20240101 Bad bad.zip sub\\ " + HexText(Sha256Of(good)) +
                          "\r\n20240101 Old old.zip\r\n");
  Write("good.zip", good);
  Write("bad.zip", bad);
  Write("old.zip", old);
  FormRig rig;
  rig.app.params = 1;
  rig.form.FormShow(&rig.window);
  rig.form.TimerTimer(&rig.timer);
  EXPECT_EQ(Messages(), (std::vector<std::string>{"bad.zip" + std::string(FailedCheckSuffix)}));
  EXPECT_EQ(testutil::ReadText(File("good.txt")), "good");
  EXPECT_EQ(testutil::ReadText(File("old.txt")), "old");
  EXPECT_FALSE(fs::exists(File("sub")));  // nothing of a failed archive, not even its folder
  for (const char* gone : {"good.zip", "bad.zip", "old.zip"}) EXPECT_FALSE(fs::exists(File(gone))) << gone;
}

TEST_F(Form, TheAlternativeListBringsItsSignature) {
  Write("update.txt", "old\n");
  Write("update.txt.minisig", "old signature");
  Write("update_Varnok.txt", "new\n");
  Write("update_Varnok.txt.minisig", "new signature");
  ShowForm();
  // The alternative's signature moves along with its list and replaces the old one, so that the
  // pair in use belongs together.
  EXPECT_EQ(testutil::ReadText(File("update.txt.minisig")), "new signature");
  EXPECT_FALSE(fs::exists(File("update_Varnok.txt.minisig")));
  // An alternative without a signature: the old list's signature does not stay behind as if it were the new one's.
  Write("update_Varnok.txt", "newer\n");
  ShowForm();
  EXPECT_EQ(testutil::ReadText(File("update.txt")), "newer\n");
  EXPECT_FALSE(fs::exists(File("update.txt.minisig")));
  // An empty alternative is not taken over, and neither is its signature.
  Write("update.txt.minisig", "current signature");
  Write("update_Varnok.txt", "");
  Write("update_Varnok.txt.minisig", "stray");
  ShowForm();
  // Had the stray signature been taken over alone, it would no longer fit the list that stays.
  EXPECT_EQ(testutil::ReadText(File("update.txt.minisig")), "current signature");
  EXPECT_TRUE(fs::exists(File("update_Varnok.txt.minisig")));
}
