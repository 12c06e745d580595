#include "core/write_all.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace qor {
namespace {

// The error names what was written, or is the bare reason; data larger
// than a pipe holds goes through whole.
TEST(WriteAllTest, WritesEverythingOrNamesTheFailure) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string data(1 << 20, 'x');
  std::string read_back;
  std::thread reader([&] {
    char buf[65536];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) read_back.append(buf, static_cast<size_t>(n));
  });
  EXPECT_TRUE(WriteAll(fds[1], data, "write pipe").ok());
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  EXPECT_EQ(read_back, data);

  EXPECT_EQ(WriteAll(-1, "a", "write nowhere").message(), "write nowhere: Bad file descriptor");
  EXPECT_EQ(WriteAll(-1, "a", "").message(), "Bad file descriptor");
  EXPECT_TRUE(WriteAll(-1, "", "nothing to write").ok());
}

}  // namespace
}  // namespace qor
