#pragma once

// The runner's entry. The same program plays two roles, chosen from the command line before
// anything else happens: the runner proper (one instance per user session, its window and the
// message loop) and, with "--proxy-watchdog" and four handle numbers, the proxy recovery child.

namespace halvyn::runner {

// Returns the process exit code.
int runRunner(int argc, char** argv);

}  // namespace halvyn::runner
