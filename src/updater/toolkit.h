// Small stand-ins for the window toolkit and the download component that the update run is written against.
//
// The update run (downloadform.h) holds only these types; each front end (win32/, posix/) supplies the real
// window, bars, timer and THTTPGet, and the unit tests supply fakes. Everything here is used on the GUI thread
// only, except where THTTPGet says otherwise.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class TObject {
 public:
  virtual ~TObject() = default;
};

// A progress bar with a 32-bit range. The position is kept within Min..Max, as the real control holds it
// (so reading it back gives the clamped value); changing the range clamps it again. The front end's view is told
// after every change and redraws. When the environment variable NUBILON_PROGRESS_LOG names a file (tests only),
// every change of a named bar's maximum or position appends the line "NAME MAX POS" to it.
class TProgressBar {
 public:
  struct View {
    virtual ~View() = default;
    virtual void ProgressChanged(const TProgressBar& bar) = 0;
  };

  void SetView(View* view) { view_ = view; }
  void SetName(const std::string& name) { name_ = name; }
  const std::string& Name() const { return name_; }
  std::int32_t Min() const { return min_; }
  std::int32_t Max() const { return max_; }
  std::int32_t Position() const { return position_; }
  bool Visible() const { return visible_; }
  void SetMin(std::int32_t value);
  void SetMax(std::int32_t value);
  void SetPosition(std::int32_t value);
  void SetVisible(bool value);

 private:
  void Clamp();
  void Changed();
  std::int32_t min_ = 0;
  std::int32_t max_ = 100;
  std::int32_t position_ = 0;
  bool visible_ = true;
  View* view_ = nullptr;
  std::string name_;
  std::int32_t loggedMax_ = 100;
  std::int32_t loggedPosition_ = 0;
};

// The form as the run sees it: show, hide, close (which ends the program's message loop), visible.
class TFormWindow : public TObject {
 public:
  virtual ~TFormWindow() = default;
  virtual void Hide() = 0;
  virtual void Close() = 0;
  virtual bool Visible() const = 0;
};

// The pacing timer: the front end calls its OnTimer handler every Interval ms while it is enabled.
class TTimer : public TObject {
 public:
  virtual ~TTimer() = default;
  virtual void SetEnabled(bool enabled) = 0;
  virtual bool Enabled() const = 0;
  static constexpr std::uint32_t DefaultInterval = 1000;  // the class default, ms
};

// The application object's services the run uses besides the window.
class TApplication : public TObject {
 public:
  virtual ~TApplication() = default;
  // Number of command-line parameters (their text is never read).
  virtual int ParamCount() const = 0;
  // Dispatches every window message waiting in the queue and returns ("handle pending messages").
  virtual void ProcessMessages() = 0;
};

// A list of text lines loaded from a file: lines end with CR LF, CR or LF; a last line without a line end counts;
// an empty line is a line; a UTF-8 byte-order mark at the start is skipped. False when the file cannot be opened
// or read (the list is then empty).
// LoadStringList is ReadTextFile followed by SplitLines; a caller that checks the bytes first (the signature of a
// list) uses the two halves, so that the lines it uses are the bytes it checked.
bool LoadStringList(const std::string& fileName, std::vector<std::string>& lines);
// The whole content of a file; false (and text empty) when it cannot be opened or read.
bool ReadTextFile(const std::string& fileName, std::string& text);
void SplitLines(const std::string& text, std::vector<std::string>& lines);

using TNotifyEvent = std::function<void(TObject* sender)>;
using TOnProgressEvent = std::function<void(TObject* sender, std::int32_t totalSize, std::int32_t readed)>;
using TOnDoneFileEvent = std::function<void(TObject* sender, const std::string& fileName, std::int32_t fileSize)>;

// The download component. A front end derives from it and implements GetFile with a real transport; the shared
// transfer rules (target file, progress paced by time, redirects, stalls, size limit, the one completion event)
// live in httpget.h so that every transport behaves alike.
//
// URL is the host followed by the path, without a scheme: everything before the first "/" is the host; the rest,
// from that "/", the path. The request is a plain HTTP/1.0 GET to port 80 with Agent as user agent and
// "Accept: AcceptTypes", bypassing every cache. GetFile returns at once (WaitThread false); the transfer runs on
// a worker thread which delivers OnProgress, then exactly one of OnDoneFile / OnError, synchronously on the GUI
// thread, waiting until each handler has returned. A GetFile while a transfer runs is ignored.
class THTTPGet : public TObject {
 public:
  std::string AcceptTypes;
  std::string Agent;
  bool BinaryData = false;
  bool UseCache = false;
  bool WaitThread = false;

  std::string URL;
  std::string FileName;
  // Largest body accepted, in bytes; 0: no limit. A response announcing more, or a body growing beyond it, is a
  // failed download (OnError) and its file is removed at once. Read when GetFile starts a transfer.
  std::int64_t MaxSize = 0;
  // The HTTP status of the last transfer's final response (after redirects), 0 when no response came. Set
  // before the completion handler runs; 0 while a transfer runs.
  std::int32_t StatusCode = 0;

  TOnProgressEvent OnProgress;
  TOnDoneFileEvent OnDoneFile;
  TNotifyEvent OnError;

  virtual void GetFile() = 0;
};
