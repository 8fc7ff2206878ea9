/*
 * Starts a hidden child process that reads from NUL and writes into two pipes, and returns the
 * read ends together with the process and thread handles. An explicit handle list limits what the
 * child inherits, so it has to be filled before the process is created and deleted afterwards. The
 * local copies of the write ends close on return, which lets a reader see the end of a stream once
 * the child side is gone. A failed step is returned in the result with its error code.
 */
#include "common/windows_command_line.h"
#include "services/platform/windows_child_start.h"

namespace halvyn {

WindowsChildStart startWindowsChild(const std::string& program,
                                    const std::vector<std::string>& arguments, DWORD flags,
                                    bool breakAwayFromJob) {
  WindowsChildStart started;
  // Must be called straight after the failed call, before the last error changes. It moves the
  // result out, along with the handles it already owns.
  auto fail = [&](WindowsChildStart::Failure failure) {
    started.failure = failure;
    started.error = GetLastError();
    return std::move(started);
  };
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE outRead = nullptr;
  HANDLE outWrite = nullptr;
  HANDLE errRead = nullptr;
  HANDLE errWrite = nullptr;
  if (!CreatePipe(&outRead, &outWrite, &inheritable, 0) ||
      !CreatePipe(&errRead, &errWrite, &inheritable, 0)) {
    // The error is saved before the handles are closed. If the second pipe failed, the first pair
    // is closed here and the null handles are skipped.
    WindowsChildStart failed = fail(WindowsChildStart::Failure::pipes);
    for (HANDLE handle : {outRead, outWrite, errRead, errWrite}) WindowsHandleCloser{}(handle);
    return failed;
  }
  started.output.reset(outRead);
  started.errorOutput.reset(errRead);
  WindowsHandle ownedOutWrite(outWrite), ownedErrWrite(errWrite);
  // CreatePipe made both ends inheritable; the read ends stay with this process.
  SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(errRead, HANDLE_FLAG_INHERIT, 0);
  WindowsHandle input(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  &inheritable, OPEN_EXISTING, 0, nullptr));

  // Only the three standard handles are inherited.
  HANDLE inherited[] = {input.get(), outWrite, errWrite};
  SIZE_T attributeSize = 0;
  // This call fails by design and returns the size the list needs.
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attributeSize);
  std::vector<unsigned char> attributeBuffer(attributeSize);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributeBuffer.data());
  if (!InitializeProcThreadAttributeList(attributes, 1, 0, &attributeSize) ||
      !UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                 sizeof inherited, nullptr, nullptr)) {
    return fail(WindowsChildStart::Failure::handleList);
  }

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = input.get();
  startup.StartupInfo.hStdOutput = outWrite;
  startup.StartupInfo.hStdError = errWrite;
  startup.lpAttributeList = attributes;

  const std::wstring path = windowsWideText(program);
  std::string text = quoteWindowsArgument(program);
  for (const auto& argument : arguments) text += " " + quoteWindowsArgument(argument);
  // CreateProcessW may write into the command line, so it gets a mutable buffer of its own.
  std::wstring line = windowsWideText(text);
  PROCESS_INFORMATION process{};
  const DWORD all =
      flags | CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT;
  BOOL created = FALSE;
  if (breakAwayFromJob) {
    created = CreateProcessW(path.c_str(), line.data(), nullptr, nullptr, TRUE,
                             all | CREATE_BREAKAWAY_FROM_JOB, nullptr, nullptr,
                             &startup.StartupInfo, &process);
  }
  // Runs as the first attempt when no breakaway was asked for, or as the second when the job
  // refused it with access denied. An error such as a missing file is not tried again.
  if (!created && (!breakAwayFromJob || GetLastError() == ERROR_ACCESS_DENIED)) {
    created = CreateProcessW(path.c_str(), line.data(), nullptr, nullptr, TRUE, all, nullptr,
                             nullptr, &startup.StartupInfo, &process);
  }
  // Kept before the attribute list is deleted, as that call could replace it.
  const DWORD startError = GetLastError();
  DeleteProcThreadAttributeList(attributes);
  if (!created) {
    started.failure = WindowsChildStart::Failure::start;
    started.error = startError;
    return started;
  }
  started.process.reset(process.hProcess);
  started.thread.reset(process.hThread);
  return started;
}

}  // namespace halvyn
