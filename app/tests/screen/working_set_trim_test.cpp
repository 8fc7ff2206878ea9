#include <gtest/gtest.h>

#if defined(__linux__)
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <QTemporaryDir>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "services/platform/heap_release.h"

namespace halvyn {
namespace {

// The resident kilobytes of the mapping that starts at `address`, from /proc/self/smaps.
long residentKb(const void* address) {
  char start[32];
  std::snprintf(start, sizeof start, "%lx-", reinterpret_cast<unsigned long>(address));
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool inside = false;
  while (std::getline(smaps, line)) {
    if (line.rfind(start, 0) == 0) inside = true;
    if (inside && line.rfind("Rss:", 0) == 0) return std::stol(line.substr(4));
  }
  return -1;
}

class WorkingSetTrimTest : public ::testing::Test {
 protected:
  static constexpr std::size_t kSize = 64 * 4096;

  void SetUp() override {
    ASSERT_TRUE(dir.isValid());
    path = dir.filePath("pages.bin").toStdString();
    std::ofstream out(path, std::ios::binary);
    for (std::size_t i = 0; i < kSize; ++i) out.put(static_cast<char>('a' + i % 26));
    out.close();
    fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    // Written back, as a program's files are: a page the cache still has to write counts as
    // changed and is kept.
    ASSERT_EQ(::fsync(fd), 0);
  }
  void TearDown() override {
    if (fd >= 0) ::close(fd);
  }

  static long touch(const char* bytes) {
    long sum = 0;
    for (std::size_t i = 0; i < kSize; i += 4096) sum += bytes[i];
    return sum;
  }

  QTemporaryDir dir;
  std::string path;
  int fd = -1;
};

TEST_F(WorkingSetTrimTest, ReadOnlyFilePagesLeaveAndComeBackUnchanged) {
  auto* bytes = static_cast<const char*>(mmap(nullptr, kSize, PROT_READ, MAP_PRIVATE, fd, 0));
  ASSERT_NE(bytes, MAP_FAILED);
  const long before = touch(bytes);
  ASSERT_GT(residentKb(bytes), 0);

  trimWorkingSet();

  EXPECT_EQ(residentKb(bytes), 0);
  EXPECT_EQ(touch(bytes), before);
  EXPECT_EQ(bytes[27], 'b');
  munmap(const_cast<char*>(bytes), kSize);
}

// Relocated data is made read-only after it was written: its pages are the process's own and
// must keep what was written.
TEST_F(WorkingSetTrimTest, ChangedPagesOfAReadOnlyMappingAreKept) {
  auto* bytes =
      static_cast<char*>(mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0));
  ASSERT_NE(bytes, MAP_FAILED);
  touch(bytes);
  bytes[4096 * 3] = '!';
  ASSERT_EQ(mprotect(bytes, kSize, PROT_READ), 0);

  trimWorkingSet();

  EXPECT_EQ(bytes[4096 * 3], '!');
  EXPECT_GT(residentKb(bytes), 0);
  munmap(bytes, kSize);
}

}  // namespace
}  // namespace halvyn
#endif
