/*
 * Fills in which curl and route tools to run, with which arguments, and where unwanted output
 * goes, for Windows and for Linux. Windows builds its paths from fixed names and the environment;
 * Linux takes the first candidate that the caller's test accepts.
 */
#include "services/network_test/diagnostic_programs.h"

namespace halvyn {

namespace {

// Order is preference: the first hit wins and later paths are not tested. No hit gives the empty
// path that means missing.
std::string firstExecutable(const std::vector<std::string>& candidates,
                            const ExecutableTest& isExecutable) {
  for (const auto& path : candidates) {
    if (isExecutable(path)) return path;
  }
  return "";
}

}  // namespace

DiagnosticPrograms windowsDiagnosticPrograms(const EnvironmentLookup& environment) {
  DiagnosticPrograms programs;
  programs.curlName = "curl.exe";
  programs.curl = windowsSystem32Executable("curl.exe", environment);
  programs.curlCandidates = {programs.curl};
  programs.discardOutput = "NUL";
  programs.routeName = "route";
  programs.route = windowsSystem32Executable("route.exe", environment);
  programs.routeCandidates = {programs.route};
  programs.routeArguments = {"print", "-4"};
  return programs;
}

DiagnosticPrograms linuxDiagnosticPrograms(const ExecutableTest& isExecutable) {
  DiagnosticPrograms programs;
  programs.curlName = "curl";
  programs.curlCandidates = {"/usr/bin/curl", "/bin/curl"};
  programs.curl = firstExecutable(programs.curlCandidates, isExecutable);
  programs.discardOutput = "/dev/null";
  programs.routeName = "ip route";
  programs.routeCandidates = {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"};
  programs.route = firstExecutable(programs.routeCandidates, isExecutable);
  // Every table: a tunnel's capture routes live in a policy table of their own, not in "main".
  programs.routeArguments = {"-4", "route", "show", "table", "all"};
  return programs;
}

}  // namespace halvyn
