/*
 * Tests how the installer keeps its download-cache folder. StoredCacheDirectory reads a one-line
 * absolute path from a location file and returns the fallback for anything else.
 * StoreCacheDirectory writes the path so that a failed or interrupted write leaves the previous
 * file whole and no temporary behind. ResolveCacheDirectory resolves the components that exist,
 * and DefaultCacheDirectory builds a folder under the XDG data home from the application name.
 * Every test works inside a ScratchFolder, and the fixture's Read rewrites one location file
 * before each read, so successive expectations overwrite the same file.
 */
#include "preflight/cache_directory.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <wx/app.h>

#include <csignal>
#include <cstdlib>

#include "support/test_helpers.h"

namespace installer {
namespace {

namespace fs = std::filesystem;
using test::ReadFile;
using test::ScratchFolder;
using test::WriteFile;

// Returns a folder's entry names sorted, so tests can compare a whole directory against an exact
// vector and catch any leftover temporary.
std::vector<std::string> Entries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

class StoredCacheDirectoryTest : public testing::Test {
 protected:
  // Overwrites the location file with content and reads it back against fallback_, so each
  // expectation checks a single file body.
  fs::path Read(const std::string& content) {
    WriteFile(location_, content);
    return StoredCacheDirectory(location_, fallback_);
  }

  ScratchFolder scratch_;
  fs::path location_ = scratch_ / "installer-cache-location.txt";
  // Never created on disk; tests only compare against it, so a result equal to it means the
  // content was rejected.
  fs::path fallback_ = "/fallback/installer-cache";
};

TEST_F(StoredCacheDirectoryTest, ReadsOneAbsolutePath) {
  EXPECT_EQ(StoredCacheDirectory(location_, fallback_), fallback_);  // no file
  // A trailing CRLF is stripped from the stored path.
  EXPECT_EQ(Read("/Volumes/Data/ordane-morvel-installer-cache\r\n"),
            fs::path("/Volumes/Data/ordane-morvel-installer-cache"));
  // Several trailing line ends of mixed kinds are all stripped, so "/data/cache\n\r\n\n" yields
  // "/data/cache".
  EXPECT_EQ(Read("/data/cache\n\r\n\n"), fs::path("/data/cache"));
  // Returned as written: neither resolved nor required to exist.
  EXPECT_EQ(Read("/not/mounted/../any/more/"), fs::path("/not/mounted/../any/more/"));
  // 4096 bytes in all is accepted; the next test shows that 4097 bytes fall back.
  EXPECT_EQ(Read("/" + std::string(4095, 'a')), fs::path("/" + std::string(4095, 'a')));
}

TEST_F(StoredCacheDirectoryTest, FallsBackOnAnythingElse) {
  // Rejected bodies: two lines, a relative path, empty, a bare line end, an inner CR, an inner NUL
  // (built with explicit length 4 so the NUL is kept), 4097 bytes, and a leading blank.
  for (const std::string& content :
       {std::string("/one\n/two"), std::string("relative/cache"), std::string(""),
        std::string("\r\n"), std::string("/a\rb"), std::string("/a\0b", 4),
        "/" + std::string(4096, 'a'), std::string(" /leading-blank")}) {
    // The loop names no case, so this prints the offending content with each failure.
    SCOPED_TRACE(testing::PrintToString(content));
    EXPECT_EQ(Read(content), fallback_);
  }
}

TEST_F(StoredCacheDirectoryTest, FallsBackWhenTheFileIsNotAPlainFile) {
  fs::create_directory(location_);
  EXPECT_EQ(StoredCacheDirectory(location_, fallback_), fallback_);
  fs::remove(location_);
  // A named pipe has no writer here, so a plain blocking open for reading would wait; returning
  // the fallback shows the pipe is refused as not a plain file.
  ASSERT_EQ(::mkfifo(location_.c_str(), 0600), 0);
  EXPECT_EQ(StoredCacheDirectory(location_, fallback_), fallback_);
}

TEST(StoreCacheDirectory, WritesThePathWithoutLineEndAndCreatesFolders) {
  ScratchFolder scratch;
  // The two parent folders do not exist yet, so the store must create them.
  const fs::path location = scratch / "data/KestranaInstaller/installer-cache-location.txt";
  StoreCacheDirectory(location, "/Volumes/Data/缓存");
  // No line end is written, and non-ASCII bytes round-trip unchanged.
  EXPECT_EQ(ReadFile(location), "/Volumes/Data/缓存");
  EXPECT_EQ(StoredCacheDirectory(location, "/fallback"), fs::path("/Volumes/Data/缓存"));
  StoreCacheDirectory(location, "/b");
  EXPECT_EQ(ReadFile(location), "/b");
  // Only the location file remains after two stores, so no temporary survives a successful
  // replace.
  EXPECT_EQ(Entries(location.parent_path()), std::vector<std::string>{location.filename()});
}

TEST(StoreCacheDirectory, LeavesNoTraceWhereTheFolderCannotBeMade) {
  ScratchFolder scratch;
  WriteFile(scratch / "file", "x");
  // "file" is a regular file, so the folder "file/sub" cannot be made; the call must still return
  // without throwing and create nothing.
  StoreCacheDirectory(scratch / "file/sub/installer-cache-location.txt", "/a");
  EXPECT_EQ(Entries(scratch.path()), std::vector<std::string>{"file"});
  EXPECT_EQ(ReadFile(scratch / "file"), "x");
}

// The write runs out of room half-way: the previous choice must survive whole.
TEST(StoreCacheDirectory, KeepsThePreviousChoiceWhenTheWriteFails) {
  ScratchFolder scratch;
  const fs::path location = scratch / "installer-cache-location.txt";
  StoreCacheDirectory(location, "/old/cache");
  // The file-size limit is set only in the child, so the parent keeps its normal limit to check
  // the outcome.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Files may not grow beyond 4 bytes in this process: the write fails with EFBIG.
    std::signal(SIGXFSZ, SIG_IGN);
    // Soft and hard limits of 4 bytes: the 17-byte "/new/longer/cache" exceeds them part-way,
    // while the 10-byte old content is already on disk.
    const rlimit limit{4, 4};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    // The child exits 0 whatever the store reports; only an exception or a signal would make the
    // status check below fail.
    StoreCacheDirectory(location, "/new/longer/cache");
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Fails if the child was killed, for example by SIGXFSZ, or aborted on an uncaught exception.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(ReadFile(location), "/old/cache");
  // The failed store must also remove its own temporary, leaving only the location file.
  EXPECT_EQ(Entries(scratch.path()), std::vector<std::string>{location.filename()});
}

// A store killed before its rename leaves its temporary; the next store removes it.
TEST(StoreCacheDirectory, RemovesTheTemporaryOfAnInterruptedStore) {
  ScratchFolder scratch;
  const fs::path location = scratch / "installer-cache-location.txt";
  // A leftover named with a leading dot, the location file's name and a suffix, as the store's own
  // temporary would be.
  WriteFile(scratch / ".installer-cache-location.txt.Ab9xYz", "/half");
  // Same shape but another base name: cleanup is limited to temporaries of this location file, so
  // this one must stay.
  WriteFile(scratch / ".other.txt.Ab9xYz", "not ours to remove");
  StoreCacheDirectory(location, "/a");
  EXPECT_EQ(Entries(scratch.path()),
            (std::vector<std::string>{".other.txt.Ab9xYz", location.filename()}));
}

TEST(StoreCacheDirectory, ReplacesAPlantedLinkInsteadOfWritingThroughIt) {
  ScratchFolder scratch;
  const fs::path location = scratch / "installer-cache-location.txt";
  WriteFile(scratch / "victim", "untouched");
  // The location is a link to another file; the store must replace the link with a plain file
  // rather than write into its target.
  fs::create_symlink(scratch / "victim", location);
  StoreCacheDirectory(location, "/a");
  EXPECT_EQ(ReadFile(scratch / "victim"), "untouched");
  EXPECT_FALSE(fs::is_symlink(location));
  EXPECT_EQ(ReadFile(location), "/a");
}

TEST(StoreCacheDirectory, LeavesAFolderInItsPlaceAlone) {
  ScratchFolder scratch;
  const fs::path location = scratch / "installer-cache-location.txt";
  // A folder stands at the location; the store must leave the folder and its content as they are
  // and create no temporary.
  fs::create_directory(location);
  WriteFile(location / "inside", "x");
  StoreCacheDirectory(location, "/a");
  EXPECT_EQ(Entries(scratch.path()), std::vector<std::string>{location.filename()});
  EXPECT_EQ(Entries(location), std::vector<std::string>{"inside"});
}

TEST(ResolveCacheDirectory, ResolvesWhatExistsAndKeepsTheRest) {
  ScratchFolder scratch;
  fs::create_directory(scratch / "real");
  fs::create_symlink(scratch / "real", scratch / "link");
  // "link" resolves to "real", "./" and "x/.." collapse, and the missing "cache" is appended as
  // written, giving scratch/real/cache.
  EXPECT_EQ(ResolveCacheDirectory(scratch / "link/./x/../cache"), scratch / "real/cache");
  // Nothing of this relative path exists, so it comes back unchanged, ".." included.
  EXPECT_EQ(ResolveCacheDirectory("no-such-relative/../cache"),
            fs::path("no-such-relative/../cache"));
}

TEST(DefaultCacheDirectory, LivesInTheApplicationsDataFolder) {
  ScratchFolder scratch;
  fs::create_directory(scratch / "real");
  fs::create_symlink(scratch / "real", scratch / "data");
  const char* previous = std::getenv("XDG_DATA_HOME");
  // getenv's pointer may not survive the setenv below, so the old value is copied first.
  const std::string saved = previous != nullptr ? previous : "";
  ::setenv("XDG_DATA_HOME", (scratch / "data").c_str(), 1);
  ASSERT_NE(wxTheApp, nullptr);
  const wxString app_name = wxTheApp->GetAppName();
  wxTheApp->SetAppName("KestranaInstaller");
  const fs::path directory = DefaultCacheDirectory();
  // The application name and environment are restored before any expectation, so a failure here
  // cannot leak into later tests.
  wxTheApp->SetAppName(app_name);
  if (previous != nullptr) {
    ::setenv("XDG_DATA_HOME", saved.c_str(), 1);
  } else {
    ::unsetenv("XDG_DATA_HOME");
  }
  // "data" is a link, so the data home is resolved to "real" before the application name and
  // "installer-cache" are appended.
  EXPECT_EQ(directory, scratch / "real/KestranaInstaller/installer-cache");
}

}  // namespace
}  // namespace installer
