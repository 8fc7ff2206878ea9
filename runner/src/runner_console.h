#pragma once

// The runner is a GUI program without a console of its own. For diagnostics it writes to the
// console of the program that started it, or, under a debugger, to a new one.
//
// This header uses the standard library only: the Windows sources include it.

namespace halvyn::runner {

// Windows: attaches to the parent's console; when there is none and a debugger is attached,
// opens a new console; standard output and error then write to it. Linux: nothing to do, the
// standard streams are the starter's.
void attachDiagnosticsConsole();

}  // namespace halvyn::runner
