// Benchmark peer: the plainest WinINet download loop, 64 KB blocks straight to a file (no events, no thread).
//
//   wininet-get HOST OUTPUT-FOLDER NAME...   fetches http://HOST/updates/NAME into OUTPUT-FOLDER\NAME, in order
//
// The same request as the updater makes (HTTP/1.0 GET, no cache); it sets what the updater's download costs
// beyond WinINet itself. Prints one line per file: name, bytes, milliseconds. Exit 1 on any failure.
#include <windows.h>
#include <wininet.h>

#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: wininet-get HOST OUTPUT-FOLDER NAME...\n");
    return 2;
  }
  HINTERNET session = InternetOpenA("Nubilon HTTPGet", INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0);
  if (session == nullptr) return 1;
  std::vector<char> block(64 * 1024);
  int failures = 0;
  for (int i = 3; i < argc; ++i) {
    DWORD start = GetTickCount();
    HINTERNET connection =
        InternetConnectA(session, argv[1], INTERNET_DEFAULT_HTTP_PORT, nullptr, nullptr, INTERNET_SERVICE_HTTP, 0, 0);
    const std::string path = std::string("/updates/") + argv[i];
    const char* accept[] = {"*/*", nullptr};
    HINTERNET request = connection == nullptr ? nullptr
                                              : HttpOpenRequestA(connection, "GET", path.c_str(), "HTTP/1.0", nullptr,
                                                                 accept, INTERNET_FLAG_RELOAD |
                                                                 INTERNET_FLAG_NO_CACHE_WRITE | INTERNET_FLAG_NO_UI, 0);
    const std::string target = std::string(argv[2]) + "\\" + argv[i];
    HANDLE out = CreateFileA(target.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    long long total = 0;
    bool ok = request != nullptr && out != INVALID_HANDLE_VALUE && HttpSendRequestA(request, nullptr, 0, nullptr, 0);
    while (ok) {
      DWORD count = 0;
      if (!InternetReadFile(request, block.data(), static_cast<DWORD>(block.size()), &count)) ok = false;
      if (!ok || count == 0) break;
      DWORD written = 0;
      ok = WriteFile(out, block.data(), count, &written, nullptr) && written == count;
      total += count;
    }
    if (out != INVALID_HANDLE_VALUE) CloseHandle(out);
    if (request != nullptr) InternetCloseHandle(request);
    if (connection != nullptr) InternetCloseHandle(connection);
    std::printf("%s %lld %lu%s\n", argv[i], total, GetTickCount() - start, ok ? "" : " FAILED");
    failures += ok ? 0 : 1;
  }
  InternetCloseHandle(session);
  return failures == 0 ? 0 : 1;
}
