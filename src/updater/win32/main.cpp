// Entry of nubilon-update.exe: the installation folder, the download window and its WinINet component, the loop.
#include <windows.h>

#include <cstdio>

#include "downloadform.h"
#include "mainwindow.h"
#include "wininethttpget.h"

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int) {
  SetUpInstallDir();
  // Another updater at work in this folder: leave everything to it.
  if (!BeginRun()) return 0;

  MainWindow window;
  WinInetHTTPGet httpGet;
  if (!window.Create(instance) || !httpGet.Create(instance)) {
    // Typically no display: nothing can be shown, so say it where a console or a log catches it.
    std::fputs("nubilon-update: the window cannot be created\n", stderr);
    return 1;
  }
  TProgressBar progressBar1;
  TProgressBar progressBar2;
  window.AttachBars(progressBar1, progressBar2);
  // The form starts the timer: the first step comes one interval after the window was created.
  TdownloadForm form(window, window, progressBar1, progressBar2, httpGet, window);
  downloadForm = &form;
  window.OnShow = [&form] { form.FormShow(&form); };
  window.OnTimer = [&form] { form.TimerTimer(&form); };

  const int exitCode = window.Run();
  form.Ended();
  // Closing the window ends the program at once: a download still under way is cut off where it is, and its worker
  // (which may wait on this thread) is not joined.
  ExitProcess(static_cast<UINT>(exitCode));
}
