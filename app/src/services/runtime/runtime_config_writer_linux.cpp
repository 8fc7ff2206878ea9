/*
 * Writes the runtime configuration on Linux as one blocking job handed to the bulk-work pool.
 * Folder and file permissions are set first and the text goes in last, so an error before that
 * leaves the old content in place.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "base/async/off_thread.h"
#include "models/runtime_errors.h"
#include "services/runtime/runtime_config_writer.h"

namespace halvyn {

namespace {

// The configuration goes into a folder only the user can enter, in a file created 0600 (and put
// back to 0600 when it already existed) before any text is written.
class PosixRuntimeConfigWriter final : public RuntimeConfigWriter {
 public:
  explicit PosixRuntimeConfigWriter(QThreadPool* bulkWork) : _bulkWork(bulkWork) {}

  QCoro::Task<void> writeSecured(std::string path, std::string text) override {
    auto held = std::make_shared<const std::string>(std::move(text));
    // Built outside the co_await: GCC 12 mishandles temporaries inside one.
    auto writing = runOffThread(_bulkWork, [path, held] { write(path, *held); });
    co_await std::move(writing);
  }

 private:
  static void write(const std::string& path, const std::string& text) {
    const std::filesystem::path file(path);
    const std::string folder = file.parent_path().string();
    std::error_code error;
    // An existing folder is no error, and chmod narrows it as well. A bare file name has an empty
    // parent and fails here.
    std::filesystem::create_directories(folder, error);
    if (error || ::chmod(folder.c_str(), 0700) != 0) {
      throw RuntimeFileError("Unable to secure runtime config", path);
    }
    // O_NOFOLLOW refuses a symbolic link at the path. There is no O_TRUNC, because the mode given
    // applies only to a new file and an old one is narrowed before its text is replaced.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) throw RuntimeFileError("Unable to write runtime config", path);
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || ::fchmod(fd, 0600) != 0) {
      ::close(fd);
      throw RuntimeFileError("Unable to secure runtime config", path);
    }
    bool written = ::ftruncate(fd, 0) == 0;
    std::size_t done = 0;
    while (written && done < text.size()) {
      // A write may take only part: with 4 of 10 bytes taken, the next call starts at offset 4
      // with 6 left. The :: is needed, as plain write names this method.
      const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        written = false;
        break;
      }
      done += static_cast<std::size_t>(n);
    }
    written = written && ::fsync(fd) == 0;
    ::close(fd);
    if (!written) throw RuntimeFileError("Unable to write runtime config", path);
  }

  QThreadPool* _bulkWork;
};

}  // namespace

std::shared_ptr<RuntimeConfigWriter> createNativeRuntimeConfigWriter(QThreadPool* bulkWork) {
  return std::make_shared<PosixRuntimeConfigWriter>(bulkWork);
}

}  // namespace halvyn
