#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "file_test_fixture.h"
#include "tools/file_ops.h"

using namespace zelkor::tools::detail;

namespace zelkor::tools::testing {
namespace {

using WriteTool = FileToolTest;

std::string write(const std::string& path, const std::string& content) {
  return _write_execute({{"filePath", path}, {"content", content}}).text;
}

TEST_F(WriteTool, CreatesFoldersThenOverwrites) {
  EXPECT_EQ(write("new/dir/file.txt", "one\n"), "Created file successfully: new/dir/file.txt");
  EXPECT_EQ(get("new/dir/file.txt"), "one\n");
  EXPECT_EQ(write("new/dir/file.txt", "two\r\nlines"), "Wrote file successfully: new/dir/file.txt");
  EXPECT_EQ(get("new/dir/file.txt"), "two\r\nlines");  // line ends as given
  EXPECT_EQ(names("new/dir"), std::vector<std::string>{"file.txt"});  // no temporary file left
  EXPECT_EQ(write("empty.txt", ""), "Created file successfully: empty.txt");
  EXPECT_EQ(get("empty.txt"), "");
  EXPECT_EQ(_write_execute({{"path", "p.txt"}, {"content", "x"}}).text, "Created file successfully: p.txt");
}

TEST_F(WriteTool, KeepsByteOrderMarkOnce) {
  put("bom.txt", "\xEF\xBB\xBFold");
  write("bom.txt", "new");
  EXPECT_EQ(get("bom.txt"), "\xEF\xBB\xBFnew");
  // Content copied from read output already carries the mark: not doubled.
  write("bom.txt", "\xEF\xBB\xBFnewer");
  EXPECT_EQ(get("bom.txt"), "\xEF\xBB\xBFnewer");
  put("plain.txt", "old");
  write("plain.txt", "new");
  EXPECT_EQ(get("plain.txt"), "new");
}

TEST_F(WriteTool, KeepsPermissionsAndLinks) {
  put("script.sh", "#!/bin/sh\n");
  ::chmod("script.sh", 0751);
  write("script.sh", "#!/bin/sh\necho hi\n");
  struct stat st{};
  ASSERT_EQ(::stat("script.sh", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0751u);
  // Writing through a link changes the file it points to; the link stays.
  fs::create_symlink(dir_ / "script.sh", dir_ / "link.sh");
  write("link.sh", "changed\n");
  EXPECT_TRUE(fs::is_symlink(dir_ / "link.sh"));
  EXPECT_EQ(get("script.sh"), "changed\n");
}

TEST_F(WriteTool, RefusesWhatIsNotAFile) {
  fs::create_directory(dir_ / "folder");
  EXPECT_THROW(
      {
        try {
          write("folder", "x");
        } catch (const std::exception& e) {
          EXPECT_STREQ(e.what(), "Is a directory: folder");
          throw;
        }
      },
      std::runtime_error);
  put("plain", "x");
  EXPECT_THROW(write("plain/child.txt", "x"), std::runtime_error);  // a file where a folder must be
  EXPECT_EQ(get("plain"), "x");
  EXPECT_EQ(_write_execute(Json{{"content", "x"}}).text, "Error: filePath is required");
  EXPECT_EQ(_write_execute(Json{{"filePath", "c.txt"}}).text, "Error: content is required (use an empty string for an empty file)");
}

// Replacing through a rename needs only the folder's permission; a file the
// user made read-only must refuse all the same. Root may write anything, so
// as root the check runs in a child that gives up its privileges.
TEST_F(WriteTool, ReadOnlyFileIsRefused) {
  put("locked.txt", "keep");
  ::chmod("locked.txt", 0444);
  ::chmod(dir_.c_str(), 0777);
  auto attempt = [] {
    try {
      write("locked.txt", "changed");
    } catch (const std::exception& e) {
      return std::string(e.what()).starts_with("Permission denied") ? 0 : 2;
    }
    return 1;
  };
  if (::geteuid() != 0) {
    EXPECT_EQ(attempt(), 0);
  } else {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
      ::_exit(attempt());
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  EXPECT_EQ(get("locked.txt"), "keep");
}

// A write that fails half way (here: the file-size limit, as a full disk
// would) leaves the old content whole and no temporary file behind.
TEST_F(WriteTool, FailedWriteKeepsTheOldFile) {
  put("keep.txt", "precious");
  struct rlimit old_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old_limit;
  small.rlim_cur = 1000;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  std::string error;
  try {
    write("keep.txt", std::string(100000, 'z'));
  } catch (const std::exception& e) {
    error = e.what();
  }
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::signal(SIGXFSZ, old_handler);
  EXPECT_TRUE(error.starts_with("File too large: ") && error.ends_with("keep.txt")) << error;
  EXPECT_EQ(get("keep.txt"), "precious");
  EXPECT_EQ(names(), std::vector<std::string>{"keep.txt"});
}

}  // namespace
}  // namespace zelkor::tools::testing
