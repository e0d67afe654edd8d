// Fuzz harness of the Huffman table builder: arbitrary lengths and parameters, every table decoded against the
// canonical code that the lengths define.
#include <cstdint>
#include <string>
#include <vector>

#include "harness.h"
#include "huft.h"
#include "scratch.h"

namespace fuzz {

namespace {

constexpr int MaxBits = 16;

// Walks the chain the way the decoders do. Returns the entry reached (nullptr on a broken structure, with the
// reason in why) and the number of code bits it consumed.
const HuftEntry* Walk(const HuftEntry* root, int rootBits, std::uint32_t bits, int& consumed, std::string& why) {
  const HuftEntry* table = root;
  int n = rootBits;
  consumed = 0;
  for (int depth = 0; depth <= MaxBits; ++depth) {
    if (table[-1].Value != (1u << n)) {
      why = "table header count " + std::to_string(table[-1].Value) + " for " + std::to_string(n) + " index bits";
      return nullptr;
    }
    const HuftEntry& e = table[bits & ((1u << n) - 1)];
    if (e.Extra == 99) return &e;
    if (e.Extra > 16) {
      if (e.Bits != n || e.Extra - 16 < 1 || e.Extra - 16 > MaxBits || !e.Link) {
        why = "bad link entry (Extra " + std::to_string(e.Extra) + ", Bits " + std::to_string(e.Bits) + ")";
        return nullptr;
      }
      consumed += e.Bits;
      bits >>= e.Bits;
      n = e.Extra - 16;
      table = e.Link;
      continue;
    }
    if (e.Bits == 0 || e.Bits > n) {
      why = "entry with " + std::to_string(e.Bits) + " bits in a table of " + std::to_string(n) + " index bits";
      return nullptr;
    }
    consumed += e.Bits;
    return &e;
  }
  why = "chain deeper than 16 levels";
  return nullptr;
}

std::uint32_t Reverse(std::uint32_t code, int n) {
  std::uint32_t r = 0;
  for (int i = 0; i < n; ++i) r |= ((code >> i) & 1u) << (n - 1 - i);
  return r;
}

}  // namespace

std::string HuftHarness(const std::uint8_t* data, std::size_t size) {
  Input in{data, size};
  const int count = 1 + in.U16() % 288;
  const std::uint8_t simpleMode = in.U8();
  int simple;
  switch (simpleMode % 4) {
    case 0: simple = count; break;
    case 1: simple = 0; break;
    case 2: simple = count > 257 ? 257 : count; break;
    default: simple = (simpleMode / 4) * 5 % (count + 1); break;
  }
  const std::int32_t wish = in.U8() % 18;
  const std::uint8_t options = in.U8();
  const bool withBases = !(options & 1), withExtra = !(options & 2);

  // Exactly sized lists, so that any read beyond them is seen by the address sanitizer.
  std::vector<std::uint16_t> lengths(count);
  bool tooLong = false;
  for (int i = 0; i < count; ++i) {
    const std::uint8_t b = in.U8();
    lengths[i] = b == 0xFF ? 17 : b % 17;
    tooLong |= lengths[i] > MaxBits;
  }
  std::vector<std::uint16_t> bases, extra;
  for (int v = simple; v < count; ++v) {
    bases.push_back(static_cast<std::uint16_t>(1000 + v));
    extra.push_back(static_cast<std::uint16_t>(v * 5 % 14));
  }
  const std::uint16_t* basesPtr = withBases && !bases.empty() ? bases.data() : nullptr;
  const std::uint16_t* extraPtr = withExtra && !extra.empty() ? extra.data() : nullptr;

  // What the lengths say, independently of the builder.
  int lengthCount[MaxBits + 1] = {};
  for (std::uint16_t l : lengths) {
    if (l <= MaxBits) ++lengthCount[l];
  }
  int kmin = 0, g = 0;
  std::uint64_t space = 0;  // Kraft sum in units of 2^-16
  bool needsLists = false;
  for (int v = 0; v < count; ++v) {
    if (lengths[v] == 0 || lengths[v] > MaxBits) continue;
    if (kmin == 0 || lengths[v] < kmin) kmin = lengths[v];
    if (lengths[v] > g) g = lengths[v];
    space += 1u << (MaxBits - lengths[v]);
    if (v >= simple && (!basesPtr || !extraPtr)) needsLists = true;
  }

  HuftEntry* table = reinterpret_cast<HuftEntry*>(1);
  std::int32_t bits = wish;
  const std::int32_t r = HuftBuild(lengths.data(), static_cast<std::uint16_t>(count),
                                   static_cast<std::uint16_t>(simple), basesPtr, extraPtr, &table, &bits);
  const std::string what = "HuftBuild (count " + std::to_string(count) + ", simple " + std::to_string(simple) +
                           ", wish " + std::to_string(wish) + ") gave " + std::to_string(r);
  if (tooLong) {
    if (r != HuftInvalid || table != nullptr || bits != 0) return what + "; expected HuftInvalid for a length of 17";
    return "";
  }
  if (g == 0) {
    if (r != HuftOk || table != nullptr || bits != 0) return what + "; expected HuftOk, no table, for all lengths 0";
    return "";
  }
  std::int32_t expectBits = wish < kmin ? kmin : wish;
  if (expectBits > g) expectBits = g;
  if (space > (1u << MaxBits) || needsLists || expectBits >= MaxBits) {
    // The last case is the implementer's choice: a root of 2^16 entries does not fit its 16-bit header count.
    if (r != HuftInvalid) {
      if (r == HuftOk || r == HuftIncomplete) HuftFree(table);
      return what + "; expected HuftInvalid";
    }
    return "";
  }
  const std::int32_t expect = (space < (1u << MaxBits) && g != 1) ? HuftIncomplete : HuftOk;
  if (r != expect || bits != expectBits || table == nullptr) {
    if (r == HuftOk || r == HuftIncomplete) HuftFree(table);
    return what + " with " + std::to_string(bits) + " root bits; expected " + std::to_string(expect) + " with " +
           std::to_string(expectBits);
  }

  // Canonical codes (RFC 1951, 3.2.2), bit-reversed as they meet the bit buffer; owner[L][code] = value + 1.
  // One flat map for all inputs; only the slots set here are cleared again at the end.
  static std::vector<std::int32_t> ownerMap(std::size_t{MaxBits + 1} << MaxBits);
  auto owner = [](int l, std::uint32_t c) -> std::int32_t& { return ownerMap[(std::size_t{1} << MaxBits) * l + c]; };
  std::uint32_t next[MaxBits + 2] = {};
  std::uint32_t code = 0;
  for (int l = 1; l <= g; ++l) {
    code = (code + static_cast<std::uint32_t>(lengthCount[l - 1] * (l > 1))) << 1;
    next[l] = code;
  }
  std::vector<std::uint32_t> reversed(count);
  for (int v = 0; v < count; ++v) {
    if (lengths[v] == 0) continue;
    reversed[v] = Reverse(next[lengths[v]]++, lengths[v]);
    owner(lengths[v], reversed[v]) = v + 1;
  }

  std::string failure;
  auto check = [&](std::uint32_t pattern) {
    int consumed = 0;
    std::string why;
    const HuftEntry* e = Walk(table, bits, pattern, consumed, why);
    if (!e) {
      failure = "pattern " + std::to_string(pattern) + ": " + why;
      return false;
    }
    if (e->Extra == 99) {
      for (int l = 1; l <= g; ++l) {
        if (owner(l, pattern & ((1u << l) - 1))) {
          failure = "pattern " + std::to_string(pattern) + " decodes as invalid but is the code of value " +
                    std::to_string(owner(l, pattern & ((1u << l) - 1)) - 1);
          return false;
        }
      }
      return true;
    }
    const std::int32_t v = consumed <= g ? owner(consumed, pattern & ((1u << consumed) - 1)) - 1 : -1;
    if (v < 0) {
      failure = "pattern " + std::to_string(pattern) + " decodes after " + std::to_string(consumed) +
                " bits, which is no code";
      return false;
    }
    const bool isSimple = v < simple;
    const int wantExtra = isSimple ? (v < 256 ? 16 : 15) : extra[v - simple];
    const int wantValue = isSimple ? v : bases[v - simple];
    if (e->Extra != wantExtra || e->Value != wantValue || e->Link != nullptr) {
      failure = "value " + std::to_string(v) + " decodes with Extra " + std::to_string(e->Extra) + ", Value " +
                std::to_string(e->Value);
      return false;
    }
    return true;
  };
  if (g <= 8) {
    for (std::uint32_t p = 0; p < (1u << g) && check(p); ++p) {
    }
  } else {
    // Too many patterns to try them all: every code with its following bits all 0 and all 1, and a spread
    // that reaches the unused code space.
    for (int v = 0; v < count && failure.empty(); ++v) {
      if (lengths[v] == 0) continue;
      if (check(reversed[v])) check(reversed[v] | (0xFFFFu << lengths[v] & 0xFFFFu));
    }
    std::uint32_t x = 0x9E3779B9u ^ static_cast<std::uint32_t>(size);
    for (int i = 0; i < 256 && failure.empty(); ++i) {
      x = x * 1664525u + 1013904223u;
      check(x >> 16);
    }
  }
  HuftFree(table);
  for (int v = 0; v < count; ++v) {
    if (lengths[v] != 0) owner(lengths[v], reversed[v]) = 0;
  }
  return failure.empty() ? "" : what + ": " + failure;
}

}  // namespace fuzz
