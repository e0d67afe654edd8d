// The download window laid out for its screen's DPI: client area, bars and font scale by DPI / 96, centred.
//
// Runs in the process that owns the window, where its font can be read back. The session's DPI is 96 unless the
// test is run in a session of another DPI (window_test.py does, and names it in NUBILON_TEST_DPI).
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "mainwindow.h"

namespace {

constexpr UINT DpiChanged = 0x02E0;  // WM_DPICHANGED

struct Layout {
  UINT dpi;
  int clientWidth, clientHeight, barHeight, fontHeight;
};

// 330 x 32 client, 16-pixel bars and a font of height -11 at 96 DPI, rounded as MulDiv rounds (-16.5 gives -17).
constexpr Layout Layouts[] = {
    {96, 330, 32, 16, -11},
    {144, 495, 48, 24, -17},
    {192, 660, 64, 32, -22},
};

const Layout* LayoutFor(UINT dpi) {
  for (const Layout& layout : Layouts) {
    if (layout.dpi == dpi) return &layout;
  }
  return nullptr;
}

BOOL CALLBACK AddBar(HWND child, LPARAM bars) {
  RECT r;
  GetWindowRect(child, &r);
  MapWindowPoints(HWND_DESKTOP, GetParent(child), reinterpret_cast<POINT*>(&r), 2);
  reinterpret_cast<std::vector<RECT>*>(bars)->push_back(r);
  return TRUE;
}

std::vector<RECT> Bars(HWND window) {
  std::vector<RECT> bars;
  EnumChildWindows(window, AddBar, reinterpret_cast<LPARAM>(&bars));
  return bars;
}

void ExpectLayout(HWND window, const Layout& expected) {
  SCOPED_TRACE(testing::Message() << expected.dpi << " DPI");
  RECT client;
  ASSERT_TRUE(GetClientRect(window, &client));
  EXPECT_EQ(client.right, expected.clientWidth);
  EXPECT_EQ(client.bottom, expected.clientHeight);

  const std::vector<RECT> bars = Bars(window);
  ASSERT_EQ(bars.size(), 2u);
  EXPECT_EQ(bars[0].left, 0);
  EXPECT_EQ(bars[0].top, 0);
  EXPECT_EQ(bars[0].right, expected.clientWidth);
  EXPECT_EQ(bars[0].bottom, expected.barHeight);
  EXPECT_EQ(bars[1].top, expected.barHeight);
  EXPECT_EQ(bars[1].right, expected.clientWidth);
  EXPECT_EQ(bars[1].bottom, expected.clientHeight);

  LOGFONTA font{};
  const auto handle = reinterpret_cast<HFONT>(SendMessageA(window, WM_GETFONT, 0, 0));
  ASSERT_NE(handle, nullptr);
  ASSERT_EQ(GetObjectA(handle, sizeof font, &font), static_cast<int>(sizeof font));
  EXPECT_EQ(font.lfHeight, expected.fontHeight);
  EXPECT_STREQ(font.lfFaceName, "MS Sans Serif");
  for (const RECT& bar : bars) {
    HWND control = ChildWindowFromPoint(window, POINT{bar.left + 1, bar.top + 1});
    EXPECT_EQ(SendMessageA(control, WM_GETFONT, 0, 0), reinterpret_cast<LRESULT>(handle));
  }

  RECT frame;
  ASSERT_TRUE(GetWindowRect(window, &frame));
  MONITORINFO monitor{};
  monitor.cbSize = sizeof monitor;
  ASSERT_TRUE(GetMonitorInfoA(MonitorFromWindow(window, MONITOR_DEFAULTTONEAREST), &monitor));
  const RECT& screen = monitor.rcMonitor;
  EXPECT_NEAR(frame.left - screen.left, screen.right - frame.right, 1);
  EXPECT_NEAR(frame.top - screen.top, screen.bottom - frame.bottom, 1);
}

UINT SessionDpi() {
  const char* text = std::getenv("NUBILON_TEST_DPI");
  return text != nullptr && *text != '\0' ? static_cast<UINT>(std::strtoul(text, nullptr, 10)) : 96;
}

}  // namespace

TEST(WindowDpi, LaidOutForTheDpiOfItsScreen) {
  const Layout* expected = LayoutFor(SessionDpi());
  ASSERT_NE(expected, nullptr) << "no layout for " << SessionDpi() << " DPI";
  HDC screen = GetDC(nullptr);
  ASSERT_NE(screen, nullptr);
  const int systemDpi = GetDeviceCaps(screen, LOGPIXELSY);
  ReleaseDC(nullptr, screen);
  ASSERT_EQ(systemDpi, static_cast<int>(expected->dpi)) << "the session is not at the DPI the test was told";

  MainWindow window;
  ASSERT_TRUE(window.Create(GetModuleHandleA(nullptr)));
  ExpectLayout(window.Handle(), *expected);
}

TEST(WindowDpi, MovedToAScreenOfAnotherDpiItIsLaidOutAnewAndStaysCentred) {
  MainWindow window;
  ASSERT_TRUE(window.Create(GetModuleHandleA(nullptr)));
  ShowWindow(window.Handle(), SW_SHOWNOACTIVATE);
  // The system suggests a rectangle on the screen the window goes to; the window stays centred on that screen.
  for (UINT dpi : {144u, 192u, 96u, 144u}) {
    RECT suggested;
    GetWindowRect(window.Handle(), &suggested);
    SendMessageA(window.Handle(), DpiChanged, MAKEWPARAM(dpi, dpi), reinterpret_cast<LPARAM>(&suggested));
    ExpectLayout(window.Handle(), *LayoutFor(dpi));
  }
}
