// The named instance mutex and the show message to the first instance's window.

#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <thread>

#include "single_instance.h"

namespace halvyn::runner {
namespace {

TEST(WindowsInstanceMutex, ASecondCreateFindsTheFirst) {
  const std::string name = instanceMutexName(true, GetCurrentProcessId());
  std::unique_ptr<InstanceMutex> first;
  ASSERT_EQ(InstanceMutex::create(name, first), InstanceMutex::Outcome::Acquired);
  std::unique_ptr<InstanceMutex> second;
  EXPECT_EQ(InstanceMutex::create(name, second), InstanceMutex::Outcome::HeldElsewhere);
  EXPECT_EQ(second, nullptr);

  // The mutex lives as long as any handle of it, as the recovery child's does.
  std::shared_ptr<const InstanceHandle> copy = first->duplicate();
  ASSERT_NE(copy, nullptr);
  first.reset();
  EXPECT_EQ(InstanceMutex::create(name, second), InstanceMutex::Outcome::HeldElsewhere);
  copy.reset();
  EXPECT_EQ(InstanceMutex::create(name, second), InstanceMutex::Outcome::Acquired);
}

std::atomic<int> g_shown{0};

LRESULT CALLBACK countingWindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == showMainWindowMessage()) {
    ++g_shown;
    return 0;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

TEST(WindowsActivation, TheShowMessageReachesTheFirstInstancesWindow) {
  EXPECT_FALSE(activateRunningInstance()) << "no window yet";
  EXPECT_EQ(showMainWindowMessage(), showMainWindowMessage());
  EXPECT_GE(showMainWindowMessage(), 0xC000u);

  std::atomic<HWND> window{nullptr};
  std::atomic<bool> quit{false};
  std::thread owner([&] {
    WNDCLASSW windowClass{};
    windowClass.lpfnWndProc = countingWindowProc;
    windowClass.hInstance = GetModuleHandleW(nullptr);
    windowClass.lpszClassName = kMainWindowClass;
    RegisterClassW(&windowClass);
    window = CreateWindowExW(0, kMainWindowClass, L"HALVYN", WS_OVERLAPPEDWINDOW, 10, 10, 100, 100,
                             nullptr, nullptr, windowClass.hInstance, nullptr);
    MSG message;
    while (!quit) {
      while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
      MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
    }
    DestroyWindow(window);
  });
  for (int i = 0; i < 500 && window.load() == nullptr; ++i) Sleep(10);
  if (window.load() == nullptr) {
    quit = true;
    owner.join();
    FAIL() << "no window could be created";
  }

  EXPECT_TRUE(activateRunningInstance());
  EXPECT_EQ(g_shown, 1);
  quit = true;
  owner.join();
}

}  // namespace
}  // namespace halvyn::runner
