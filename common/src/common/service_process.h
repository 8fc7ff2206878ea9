#pragma once

// A process told by the program file it runs (Linux: /proc/<pid>/exe), not by the name it goes
// by, which any process of the same user can give itself. The process is held through a pidfd
// from before its program is checked, so a process that took over the id meanwhile is never hit.
// Shared by the app's release wait and the runner's stale-service stop.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace halvyn {

// The file name (last path component) of the program that the live process `pid` runs; nothing
// when there is no such process, it has ended (also while not yet reaped), or its program cannot
// be read.
std::optional<std::string> liveProcessImageName(std::int64_t pid);

enum class ProcessStop {
  gone,          // no such live process
  otherProgram,  // a live process that runs another program: left alone
  stopped,       // killed; it ended within the wait, or the wait was 0
  stillRunning,  // killed, but it had not ended when the wait was over
  failed,        // it could not be signalled (not allowed)
};

// Ends the process `pid` at once (SIGKILL) when its program's file name equals `imageName`,
// letter case aside, and waits up to `waitMs` for it to end.
ProcessStop stopProcessRunning(std::int64_t pid, std::string_view imageName, int waitMs);

}  // namespace halvyn
