/*
 * Prepares the start of a core process: a copy of the user's configuration with its controller
 * address and secret set to given values, and an argument list that names that copy and a given
 * home directory. Configuration text is read and edited line by line, not through a YAML parser,
 * so lines that match neither key pass through unchanged. The path returned by writeCoreConfig is
 * what coreArguments expects, so the copy is written first. Other helpers bring addresses into
 * "host:port" form and pick or hold a free loopback port.
 */
#include "core_command.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cctype>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "direct_interfaces.h"
#include "runtime_state.h"

namespace halvyn::service {

namespace {

namespace asio = boost::asio;

bool isHorizontalSpace(char c) { return c == ' ' || c == '\t'; }
// The cast matters: std::isspace is undefined for negative values, which bytes of UTF-8 text give
// where char is signed.
bool isSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

std::string_view trimSpace(std::string_view text) {
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  return text;
}

// One line of the document: [start, end) without its line feed.
struct Line {
  std::size_t start;
  std::size_t end;
};

// Calls visit for each line until it returns false. The loop runs while start <= size, so text
// ending in a line feed yields one last empty line: "a\n" gives [0,1) and then [2,2). Empty text
// gives one empty line.
template <typename Visit>
void forEachLine(std::string_view text, Visit visit) {
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t feed = text.find('\n', start);
    std::size_t end = feed == std::string_view::npos ? text.size() : feed;
    if (!visit(Line{start, end})) return;
    if (feed == std::string_view::npos) return;
    start = feed + 1;
  }
}

// Matches "<indent>key<ws>:<ws>" at the start of a line; returns the offset after the colon.
std::optional<std::size_t> matchKey(std::string_view line, std::string_view key) {
  std::size_t at = 0;
  while (at < line.size() && isHorizontalSpace(line[at])) ++at;
  // Substr at the very end of the line is allowed and gives an empty view, so a blank line simply
  // fails here. For "  secret : x" the key starts at 2, the colon is at 9 and the result is 10. A
  // longer key such as "secret-x" passes this test but fails at the colon check.
  if (line.substr(at, key.size()) != key) return std::nullopt;
  at += key.size();
  while (at < line.size() && isHorizontalSpace(line[at])) ++at;
  if (at >= line.size() || line[at] != ':') return std::nullopt;
  return at + 1;
}

// The carriage return is kept out of the value so that a line of a CRLF file keeps its ending when
// its value is replaced.
bool endsValue(char c) { return c == '\r' || c == '#'; }

// An external-controller line split into its prefix (indentation, key, colon, spaces), its value
// (up to a "#" or the line end) and the rest (a comment, or a carriage return).
struct ControllerLine {
  std::size_t valueStart;
  std::size_t valueEnd;
};

// The offsets count from the start of the line, not of the document. Spaces after the value belong
// to it: in "external-controller: :9090 # x" the value is [21,27), that is ":9090 " with its
// space, which rewriteExternalController uses again in front of the comment.
std::optional<ControllerLine> matchControllerLine(std::string_view line) {
  std::optional<std::size_t> afterColon = matchKey(line, "external-controller");
  if (!afterColon) return std::nullopt;
  std::size_t valueStart = *afterColon;
  while (valueStart < line.size() && isHorizontalSpace(line[valueStart])) ++valueStart;
  std::size_t valueEnd = valueStart;
  while (valueEnd < line.size() && !endsValue(line[valueEnd])) ++valueEnd;
  if (valueEnd > valueStart) return ControllerLine{valueStart, valueEnd};
  // A value of spaces only: the last space is the value, as a backtracking matcher would read it.
  if (valueStart > *afterColon) return ControllerLine{valueStart - 1, valueStart};
  return std::nullopt;
}

// Unlike the controller match, a key with nothing after its colon is a match with an empty value.
// The result is a view into the line passed in, and rewriteControllerAccess relies on that to find
// where the rest of the line begins.
std::optional<std::string_view> matchSecretLine(std::string_view line) {
  std::optional<std::size_t> afterColon = matchKey(line, "secret");
  if (!afterColon) return std::nullopt;
  std::size_t valueStart = *afterColon;
  while (valueStart < line.size() && isHorizontalSpace(line[valueStart])) ++valueStart;
  std::size_t valueEnd = valueStart;
  while (valueEnd < line.size() && !endsValue(line[valueEnd])) ++valueEnd;
  return line.substr(valueStart, valueEnd - valueStart);
}

bool isDecimalInteger(std::string_view text) {
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) text.remove_prefix(1);
  // Eighteen digits fit a signed 64-bit integer whatever they are, so the length check rules out
  // overflow without parsing. The sign has already been removed and does not count.
  if (text.empty() || text.size() > 18) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::string joinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  // splitHostPort strips the brackets of an IPv6 host, so they are put back here: "::1" and "9090"
  // give "[::1]:9090". Without them the last colon could not be told from those of the host.
  if (host.find(':') != std::string_view::npos) {
    out.append("[").append(host).append("]");
  } else {
    out.append(host);
  }
  out.append(":").append(port);
  return out;
}

// The host part ("host:port") of a URL, or the reason it does not read as one.
std::string urlHostPart(std::string_view text) {
  std::size_t schemeEnd = text.find("://");
  std::string_view scheme = text.substr(0, schemeEnd);
  bool schemeValid = !scheme.empty() && std::isalpha(static_cast<unsigned char>(scheme[0]));
  for (char c : scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
      schemeValid = false;
    }
  }
  if (!schemeValid) {
    throw std::runtime_error("parse \"" + std::string(text) + "\": missing protocol scheme");
  }
  // Relies on the caller having found "://"; normalizeControllerAddr calls this only then.
  std::string_view rest = text.substr(schemeEnd + 3);
  std::size_t authorityEnd = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authorityEnd);
  std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos) authority.remove_prefix(at + 1);
  for (char c : authority) {
    if (isSpace(c) || static_cast<unsigned char>(c) < 0x20) {
      throw std::runtime_error("parse \"" + std::string(text) + "\": invalid character in host");
    }
  }
  return std::string(authority);
}

}  // namespace

// Strips white space, then quotes of either kind from both ends, then the white space that was
// inside them: " abc " in quotes gives abc. The quotes need not pair up, and escapes are not
// decoded.
std::string trimYamlScalar(std::string_view text) {
  text = trimSpace(text);
  while (!text.empty() && (text.front() == '"' || text.front() == '\'')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == '"' || text.back() == '\'')) text.remove_suffix(1);
  return std::string(trimSpace(text));
}

// Splits at the last colon and removes the brackets of an IPv6 host. Returns false with the reason
// in error; host may already have been written by then, while port is set only on success.
// "[::1]:9090" gives "::1" and "9090", but "::1:9090" fails with too many colons. Either part may
// be empty: ":9090" succeeds with an empty host, so callers handle that case themselves.
bool splitHostPort(std::string_view text, std::string& host, std::string& port,
                   std::string& error) {
  auto fail = [&](const char* why) {
    error = "address " + std::string(text) + ": " + why;
    return false;
  };
  std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::size_t openFrom = 0;
  std::size_t closeFrom = 0;
  if (!text.empty() && text.front() == '[') {
    std::size_t close = text.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in address");
    if (close + 1 == text.size()) return fail("missing port in address");
    // The closing bracket must stand directly before the last colon. "[::1]:90:1" has a colon
    // after the bracket but not the last one, so it is reported as too many colons; "[::1]x:90" as
    // a missing port.
    if (close + 1 != colon) {
      return fail(text[close + 1] == ':' ? "too many colons in address"
                                         : "missing port in address");
    }
    host = std::string(text.substr(1, close - 1));
    // The bracket searches below start past the pair already accepted, so they find only stray
    // ones.
    openFrom = 1;
    closeFrom = close + 1;
  } else {
    host = std::string(text.substr(0, colon));
    if (host.find(':') != std::string::npos) return fail("too many colons in address");
  }
  if (text.find('[', openFrom) != std::string_view::npos) {
    return fail("unexpected '[' in address");
  }
  if (text.find(']', closeFrom) != std::string_view::npos) {
    return fail("unexpected ']' in address");
  }
  port = std::string(text.substr(colon + 1));
  return true;
}

std::string normalizeControllerAddr(std::string_view text) {
  if (text.empty()) throw std::runtime_error("external-controller is empty");
  std::string hostPart =
      text.find("://") != std::string_view::npos ? urlHostPart(text) : std::string(text);
  std::string host;
  std::string port;
  std::string error;
  if (!splitHostPort(hostPart, host, port, error)) {
    // With a colon present the splitter's own reason is the more exact one; without any, the only
    // problem is the absent port.
    if (hostPart.find(':') != std::string::npos) throw std::runtime_error(error);
    throw std::runtime_error("external-controller is missing port: " + hostPart);
  }
  if (!isDecimalInteger(port)) {
    throw std::runtime_error("external-controller port is invalid: " + port);
  }
  if (host.empty()) host = "127.0.0.1";
  return joinHostPort(host, port);
}

// Lenient counterpart for a listen address: text that does not split is returned as it is, and the
// port is not checked, so a bad address surfaces only where it is used.
std::string normalizeListenAddr(std::string_view text) {
  std::string host;
  std::string port;
  std::string error;
  if (!splitHostPort(text, host, port, error)) return std::string(text);
  if (host.empty()) host = "127.0.0.1";
  return joinHostPort(host, port);
}

// The first match of each key wins, and later ones are ignored. A controller address that cannot
// be normalized throws, including one made of spaces only, which trims to an empty text.
ProxyConfigInfo parseProxyConfig(std::string_view config) {
  std::optional<std::string> address;
  std::optional<std::string> secret;
  forEachLine(config, [&](Line range) {
    std::string_view line = config.substr(range.start, range.end - range.start);
    if (!address) {
      if (auto match = matchControllerLine(line)) {
        address = normalizeControllerAddr(
            trimYamlScalar(line.substr(match->valueStart, match->valueEnd - match->valueStart)));
      }
    }
    if (!secret) {
      if (auto value = matchSecretLine(line)) secret = trimYamlScalar(*value);
    }
    // Tests presence, not content, so an empty secret counts as found and the scan can stop early.
    return !(address && secret);
  });
  return {address.value_or(kDefaultControllerAddress), secret.value_or("")};
}

// Binds port 0 so that the system picks a free port, and reads the choice back. The acceptor
// closes on return, so the port is known but no longer held; LoopbackPortHold with hold set keeps
// it bound instead.
std::string reserveLoopbackAddress() {
  asio::io_context context;
  asio::ip::tcp::acceptor acceptor(context);
  boost::system::error_code error;
  asio::ip::tcp::endpoint wanted(asio::ip::make_address_v4("127.0.0.1"), 0);
  acceptor.open(wanted.protocol(), error);
  if (!error) acceptor.bind(wanted, error);
  if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) throw std::runtime_error("listen tcp 127.0.0.1:0: " + error.message());
  asio::ip::tcp::endpoint bound = acceptor.local_endpoint(error);
  if (error) throw std::runtime_error("listen tcp 127.0.0.1:0: " + error.message());
  return "127.0.0.1:" + std::to_string(bound.port());
}

struct LoopbackPortHold::Socket {
  // Declared before the acceptor, which is built on it and must be destroyed first; members are
  // destroyed in reverse order.
  asio::io_context context;
  asio::ip::tcp::acceptor acceptor{context};
};

// Without hold this only picks an address and keeps no socket. With it the socket stays bound for
// the life of the object but is never put into listening: on Linux, another socket can bind the
// same port beside it as long as both set reuse_address and neither listens yet.
LoopbackPortHold::LoopbackPortHold(bool hold) {
  if (!hold) {
    _address = reserveLoopbackAddress();
    return;
  }
  auto socket = std::make_unique<Socket>();
  boost::system::error_code error;
  asio::ip::tcp::endpoint wanted(asio::ip::make_address_v4("127.0.0.1"), 0);
  // Opened close-on-exec: the hold is the service's alone; the core and what it starts must not
  // inherit it (a copy would keep the port bound for as long as any of them runs).
  try {
    socket->acceptor.assign(wanted.protocol(), openPrivateTcpSocket(), error);
  } catch (const std::exception& failure) {
    throw std::runtime_error(std::string("listen tcp 127.0.0.1:0: ") + failure.what());
  }
  // Must come before bind, since the system looks at the option when the address is bound.
  if (!error) socket->acceptor.set_option(asio::socket_base::reuse_address(true), error);
  if (!error) socket->acceptor.bind(wanted, error);
  if (error) throw std::runtime_error("listen tcp 127.0.0.1:0: " + error.message());
  asio::ip::tcp::endpoint bound = socket->acceptor.local_endpoint(error);
  if (error) throw std::runtime_error("listen tcp 127.0.0.1:0: " + error.message());
  _address = "127.0.0.1:" + std::to_string(bound.port());
  // Taken over last: a throw further up destroys the local pointer and closes the socket with it.
  _socket = std::move(socket);
}

LoopbackPortHold::~LoopbackPortHold() = default;

std::string rewriteExternalController(std::string_view config, std::string_view address) {
  std::string out;
  out.reserve(config.size() + 64);
  bool matched = false;
  forEachLine(config, [&](Line range) {
    std::string_view line = config.substr(range.start, range.end - range.start);
    if (auto match = matchControllerLine(line)) {
      matched = true;
      std::string_view value = line.substr(match->valueStart, match->valueEnd - match->valueStart);
      std::string_view rest = line.substr(match->valueEnd);
      out.append(line.substr(0, match->valueStart)).append(address);
      if (!rest.empty() && rest.front() == '#') {
        // YAML reads "#" as a comment only after white space; without it the comment would
        // become part of the address.
        std::size_t spaces = value.size();
        while (spaces > 0 && isHorizontalSpace(value[spaces - 1])) --spaces;
        std::string_view gap = value.substr(spaces);
        out.append(gap.empty() ? std::string_view(" ") : gap);
      }
      out.append(rest);
    } else {
      out.append(line);
    }
    // A line that ends at the end of the text had no line feed, so none is added and the count of
    // line feeds stays the same.
    if (range.end < config.size()) out.push_back('\n');
    return true;
  });
  if (!matched) {
    // Without this, a last line lacking its line feed would run into the appended key.
    if (!out.empty() && out.back() != '\n') out.push_back('\n');
    out.append("external-controller: ").append(address).push_back('\n');
  }
  return out;
}

namespace {

// A double-quoted YAML scalar, so that any secret reads back exactly.
std::string quotedYamlScalar(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "\"";
  // Bytes from 0x80 up are copied as they are, which keeps UTF-8 sequences whole. Control bytes
  // become two hex digits, so a tab (0x09) is written as \x09.
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (byte < 0x20 || byte == 0x7F) {
      out.append("\\x").push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 15]);
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace

// Works in two passes, the address first and the secret on that result. A secret line that already
// holds the wanted value is kept as written; other unindented ones are rewritten, so "secret: old
// # note" with the secret new becomes "secret: "new" # note".
std::string rewriteControllerAccess(std::string_view config, std::string_view address,
                                    std::string_view secret) {
  std::string rewritten = rewriteExternalController(config, address);
  std::string out;
  out.reserve(rewritten.size() + 96);
  bool found = false;
  std::string_view text = rewritten;
  forEachLine(text, [&](Line range) {
    std::string_view line = text.substr(range.start, range.end - range.start);
    // Only an unindented line is the core's own secret; an indented one belongs to something else.
    std::optional<std::string_view> value =
        !line.empty() && !isHorizontalSpace(line.front()) ? matchSecretLine(line) : std::nullopt;
    if (value) {
      found = true;
      if (trimYamlScalar(*value) != secret) {
        // The value is a view into this line, so the distance between the two pointers is the
        // offset where the comment or carriage return starts.
        std::string_view rest = line.substr(value->data() + value->size() - line.data());
        out.append("secret: ").append(quotedYamlScalar(secret));
        // The old value took the spaces before the "#" with it, and YAML needs white space there
        // to read a comment.
        if (!rest.empty() && rest.front() == '#') out.push_back(' ');
        out.append(rest);
      } else {
        out.append(line);
      }
    } else {
      out.append(line);
    }
    if (range.end < text.size()) out.push_back('\n');
    return true;
  });
  if (!found) {
    if (!out.empty() && out.back() != '\n') out.push_back('\n');
    out.append("secret: ").append(quotedYamlScalar(secret)).push_back('\n');
  }
  return out;
}

// Returns the path of the new copy and leaves its removal to others. The name is built from the
// same prefix and suffix that isCoreConfigName tests, which is how cleanupStaleCoreConfigs
// recognizes copies left behind.
std::string writeCoreConfig(std::string_view config, std::string_view address,
                            std::string_view secret, const std::string& directory) {
  std::string path =
      joinPath(directory, std::string(kCoreConfigPrefix) + randomHexName(8) + kCoreConfigSuffix);
  writeNewFile(path, rewriteControllerAccess(config, address, secret));
  return path;
}

bool isCoreConfigName(std::string_view name) {
  std::string_view prefix = kCoreConfigPrefix;
  std::string_view suffix = kCoreConfigSuffix;
  // The length check comes first: it keeps the suffix offset from wrapping below zero and stops a
  // short name from passing with prefix and suffix overlapping.
  return name.size() >= prefix.size() + suffix.size() && name.substr(0, prefix.size()) == prefix &&
         name.substr(name.size() - suffix.size()) == suffix;
}

// Goes by name alone, so a copy still in use would be removed too; call it before writing the
// current one. A directory that cannot be opened and a file that cannot be removed are passed over
// silently.
void cleanupStaleCoreConfigs(const std::string& directory) {
  std::error_code error;
  std::filesystem::directory_iterator it(pathFromUtf8(directory), error);
  if (error) return;
  for (const auto& entry : it) {
    if (!isCoreConfigName(pathToUtf8(entry.path().filename()))) continue;
    std::error_code ignored;
    std::filesystem::remove(entry.path(), ignored);
  }
}

namespace {

// Index of the first config option: the option itself; `prefix` tells the "-f=" forms apart.
struct ConfigOption {
  std::size_t index;
  std::string_view prefix;  // "-f=" or "--config=" for a joined option, else empty
};

bool takesValue(const std::string& arg) { return arg == "-f" || arg == "--config" || arg == "-d"; }

// The arguments are read left to right as the core reads them: "-f", "--config" and "-d" take
// the next argument as their value whatever it looks like ("-f -my.yaml" names "-my.yaml"), and
// such a value is never read as an option itself. An option at the end, with nothing after it,
// is passed over.
std::optional<ConfigOption> firstConfigOption(const std::vector<std::string>& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (takesValue(arg)) {
      if (i + 1 >= args.size()) continue;
      if (arg != "-d") return ConfigOption{i, {}};
      // Skips the value of "-d", so in "-d -f -f a.yaml" the first "-f" is a directory name and
      // the option found is at index 2.
      ++i;
      continue;
    }
    if (arg.rfind("-f=", 0) == 0) return ConfigOption{i, "-f="};
    if (arg.rfind("--config=", 0) == 0) return ConfigOption{i, "--config="};
  }
  return std::nullopt;
}

}  // namespace

// An empty result means that no option was found, or that a joined one such as "-f=" has nothing
// after it.
std::string findConfigPath(const std::vector<std::string>& args) {
  std::optional<ConfigOption> option = firstConfigOption(args);
  if (!option) return {};
  // The index is in range: firstConfigOption reports a separate option only when an argument
  // follows it.
  if (option->prefix.empty()) return args[option->index + 1];
  return args[option->index].substr(option->prefix.size());
}

// Changes only the option that findConfigPath reads and keeps its form: "--config=a.yaml" stays
// one joined argument with the new path.
std::vector<std::string> replaceConfigPath(const std::vector<std::string>& args,
                                           const std::string& path) {
  std::vector<std::string> out = args;
  std::optional<ConfigOption> option = firstConfigOption(args);
  if (!option) {
    out.push_back("-f");
    out.push_back(path);
  } else if (option->prefix.empty()) {
    out[option->index + 1] = path;
  } else {
    out[option->index] = std::string(option->prefix) + path;
  }
  return out;
}

// Steps over option values as firstConfigOption does, so in "-f -d" the "-d" is a file name and a
// home option is appended. Only the first home option is replaced.
std::vector<std::string> replaceHomeDirectory(const std::vector<std::string>& args,
                                              const std::string& directory) {
  std::vector<std::string> out = args;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (takesValue(out[i])) {
      if (i + 1 >= out.size()) continue;
      if (out[i] == "-d") {
        out[i + 1] = directory;
        return out;
      }
      ++i;  // a configuration path, never a home option
      continue;
    }
    if (out[i].rfind("-d=", 0) == 0) {
      out[i] = "-d=" + directory;
      return out;
    }
  }
  out.push_back("-d");
  out.push_back(directory);
  return out;
}

// Arguments "-f a.yaml" become "-f", the copy's path, "-d" and the work directory. A home
// directory named by the caller's first "-d" is replaced, not kept.
std::vector<std::string> coreArguments(const std::vector<std::string>& args,
                                       const std::string& coreConfigPath,
                                       const std::string& workDirectory) {
  return replaceHomeDirectory(replaceConfigPath(args, coreConfigPath), workDirectory);
}

}  // namespace halvyn::service
