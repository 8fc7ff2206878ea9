/*
 * Turns runtime output into a redacted log of bounded size, keeps the pid file, and supplies the
 * text, path and file helpers for both. A chunk passes from RuntimeOutputWriter to
 * RuntimeLog::write, which holds back an unfinished line in `_pending`; writeLines then redacts,
 * trims and, when the file would pass its limit, rotates. `_pending`, `_file` and `_size` are
 * shared by these steps under the log's mutex, which write and close take and writeLines and
 * rotate expect to be held. close writes out the held remainder before it syncs and closes the
 * file.
 */
#include "runtime_state.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace halvyn::service {

namespace {

// Only the text is lowered, so `word` must be given in lower case. `at` must not exceed the text's
// size, because the subtraction is unsigned and would wrap.
bool equalsIgnoreCaseAt(std::string_view text, std::size_t at, std::string_view word) {
  if (text.size() - at < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[at + i])) != word[i]) return false;
  }
  return true;
}

// White space as the log patterns know it: space, tab, line feed, form feed, carriage return.
bool isLogSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

bool isTokenChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '~' ||
         c == '+' || c == '/' || c == '-';
}

bool isPasswordChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
}

// One redaction pattern: a case-insensitive key, then what may stand between the key and the
// value (`separator` says how far the prefix reaches, or npos when there is no match), then the
// value, whose end `valueEnd` finds. Every match is replaced by its prefix and "[redacted]".
template <typename Separator, typename ValueChar>
std::string redactPattern(std::string_view text, std::string_view key, Separator separator,
                          ValueChar valueChar) {
  // `copied` marks how much of the input has reached `out`, and `at` is where the search stands.
  // Text between them is appended only with the next match or at the end.
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    if (!equalsIgnoreCaseAt(text, at, key)) {
      ++at;
      continue;
    }
    std::size_t valueStart = separator(text, at + key.size());
    // A key without at least one value character after it is no match; the search goes on one
    // character further, so a key starting inside the failed one is still found.
    if (valueStart == std::string_view::npos || valueStart >= text.size() ||
        !valueChar(text[valueStart])) {
      ++at;
      continue;
    }
    std::size_t valueEnd = valueStart;
    while (valueEnd < text.size() && valueChar(text[valueEnd])) ++valueEnd;
    // The prefix is copied from the input, so the key keeps its case and spacing: "Bearer abc.def,
    // ok" becomes "Bearer [redacted], ok".
    out.append(text.substr(copied, valueStart - copied));
    out.append("[redacted]");
    copied = at = valueEnd;
  }
  out.append(text.substr(copied));
  return out;
}

// "secret", white space, ":", white space.
std::size_t afterSecretKey(std::string_view text, std::size_t at) {
  while (at < text.size() && isLogSpace(text[at])) ++at;
  if (at >= text.size() || text[at] != ':') return std::string_view::npos;
  ++at;
  while (at < text.size() && isLogSpace(text[at])) ++at;
  return at;
}

// "bearer", at least one white-space character.
std::size_t afterBearerKey(std::string_view text, std::size_t at) {
  std::size_t start = at;
  while (at < text.size() && isLogSpace(text[at])) ++at;
  return at == start ? std::string_view::npos : at;
}

// "halvyn:" directly followed by the password ("halvyn://" links are left alone).
std::size_t afterLanUserKey(std::string_view, std::size_t at) { return at; }

// Code points from U+10000 up become a surrogate pair. U+1F600 less 0x10000 is 0xF600; its upper
// ten bits, 0x3D, give D83D and its lower ten, 0x200, give DE00.
void appendUtf16(std::u16string& out, char32_t cp) {
  if (cp >= 0x10000) {
    cp -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
  } else {
    out.push_back(static_cast<char16_t>(cp));
  }
}

// The first byte tells the length and each further byte carries six bits: U+20AC becomes E2 82 AC.
void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

std::string redactRuntimeLine(std::string_view line) {
  // Each pass works on the result of the one before. "Secret: a1 halvyn:pw@host" ends as "Secret:
  // [redacted] halvyn:[redacted]@host".
  std::string text =
      redactPattern(line, "secret", afterSecretKey, [](char c) { return !isLogSpace(c); });
  text = redactPattern(text, "bearer", afterBearerKey, isTokenChar);
  return redactPattern(text, "halvyn:", afterLanUserKey, isPasswordChar);
}

std::string joinPath(const std::string& directory, const std::string& name) {
  // An absolute `name` replaces `directory` instead of being added to it, as std::filesystem
  // defines, so `name` has to be relative to end up below it.
  return pathToUtf8(pathFromUtf8(directory) / pathFromUtf8(name));
}

std::filesystem::path pathFromUtf8(std::string_view text) {
  // The char8_t string marks the bytes as UTF-8; a plain string would be read in the native narrow
  // encoding, which on Windows is often another one.
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

std::string pathToUtf8(const std::filesystem::path& path) {
  std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

std::string readWholeFile(const std::string& path) {
  std::ifstream in(pathFromUtf8(path), std::ios::binary);
  if (!in) throw std::runtime_error("open " + path + ": cannot read file");
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) throw std::runtime_error("read " + path + ": read failed");
  return std::move(buffer).str();
}

void writeNewFile(const std::string& path, std::string_view bytes) {
  // Opened outside the try block, so when the open fails because the file exists, that file is not
  // deleted by the cleanup below.
  StateFile file = StateFile::open(path, StateFile::Mode::CreateNew);
  try {
    std::size_t written = 0;
    while (written < bytes.size()) {
      std::size_t n = file.write(bytes.substr(written));
      // A partial write is continued, but one that accepts nothing would repeat forever, so it
      // counts as a failure.
      if (n == 0) throw std::runtime_error("write " + path + ": short write");
      written += n;
    }
    file.close();
  } catch (...) {
    // The handle is given up before the half-written file is deleted, and the original exception
    // is what the caller sees.
    file = StateFile();
    std::error_code ignored;
    std::filesystem::remove(pathFromUtf8(path), ignored);
    throw;
  }
}

// The result has two digits for each byte, so 8 bytes give 16 characters.
std::string randomHexName(std::size_t bytes) {
  std::string raw(bytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes)) != 1) {
    throw std::runtime_error("random source unavailable");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

std::u16string utf8ToUtf16(std::string_view text) {
  std::u16string out;
  std::size_t i = 0;
  while (i < text.size()) {
    auto b0 = static_cast<unsigned char>(text[i]);
    // The leading bits of the first byte give the sequence length. A continuation byte or an
    // impossible first byte gives 0, which makes the sequence invalid.
    std::size_t length = b0 < 0x80         ? 1
                         : (b0 >> 5) == 6  ? 2
                         : (b0 >> 4) == 14 ? 3
                         : (b0 >> 3) == 30 ? 4
                                           : 0;
    char32_t cp = length == 1   ? b0
                  : length == 2 ? (b0 & 0x1F)
                  : length == 3 ? (b0 & 0x0F)
                                : (b0 & 0x07);
    bool valid = length != 0 && i + length <= text.size();
    for (std::size_t k = 1; valid && k < length; ++k) {
      auto b = static_cast<unsigned char>(text[i + k]);
      if ((b >> 6) != 2) valid = false;
      cp = (cp << 6) | (b & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    static constexpr char32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
    // C0 80 decodes to 0, below the two-byte minimum of 0x80, and is refused.
    if (valid && (cp < kMinimum[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) {
      valid = false;
    }
    if (!valid) {
      // Only one byte is skipped, so decoding resumes at the next possible start. A sequence cut
      // short after E2 82 gives two replacement characters.
      out.push_back(u'\uFFFD');
      ++i;
      continue;
    }
    appendUtf16(out, cp);
    i += length;
  }
  return out;
}

std::string utf16ToUtf8(std::u16string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t cp = text[i];
    // A high surrogate is joined only with a low one directly after it, and the pair uses up two
    // units. A surrogate on its own becomes U+FFFD.
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    appendUtf8(out, cp);
  }
  return out;
}

std::unique_ptr<RuntimeLog> RuntimeLog::open(const std::string& directory, std::int64_t maxBytes) {
  // Tested before the folders are made, so a bad limit leaves nothing behind on disk.
  if (maxBytes < 1) throw std::runtime_error("runtime log maximum must be positive");
  createPrivateDirectories(directory);
  return open(StateDirectory::open(directory), maxBytes);
}

std::unique_ptr<RuntimeLog> RuntimeLog::open(std::shared_ptr<StateDirectory> directory,
                                             std::int64_t maxBytes) {
  if (maxBytes < 1) throw std::runtime_error("runtime log maximum must be positive");
  StateFile file = directory->openFile(kStartupLogName, StateFile::Mode::CreateTruncateAppend);
  return std::unique_ptr<RuntimeLog>(
      new RuntimeLog(std::move(directory), maxBytes, std::move(file)));
}

// Whole lines are taken out of `_pending` before they are written, because redaction has to see a
// key and its value together. If writing throws, those lines are not kept for another try.
std::size_t RuntimeLog::write(std::string_view chunk) {
  std::lock_guard lock(_mutex);
  _pending.append(chunk);
  std::size_t end = _pending.rfind('\n');
  std::string lines;
  if (end != std::string::npos) {
    lines = _pending.substr(0, end + 1);
    _pending.erase(0, end + 1);
  } else if (static_cast<std::int64_t>(_pending.size()) > _maxBytes) {
    // A line that never ends must not grow without bound.
    lines = std::move(_pending);
    // A moved-from string has an unspecified value, so it is emptied explicitly.
    _pending.clear();
  } else {
    return chunk.size();
  }
  writeLines(lines);
  return chunk.size();
}

void RuntimeLog::writeLines(std::string_view lines) {
  std::string text;
  text.reserve(lines.size());
  std::size_t start = 0;
  while (start < lines.size()) {
    std::size_t end = lines.find('\n', start);
    std::size_t stop = end == std::string_view::npos ? lines.size() : end;
    text += redactRuntimeLine(lines.substr(start, stop - start));
    if (end == std::string_view::npos) break;
    text.push_back('\n');
    start = end + 1;
  }
  // Trimming keeps the newest bytes and comes after redaction; the other way round, a key could be
  // cut off and its value left unrecognised.
  if (static_cast<std::int64_t>(text.size()) > _maxBytes) {
    text.erase(0, text.size() - static_cast<std::size_t>(_maxBytes));
  }
  // Text is at most `_maxBytes` long by now, so it fits a fresh file. With a limit of 100, a size
  // of 80 and 30 new bytes, 110 is too much: the file is rotated and the new one starts with 30.
  if (_size + static_cast<std::int64_t>(text.size()) > _maxBytes) rotate();
  if (!_file.isOpen()) throw std::runtime_error("write " + _path + ": file already closed");
  std::size_t written = _file.write(text);
  // Counted before the short write is reported, so `_size` still matches what the file holds.
  _size += static_cast<std::int64_t>(written);
  if (written < text.size()) throw std::runtime_error("short write");
}

void RuntimeLog::rotate() {
  _directory->remove(kStartupLogBackupName);
  _file.close();
  try {
    _directory->rename(kStartupLogName, kStartupLogBackupName);
  } catch (const std::exception&) {
    try {
      // Reopened for appending, so the lines already there stay and `_size`, which is not reset on
      // this path, remains right.
      _file = _directory->openFile(kStartupLogName, StateFile::Mode::Append);
    } catch (const std::exception&) {
      // Writes fail until a later rotation manages to reopen the file.
    }
    throw;
  }
  _file = _directory->openFile(kStartupLogName, StateFile::Mode::CreateTruncateAppend);
  _size = 0;
}

void RuntimeLog::close() {
  std::lock_guard lock(_mutex);
  // A second call finds the file closed and does nothing.
  if (!_file.isOpen()) return;
  std::exception_ptr first;
  if (!_pending.empty()) {
    std::string rest = std::move(_pending);
    _pending.clear();
    try {
      writeLines(rest);
    } catch (...) {
      // The error is held back so that the file is still synced and closed, then rethrown. A
      // failing sync or close takes precedence over it.
      first = std::current_exception();
    }
  }
  if (!_file.isOpen()) {
    if (first) std::rethrow_exception(first);
    return;
  }
  try {
    _file.sync();
  } catch (...) {
    _file = StateFile();
    throw;
  }
  _file.close();
  if (first) std::rethrow_exception(first);
}

std::size_t RuntimeOutputWriter::write(std::string_view chunk) noexcept {
  // One lock covers both outputs, so chunks from several threads reach them in the same order.
  // Failures stay inside, and the full length is returned either way.
  std::lock_guard lock(_mutex);
  if (_log != nullptr) {
    try {
      _log->write(chunk);
    } catch (...) {
      // The log is best effort; standard error still gets the chunk.
    }
  }
  if (_standardError) {
    try {
      _standardError(chunk);
    } catch (...) {
    }
  }
  return chunk.size();
}

RuntimePidFile writeRuntimePid(const std::string& directory, std::int64_t pid) {
  createPrivateDirectories(directory);
  return writeRuntimePid(StateDirectory::open(directory), pid);
}

RuntimePidFile writeRuntimePid(std::shared_ptr<StateDirectory> directory, std::int64_t pid) {
  std::string path = directory->filePath(kRuntimePidName);
  std::string text = std::to_string(pid);
  {
    StateFile file = directory->openFile(kRuntimePidName, StateFile::Mode::CreateTruncate);
    std::string line = text + "\n";
    if (file.write(line) != line.size())
      throw std::runtime_error("write " + path + ": short write");
    file.close();
  }
  // The callable shares ownership of the directory, so it can run after the caller has let go of
  // it. It deletes the file only while it still holds this pid, leaving one that another process
  // has since rewritten.
  auto remove = [directory, text] {
    std::string content;
    try {
      content = directory->readFile(kRuntimePidName, 4096);
    } catch (const std::exception&) {
      return;
    }
    auto isSpace = [](unsigned char c) { return std::isspace(c) != 0; };
    auto first = std::find_if_not(content.begin(), content.end(), isSpace);
    auto last = std::find_if_not(content.rbegin(), content.rend(), isSpace).base();
    // For blank content `first` is the end and `last` the beginning, so this comparison must come
    // before the string is built from them. "1234" and a line feed compare as "1234".
    if (first < last && std::string(first, last) == text) {
      try {
        directory->remove(kRuntimePidName);
      } catch (const std::exception&) {
      }
    }
  };
  return {path, remove};
}

}  // namespace halvyn::service
