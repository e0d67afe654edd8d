// Message boxes as every back end shows them: the test log, the front end's sink, or the system's box.
#include <atomic>
#include <string>

#include "messagebox.h"
#include "platform.h"

namespace plat {

namespace {

std::atomic<MessageSink> gSink{nullptr};

}  // namespace

void ShowMessageBox(const std::string& text) {
  const std::string log = backend::EnvironmentValue("NUBILON_MESSAGE_LOG");
  MessageSink sink = gSink.load();
  if (!log.empty()) {
    std::string line = text;
    for (char& ch : line) {
      if (ch == '\r' || ch == '\n') ch = ' ';
    }
    backend::AppendInOneWrite(log, line + '\n');
    // Answered as OK at once; a front end that records messages still gets the text.
    if (sink) sink(text);
    return;
  }
  if (sink) {
    sink(text);
    return;
  }
  backend::ShowSystemMessageBox(text);
}

void SetMessageSink(MessageSink sink) { gSink.store(sink); }

}  // namespace plat
