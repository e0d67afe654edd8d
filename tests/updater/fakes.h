// Fakes of the toolkit types for the update run's tests: they record what the form does, in order.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <filesystem>

#include "downloadform.h"
#include "messagelog.h"
#include "platform.h"
#include "testutil.h"
#include "toolkit.h"
#include "zipwriter.h"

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
  // What a transfer would have written into FileName before its completion event.
  void Store(const std::string& bytes) const {
    const plat::File f = plat::CreateTruncate(FileName);
    plat::Write(f, bytes.data(), static_cast<std::int32_t>(bytes.size()));
    plat::CloseFile(f);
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
  std::vector<ziptest::ZipItem> items;
  for (const auto& [name, data] : entries) {
    ziptest::ZipItem item;
    item.name = name;
    item.data.assign(data.begin(), data.end());
    item.dosDateTime = 0x5A216000;  // 2025-01-01 12:00:00
    item.attr = 0x20;               // archive
    items.push_back(item);
  }
  return ziptest::BuildZip(items);
}

// Each test gets its own installation folder and an empty message record.
class Form : public ::testing::Test {
 protected:
  void SetUp() override { InstallDir = dir.Name(); }
  // The texts of the message boxes shown during the test.
  const std::vector<std::string>& Messages() const { return messageLog.Messages(); }
  std::filesystem::path File(const std::string& name) const { return dir.Path() / name; }
  void WriteList(const std::string& text) const { testutil::WriteText(File("update.txt"), text); }
  void Write(const std::string& name, const std::string& text) const { testutil::WriteText(File(name), text); }

  testutil::TempDir dir;
  testutil::MessageLog messageLog;
};

inline std::string StoredZipText(const std::vector<std::pair<std::string, std::string>>& entries) {
  const std::vector<std::uint8_t> bytes = StoredZip(entries);
  return std::string(bytes.begin(), bytes.end());
}
