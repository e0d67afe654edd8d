// Entry of the POSIX updater: InstallDir, the console window, the libcurl component, the form and the loop.
#include <curl/curl.h>

#include "console.h"
#include "curlget.h"
#include "downloadform.h"
#include "eventloop.h"
#include "platform.h"

namespace {

EventLoop* gLoop = nullptr;

// The engine's "dispatch pending messages" during extraction.
void PumpLoop() {
  if (gLoop != nullptr) gLoop->ProcessPending();
}

}  // namespace

int main(int argc, char** argv) {
  (void)argv;  // only the number of parameters counts
  SetUpInstallDir();
  // Another updater at work in this folder: leave everything to it.
  if (!BeginRun()) return 0;
  curl_global_init(CURL_GLOBAL_DEFAULT);
  {
    EventLoop loop;
    gLoop = &loop;
    TProgressBar progressBar1, progressBar2;
    ConsoleWindow window(loop, progressBar1, progressBar2);
    ConsoleApplication application(loop, argc - 1);
    EventLoop::Timer timer(loop);
    timer.Interval = FormSettings::TimerInterval;
    loop.SetTimer(&timer);
    CurlHTTPGet httpGet(loop);
    TdownloadForm form(window, application, progressBar1, progressBar2, httpGet, timer);
    downloadForm = &form;
    timer.OnTimer = [&form, &timer] { form.TimerTimer(&timer); };

    plat::SetMessagePump(&PumpLoop);
    plat::SetMessageSink(&ConsoleWindow::MessageBox);
    plat::SetKeySource(&console::KeySource);
    console::InstallCloseSignals(&form);

    window.Show();
    form.FormShow(&window);
    loop.Run();

    // The run closed the window; the last transfer's worker has delivered its events and only has to end.
    httpGet.Wait();
    form.Ended();
    plat::SetKeySource(nullptr);
    plat::SetMessageSink(nullptr);
    plat::SetMessagePump(nullptr);
    downloadForm = nullptr;
    gLoop = nullptr;
  }
  console::RestoreTerminal();
  curl_global_cleanup();
  return 0;
}
