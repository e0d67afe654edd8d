// Fakes of the toolkit types for the update run's tests: they record what the form does, in order.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "downloadform.h"
#include "toolkit.h"

// One shared journal of effects, so that tests can check the order across components.
struct Journal {
  std::vector<std::string> entries;
  void Add(std::string e) { entries.push_back(std::move(e)); }
};

class FakeWindow : public TFormWindow {
 public:
  explicit FakeWindow(Journal& j) : journal_(j) {}
  void Hide() override {
    visible_ = false;
    journal_.Add("hide");
  }
  void Close() override {
    ++closed;
    journal_.Add("close");
  }
  bool Visible() const override { return visible_; }
  int closed = 0;

 private:
  Journal& journal_;
  bool visible_ = true;
};

class FakeApplication : public TApplication {
 public:
  explicit FakeApplication(Journal& j) : journal_(j) {}
  int ParamCount() const override { return params; }
  void ProcessMessages() override { journal_.Add("pump"); }
  int params = 0;

 private:
  Journal& journal_;
};

class FakeTimer : public TTimer {
 public:
  explicit FakeTimer(Journal& j) : journal_(j) {}
  void SetEnabled(bool enabled) override {
    enabled_ = enabled;
    journal_.Add(enabled ? "timer on" : "timer off");
  }
  bool Enabled() const override { return enabled_; }

 private:
  Journal& journal_;
  bool enabled_ = false;
};

// Records every start; the test delivers the events itself, as the worker would.
class FakeHTTPGet : public THTTPGet {
 public:
  explicit FakeHTTPGet(Journal& j) : journal_(j) {}
  void GetFile() override {
    starts.emplace_back(URL, FileName);
    journal_.Add("get " + URL);
  }
  std::vector<std::pair<std::string, std::string>> starts;

 private:
  Journal& journal_;
};

class BarView : public TProgressBar::View {
 public:
  explicit BarView(Journal& j) : journal_(j) {}
  void ProgressChanged(const TProgressBar& bar) override {
    journal_.Add("bar" + bar.Name() + " " + std::to_string(bar.Max()) + " " + std::to_string(bar.Position()) +
                 (bar.Visible() ? "" : " hidden"));
  }

 private:
  Journal& journal_;
};

// A form wired to fakes, as a front end would wire it to real components.
struct FormRig {
  Journal journal;
  FakeWindow window{journal};
  FakeApplication app{journal};
  FakeTimer timer{journal};
  FakeHTTPGet http{journal};
  BarView view{journal};
  TProgressBar bar1, bar2;
  TdownloadForm form{window, app, bar1, bar2, http, timer};

  FormRig() {
    bar1.SetView(&view);
    bar2.SetView(&view);
    journal.entries.clear();
  }
  // Delivers a whole download of size bytes in blocks of 1025, announcing the length when announce is set.
  void Download(std::int32_t size, bool announce = true) {
    for (std::int32_t got = 0; got < size;) {
      got += size - got < 1025 ? size - got : 1025;
      form.HTTPGetProgress(&http, announce ? size : 0, got);
    }
    form.HTTPGetDoneFile(&http, http.FileName, announce ? size : 0);
  }
};

// A ZIP archive of stored entries, enough to see the installation phase unpack something.
inline std::vector<std::uint8_t> StoredZip(const std::vector<std::pair<std::string, std::string>>& entries) {
  auto crc32 = [](const std::string& s) {
    std::uint32_t c = 0xFFFFFFFFu;
    for (unsigned char b : s) {
      c ^= b;
      for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
    }
    return ~c;
  };
  std::vector<std::uint8_t> out, dir;
  auto put = [](std::vector<std::uint8_t>& v, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) v.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  };
  for (const auto& [name, data] : entries) {
    std::uint32_t offset = static_cast<std::uint32_t>(out.size());
    std::uint32_t crc = crc32(data);
    std::uint32_t size = static_cast<std::uint32_t>(data.size());
    std::uint32_t nameLen = static_cast<std::uint32_t>(name.size());
    put(out, 0x04034b50, 4);  // local header
    put(out, 10, 2);          // version needed
    put(out, 0, 2);           // flags
    put(out, 0, 2);           // method: stored
    put(out, 0x6000, 2);      // time 12:00:00
    put(out, 0x5A21, 2);      // date 2025-01-01
    put(out, crc, 4);
    put(out, size, 4);
    put(out, size, 4);
    put(out, nameLen, 2);
    put(out, 0, 2);
    out.insert(out.end(), name.begin(), name.end());
    out.insert(out.end(), data.begin(), data.end());
    put(dir, 0x02014b50, 4);  // central header
    put(dir, 20, 2);
    put(dir, 10, 2);
    put(dir, 0, 2);
    put(dir, 0, 2);
    put(dir, 0x6000, 2);
    put(dir, 0x5A21, 2);
    put(dir, crc, 4);
    put(dir, size, 4);
    put(dir, size, 4);
    put(dir, nameLen, 2);
    put(dir, 0, 2);  // extra
    put(dir, 0, 2);  // comment
    put(dir, 0, 2);  // disk
    put(dir, 0, 2);  // internal attributes
    put(dir, 0x20, 4);  // external attributes: archive
    put(dir, offset, 4);
    dir.insert(dir.end(), name.begin(), name.end());
  }
  std::uint32_t dirOffset = static_cast<std::uint32_t>(out.size());
  out.insert(out.end(), dir.begin(), dir.end());
  put(out, 0x06054b50, 4);  // end of central directory
  put(out, 0, 2);
  put(out, 0, 2);
  put(out, static_cast<std::uint32_t>(entries.size()), 2);
  put(out, static_cast<std::uint32_t>(entries.size()), 2);
  put(out, static_cast<std::uint32_t>(dir.size()), 4);
  put(out, dirOffset, 4);
  put(out, 0, 2);
  return out;
}
