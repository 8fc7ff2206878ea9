#pragma once

// Ends a runtime service that the app left running: the service names itself in "runtime.pid"
// in the app's state folder for it. Only a process whose image is the service's is ended; the
// id may belong to another program by now. The pid file is only read.
//
// This header uses the standard library only: the Windows sources include it.

#include <cstdint>
#include <optional>
#include <string>

#include "common/runtime_state_folder.h"

namespace halvyn::runner {

// The process environment as UTF-8 (Windows reads the wide environment: the ANSI one cannot
// name every user folder).
std::optional<std::string> processEnvironmentValue(const std::string& name);

// "runtime.pid" in the service's state folder, by the rule that the app and the service follow
// (common/runtime_state_folder.h): "<APPDATA>\HALVYN\HALVYNService\runtime.pid", or, without
// "APPDATA", under the user's configuration folder (Linux) or the temporary folder.
std::string runtimePidPath(const EnvironmentLookup& environment = processEnvironmentValue);

// The first unsigned decimal number of the file after optional white space; 0 when there is
// none, the file cannot be read or the number does not fit 32 bits.
std::uint32_t readRuntimePid(const std::string& path);

// Whether `path`'s last component is the service's program name, letter case aside.
bool isServiceImagePath(const std::string& path);

// Ends the process `pid` when its image is the service's and waits up to 2 s for it; anything
// else (no such process, not allowed, another program) is left alone. Platform code.
void stopServiceProcess(std::uint32_t pid);

// Reads runtimePidPath() and stops the service it names. Reports nothing.
void stopStaleServiceProcess();

}  // namespace halvyn::runner
