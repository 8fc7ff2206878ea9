/*
 * Gives socket failures one set of names across platforms; the preprocessor picks the branch, so
 * each build holds a single set of definitions and nothing is looked up at run time.
 */
#include "services/http/http_errors.h"

#include <cerrno>

namespace halvyn {

// Winsock numbers on Windows, errno values elsewhere.
#ifdef _WIN32
int SocketErrorCodes::connectionRefused() { return 10061; }
int SocketErrorCodes::networkUnreachable() { return 10051; }
int SocketErrorCodes::hostUnreachable() { return 10065; }
int SocketErrorCodes::timedOut() { return 10060; }
#else
int SocketErrorCodes::connectionRefused() { return ECONNREFUSED; }
int SocketErrorCodes::networkUnreachable() { return ENETUNREACH; }
int SocketErrorCodes::hostUnreachable() { return EHOSTUNREACH; }
int SocketErrorCodes::timedOut() { return ETIMEDOUT; }
#endif

}  // namespace halvyn
