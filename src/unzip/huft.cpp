// Huffman decoding tables: builds a chain of multi-level lookup tables from code lengths, and releases it.
#include "huft.h"

#include <cstdint>
#include <cstdlib>

namespace {

constexpr int MaxCodeBits = 16;
constexpr int MaxCodes = 288;

// One zero-filled table of 2^bits entries behind its header; nullptr when memory is short.
HuftEntry* AllocTable(int bits) {
  const std::uint32_t size = 1u << bits;
  auto* block = static_cast<HuftEntry*>(std::calloc(size + 1, sizeof(HuftEntry)));
  if (!block) return nullptr;
  block[0].Value = static_cast<std::uint16_t>(size);
  return block + 1;
}

}  // namespace

std::int32_t HuftBuild(const std::uint16_t* lengths, std::uint16_t count, std::uint16_t simpleCount,
                       const std::uint16_t* bases, const std::uint16_t* extraBits, HuftEntry** table,
                       std::int32_t* lookupBits) {
  *table = nullptr;
  if (count > MaxCodes) {
    *lookupBits = 0;
    return HuftInvalid;
  }

  // The end-of-block code's length: sub-tables are cut so that this code ends at a table's last bit.
  const int el = count > 256 ? lengths[256] : MaxCodeBits;

  // Count the lengths.
  int c[MaxCodeBits + 1] = {};
  for (int i = 0; i < count; ++i) {
    if (lengths[i] > MaxCodeBits) {
      *lookupBits = 0;
      return HuftInvalid;
    }
    ++c[lengths[i]];
  }

  // No codes at all: no table.
  if (c[0] == count) {
    *lookupBits = 0;
    return HuftOk;
  }

  // Shortest and longest length; the root size lies between them.
  int kmin = 1;
  while (c[kmin] == 0) ++kmin;
  int g = MaxCodeBits;
  while (c[g] == 0) --g;
  std::int32_t l = *lookupBits;
  if (l < kmin) l = kmin;
  if (l > g) l = g;
  *lookupBits = l;
  // A root of 2^16 entries would not fit the 16-bit entry count of its header; only a set of nothing but 16-bit
  // codes needs one.
  if (l >= MaxCodeBits) {
    *lookupBits = 0;
    return HuftInvalid;
  }

  // Fill check: over-subscription is refused; unused code space becomes dummy codes of the longest length.
  int y = 1 << kmin;
  for (int j = kmin; j < g; ++j) {
    y -= c[j];
    if (y < 0) return HuftInvalid;
    y <<= 1;
  }
  y -= c[g];
  if (y < 0) return HuftInvalid;
  c[g] += y;

  // Offsets of each length in the value list.
  int offset[MaxCodeBits + 1] = {};
  for (int j = 2; j <= g; ++j) offset[j] = offset[j - 1] + c[j - 1];
  // The dummy codes were added to c[g] above; they take no room in the value list.

  // Values in code order: shortest first, by increasing value within one length.
  std::uint16_t v[MaxCodes];
  int valueCount = 0;
  for (int i = 0; i < count; ++i) {
    if (lengths[i] != 0) {
      v[offset[lengths[i]]++] = static_cast<std::uint16_t>(i);
      ++valueCount;
    }
  }

  // Walk the codes in canonical order, opening tables as the codes grow longer than the tables cover.
  HuftEntry* u[MaxCodeBits + 1] = {};   // table per depth
  int ubits[MaxCodeBits + 1] = {};      // index bits per depth
  std::uint32_t x[MaxCodeBits + 1] = {};  // code pattern that opened each depth
  int h = -1;                           // current depth; none yet
  int w = 0;                            // code bits covered by the tables above the current one
  HuftEntry** linkSlot = table;
  std::uint32_t code = 0;
  int vi = 0;

  for (int k = kmin; k <= g; ++k) {
    for (int a = c[k]; a > 0; --a) {
      // Open deeper tables until this code's length fits.
      while (k > w + (h >= 0 ? ubits[h] : 0)) {
        if (h >= 0) w += ubits[h];
        ++h;
        const int z = (g - w) < l ? (g - w) : l;
        int j = k - w;
        std::uint32_t f = 1u << j;
        if (f > static_cast<std::uint32_t>(a) + 1) {
          f -= static_cast<std::uint32_t>(a) + 1;
          ++j;
          while (j < z) {
            f <<= 1;
            if (static_cast<std::uint32_t>(c[w + j]) >= f) break;
            f -= static_cast<std::uint32_t>(c[w + j]);
            ++j;
          }
        }
        if (w + j > el && w < el) j = el - w;
        if (w == 0) j = l;

        HuftEntry* t = AllocTable(j);
        if (!t) {
          HuftFree(*table);
          *table = nullptr;
          return HuftNoMemory;
        }
        *linkSlot = t;
        linkSlot = &t[-1].Link;
        u[h] = t;
        ubits[h] = j;
        if (h > 0) {
          x[h] = code;
          HuftEntry link{};
          link.Bits = static_cast<std::uint8_t>(ubits[h - 1]);
          link.Extra = static_cast<std::uint8_t>(ExtraValue + j);
          link.Link = t;
          u[h - 1][(code & ((1u << w) - 1)) >> (w - ubits[h - 1])] = link;
        }
      }

      // The entry for this code.
      HuftEntry entry{};
      entry.Bits = static_cast<std::uint8_t>(k - w);
      if (vi >= valueCount) {
        entry.Extra = ExtraInvalid;
      } else {
        const std::uint16_t value = v[vi++];
        if (value < simpleCount) {
          entry.Extra = value < 256 ? ExtraValue : ExtraEndOfBlock;
          entry.Value = value;
        } else {
          if (!bases || !extraBits) {
            HuftFree(*table);
            *table = nullptr;
            return HuftInvalid;
          }
          entry.Extra = static_cast<std::uint8_t>(extraBits[value - simpleCount] & 0xFF);
          entry.Value = bases[value - simpleCount];
        }
      }

      // Store it at every index whose low bits are this code.
      const std::uint32_t size = 1u << ubits[h];
      for (std::uint32_t i = code >> w; i < size; i += 1u << (k - w)) u[h][i] = entry;

      // Next code of this length, counting in bit-reversed order.
      std::uint32_t bit = 1u << (k - 1);
      while (code & bit) {
        code ^= bit;
        bit >>= 1;
      }
      code ^= bit;

      // Leave the sub-tables whose code pattern the next code does not share.
      while (h > 0 && (code & ((1u << w) - 1)) != x[h]) {
        --h;
        w -= ubits[h];
      }
    }
  }

  // Unused code space is reported, except for a lone 1-bit code.
  return (y != 0 && g != 1) ? HuftIncomplete : HuftOk;
}

void HuftFree(HuftEntry* table) {
  while (table) {
    HuftEntry* header = table - 1;
    HuftEntry* next = header->Link;
    std::free(header);
    table = next;
  }
}
