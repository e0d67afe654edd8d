// Test helper that records the texts of the message boxes the program shows, instead of showing them.
#pragma once

#include <string>
#include <vector>

#include "platform.h"

namespace testutil {

// While the object lives, every message box text is appended to its record (empty at the start) and the box is
// answered at once. One at a time: the sink is the process's.
class MessageLog {
 public:
  MessageLog() {
    Clear();
    plat::SetMessageSink(Record);
  }
  ~MessageLog() { plat::SetMessageSink(nullptr); }
  MessageLog(const MessageLog&) = delete;
  MessageLog& operator=(const MessageLog&) = delete;
  const std::vector<std::string>& Messages() const { return Texts(); }
  void Clear() { Texts().clear(); }

 private:
  static std::vector<std::string>& Texts() {
    static std::vector<std::string> texts;
    return texts;
  }
  static void Record(const std::string& text) { Texts().push_back(text); }
};

}  // namespace testutil
