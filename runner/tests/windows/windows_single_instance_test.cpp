// The named instance mutex and the show request through the first instance's activation pipe.

#include <gtest/gtest.h>
#include <windows.h>

#include <string>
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

// The first instance's end of the activation pipe, as its QLocalServer keeps it: a byte pipe of
// this user's; it reads the request line and answers "1" (or, `answer` false, nothing until it
// is let go).
class ActivationPipe {
 public:
  explicit ActivationPipe(bool answer) : _answer(answer) {
    _release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    const std::string name = activationChannelName();
    _pipe = CreateNamedPipeW(std::wstring(name.begin(), name.end()).c_str(),
                             PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE,
                             PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0,
                             nullptr);
    if (_pipe != INVALID_HANDLE_VALUE) _thread = std::thread([this] { serve(); });
  }
  ~ActivationPipe() {
    SetEvent(_release);
    if (_thread.joinable()) _thread.join();
    if (_pipe != INVALID_HANDLE_VALUE) CloseHandle(_pipe);
    CloseHandle(_release);
  }
  bool listening() const { return _pipe != INVALID_HANDLE_VALUE; }
  // What the pipe was sent; the pipe is let go first.
  std::string received() {
    SetEvent(_release);
    if (_thread.joinable()) _thread.join();
    return _received;
  }

 private:
  void serve() {
    if (!ConnectNamedPipe(_pipe, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) return;
    char c = 0;
    DWORD got = 0;
    while (ReadFile(_pipe, &c, 1, &got, nullptr) && got == 1) {
      _received.push_back(c);
      if (c == '\n') break;
    }
    if (_answer) {
      DWORD written = 0;
      WriteFile(_pipe, "1", 1, &written, nullptr);
      FlushFileBuffers(_pipe);
    } else {
      WaitForSingleObject(_release, 10000);
    }
    DisconnectNamedPipe(_pipe);
  }

  bool _answer;
  HANDLE _pipe = INVALID_HANDLE_VALUE;
  HANDLE _release;
  std::thread _thread;
  std::string _received;
};

TEST(WindowsActivation, TheShowRequestReachesTheFirstInstancesPipe) {
  const std::string name = activationChannelName();
  DWORD session = 0;
  ASSERT_TRUE(ProcessIdToSessionId(GetCurrentProcessId(), &session));
  EXPECT_EQ(name, "\\\\.\\pipe\\HALVYN.Windows.SingleInstance." + std::to_string(session));

  EXPECT_FALSE(activateRunningInstance(200)) << "no first instance";

  ActivationPipe first(true);
  ASSERT_TRUE(first.listening());
  EXPECT_TRUE(activateRunningInstance());
  EXPECT_EQ(first.received(), "HALVYN.ShowMainWindow\n");
}

TEST(WindowsActivation, AFirstInstanceThatDoesNotAnswerIsNotWaitedForLong) {
  ActivationPipe first(false);
  ASSERT_TRUE(first.listening());
  const DWORD started = GetTickCount();
  EXPECT_FALSE(activateRunningInstance(300));
  EXPECT_LT(GetTickCount() - started, 5000u);
  EXPECT_EQ(first.received().substr(0, 6), "HALVYN");
}

}  // namespace
}  // namespace halvyn::runner
