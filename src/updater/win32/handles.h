// Owning wrappers for the Win32 handles of the front end: each closes its handle once, on every path.
#pragma once

#include <windows.h>
#include <wininet.h>

#include <utility>

namespace win {

// One owner per handle kind; Traits::Close releases a handle (never called with nullptr).
template <typename H, typename Traits>
class Owned {
 public:
  Owned() = default;
  explicit Owned(H h) : h_(h) {}
  ~Owned() { Reset(); }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  H Get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }
  void Swap(Owned& other) { std::swap(h_, other.h_); }
  void Reset(H h = nullptr) {
    if (h_ != nullptr) Traits::Close(h_);
    h_ = h;
  }

 private:
  H h_ = nullptr;
};

struct InternetTraits {
  static void Close(HINTERNET h) { InternetCloseHandle(h); }
};
struct FontTraits {
  static void Close(HFONT h) { DeleteObject(h); }
};
struct KernelTraits {
  static void Close(HANDLE h) { CloseHandle(h); }
};

using Internet = Owned<HINTERNET, InternetTraits>;  // a session, connection or request
using Font = Owned<HFONT, FontTraits>;
using Kernel = Owned<HANDLE, KernelTraits>;  // a process, thread or event (not INVALID_HANDLE_VALUE files)

}  // namespace win
