#include "platform/macos/mac_backend.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/host/disk_image.h"
#include "platform/host/host_facts.h"
#include "platform/host/process.h"
#include "platform/host/running_process.h"
#include "platform/host/temp_directory.h"
#include "platform/macos/app_control.h"
#include "platform/macos/image_fixture.h"
#include "platform/macos/image_mount.h"
#include "primitives/install_path.h"
#include "primitives/sha256.h"
#include "support/child_process.h"
#include "support/other_user.h"
#include "support/signed_bundle.h"
#include "support/test_helpers.h"
#include "support/varied_bytes.h"

namespace installer {
namespace {

namespace fs = std::filesystem;
using test::RaisedError;
using test::ScratchFolder;
using test::TestPolicy;
using test::WriteFile;

constexpr const char* kVersion = "2.1.0";
const fs::path kSignedHelper = VELMORA_TEST_HELPER;

// Helper stage folders of this user still present.
int StageFoldersLeft() {
  int count = 0;
  const std::optional<std::string> temporary = host::UserTemporaryDirectory();
  if (!temporary) return 0;
  for (const fs::directory_entry& entry : fs::directory_iterator(*temporary)) {
    if (entry.path().filename().string().starts_with("ordane-helper-stage-")) ++count;
  }
  return count;
}

// A signed release image in a download folder, and the download result that names it.
class MacBackendTest : public testing::Test {
 protected:
  MacBackendTest() {
    fs::create_directories(scratch_ / "OrdaneInstallerTest");
    fs::create_directories(scratch_ / "cache");
    SetTarget(scratch_ / "OrdaneInstallerTest" / TestPolicy().BundleName());
    test::SignedBundleOptions options;
    options.identifier = TestPolicy().Identifier();
    options.version = kVersion;
    test::MakeSignedBundle(scratch_ / "content" / TestPolicy().BundleName(), options);
    image_ = scratch_ / "cache" / "Velmora-2.1.0.dmg";
    test::MakeDiskImage(scratch_ / "content", image_);
    ::chmod(scratch_.path().c_str(), 0755);  // the administrator reads the image from here
  }

  void SetTarget(const fs::path& target) {
    auto preflight = std::make_shared<PreflightResult>();
    preflight->manifest.version = kVersion;
    preflight->manifest.product = TestPolicy().product_id;
    preflight->package.platform = "macos";
    preflight->package.arch = host::MachineArch();
    preflight->package.format = "dmg";
    if (!image_.empty()) {
      preflight->package.files.push_back(
          ReleaseFile{image_.filename().string(), "image",
                      "http://127.0.0.1/installer/releases/2.1.0/" + image_.filename().string(),
                      Sha256(test::ReadFile(image_)), fs::file_size(image_)});
    }
    preflight->inspection.target = target;
    download_.preflight = preflight;
    download_.files = {image_};
    target_ = target;
  }

  MacBackend Backend(std::vector<std::string> runner = {"/usr/bin/env"},
                     fs::path helper = kSignedHelper) {
    return MacBackend(TestPolicy(), std::move(helper), std::move(runner));
  }

  // A runner script standing in for the administrator prompt.
  std::vector<std::string> Runner(const std::string& body) {
    const fs::path runner = scratch_ / "runner";
    WriteFile(runner, "#!/bin/sh\n" + body);
    ::chmod(runner.c_str(), 0755);
    return {runner.string()};
  }

  // The install location, not writable by this user.
  void LockParent() { ::chmod(target_.parent_path().c_str(), 0555); }

  // Makes the image of a bundle that carries 1 MiB of incompressible data, stored as it is, and
  // returns that data.
  std::string MakePhotoImage() {
    const fs::path content = scratch_ / "content-photo";
    const std::string photo = test::VariedBytes(1 << 20, 26);
    test::SignedBundleOptions options;
    options.identifier = TestPolicy().Identifier();
    options.version = kVersion;
    options.files = {{"Contents/Resources/photo.dat", photo}};
    test::MakeSignedBundle(content / TestPolicy().BundleName(), options);
    fs::remove(image_);
    test::MakeDiskImage(content, image_);
    SetTarget(target_);
    return photo;
  }

  // The one private image folder of the target, or none.
  fs::path ImageFolder() const {
    std::vector<fs::path> folders;
    for (const fs::directory_entry& entry : fs::directory_iterator("/tmp")) {
      if (entry.path().filename().string().starts_with(ImageFolderPrefix(target_))) {
        folders.push_back(entry.path());
      }
    }
    return folders.size() == 1 ? folders[0] : fs::path();
  }

  // Changes one byte of `photo` where the image `snapshot` stores it.
  static bool ChangePhotoIn(const fs::path& snapshot, const std::string& photo) {
    std::string bytes = test::ReadFile(snapshot);
    const std::size_t at = bytes.find(photo.substr(4096, 64));
    if (at == std::string::npos) return false;
    bytes[at] ^= 1;
    ::chmod(snapshot.c_str(), 0600);
    WriteFile(snapshot, bytes);
    return true;
  }

  ScratchFolder scratch_{"velmora-backend"};
  fs::path image_;
  fs::path target_;
  DownloadResult download_;
  const std::atomic<bool> never_{false};
};

TEST_F(MacBackendTest, InstallsAsTheUserVerifiesAndLaunches) {
  SetTarget(target_);  // with the image now made
  const std::string mark = "0081;6575a9c1;Browser;";
  ASSERT_EQ(::setxattr(image_.c_str(), host::kQuarantineAttribute, mark.data(), mark.size(), 0), 0);
  MacBackend backend = Backend(Runner("echo prompt >&2; exit 1\n"));
  std::vector<double> fractions;
  backend.progress = [&](double fraction) { fractions.push_back(fraction); };
  backend.Prepare(download_, never_);
  EXPECT_FALSE(fractions.empty());
  EXPECT_FALSE(backend.NeedsPrivilege(download_));

  int started = 0;
  EXPECT_EQ(backend.Install(download_, [&] { ++started; }), 0u);
  EXPECT_EQ(started, 1);
  EXPECT_TRUE(fs::is_directory(target_ / "Contents"));
  char value[64] = {};
  const ssize_t length =
      ::getxattr(target_.c_str(), host::kQuarantineAttribute, value, sizeof value);
  EXPECT_EQ(std::string(value, static_cast<std::size_t>(std::max<ssize_t>(length, 0))), mark);
  EXPECT_EQ(test::ImageFoldersLeft(target_), 0);
  EXPECT_EQ(test::ImageMountsLeft(target_), 0);

  backend.VerifyInstalled(download_);
  backend.Launch(download_);
  QuitMacApplication(target_, TestPolicy());  // the test leaves nothing running
}

// Prepare's volume serves the install in this process, so no second snapshot is taken: the
// image in the cache, this user's to change at any time, changed after Prepare never reaches
// the target; the bundle verified on the held volume is what is installed.
TEST_F(MacBackendTest, AnImageChangedAfterPrepareNeverReachesTheTarget) {
  SetTarget(target_);
  MacBackend backend = Backend();
  backend.Prepare(download_, never_);
  std::string bytes = test::ReadFile(image_);
  bytes.back() ^= 1;
  WriteFile(image_, bytes);
  EXPECT_EQ(backend.Install(download_, {}), 0u);
  backend.VerifyInstalled(download_);
  EXPECT_EQ(test::ImageFoldersLeft(target_), 0);
  EXPECT_EQ(test::ImageMountsLeft(target_), 0);
}

// The snapshot under Prepare's volume is a file of this user too: bytes changed there after
// the bundle was verified are read by the staging copy, whose seal refuses them.
TEST_F(MacBackendTest, ASnapshotChangedUnderThePreparedVolumeIsRefusedByTheStagingCopy) {
  const std::string photo = MakePhotoImage();
  MacBackend backend = Backend();
  backend.Prepare(download_, never_);

  const fs::path folder = ImageFolder();
  ASSERT_FALSE(folder.empty());
  ASSERT_TRUE(ChangePhotoIn(folder / kImageSnapshotName, photo));
  // What the volume read before is dropped, so the copy reads the changed bytes.
  const fs::path mounted =
      folder / kImageVolumeName / TestPolicy().BundleName() / "Contents/Resources/photo.dat";
  {
    const UniqueFd cached(::open(mounted.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(cached.valid());
    ASSERT_EQ(::posix_fadvise(cached.get(), 0, 0, POSIX_FADV_DONTNEED), 0);
  }
  ASSERT_NE(test::ReadFile(mounted), photo) << "the volume still shows the verified bytes";

  const PreflightError error = RaisedError([&] { backend.Install(download_, {}); });
  EXPECT_EQ(error.code(), "staging-mismatch");
  EXPECT_FALSE(fs::exists(target_));
  EXPECT_EQ(test::ImageFoldersLeft(target_), 0);
  EXPECT_EQ(test::ImageMountsLeft(target_), 0);
}

// An install in this process checked the bundle at the target before it committed, and
// VerifyInstalled does not read it again while the same folder is there: a member changed
// since is refused by the check before launch, and another folder put there is read in full.
TEST_F(MacBackendTest, ABundleChangedAfterTheInstallsOwnCheckIsRefusedByTheNextCheck) {
  SetTarget(target_);
  MacBackend backend = Backend();
  backend.Prepare(download_, never_);
  ASSERT_EQ(backend.Install(download_, {}), 0u);
  const fs::path member = target_ / "Contents" / "Info.plist";
  const std::string original = test::ReadFile(member);
  WriteFile(member, original + " ");
  const PreflightError refused = RaisedError([&] { backend.Launch(download_); });
  EXPECT_EQ(refused.code(), "signature-invalid") << refused.what();

  WriteFile(member, original);
  const fs::path other = scratch_ / "other" / TestPolicy().BundleName();
  test::SignedBundleOptions options;
  options.identifier = TestPolicy().Identifier();
  options.version = kVersion;
  options.files = {{"Contents/Resources/other.dat", "another build"}};
  test::MakeSignedBundle(other, options);
  fs::remove_all(target_);
  fs::rename(other, target_);
  EXPECT_EQ(RaisedError([&] { backend.VerifyInstalled(download_); }).code(), "installed-mismatch");
}

// The copy into the private snapshot serves the download set's check: the image is read once.
// A changed image is still refused with that check's error, a cancel stops the copy, and the
// snapshot changed after its digest was taken is refused by the bundle's verification on it.
TEST_F(MacBackendTest, PrepareReadsTheImageOnceAndEveryLaterChangeIsStillCaught) {
  const std::string photo = MakePhotoImage();
  const std::string original = test::ReadFile(image_);
  std::string changed = original;
  changed[changed.size() / 2] ^= 1;
  WriteFile(image_, changed);
  MacBackend backend = Backend();
  PreflightError error = RaisedError([&] { backend.Prepare(download_, never_); });
  EXPECT_EQ(error.code(), "artifact-changed");
  EXPECT_STREQ(error.what(), "执行前安装制品缺损或已改变，请重新下载。");
  EXPECT_TRUE(ImageFolder().empty());

  WriteFile(image_, original);
  std::atomic<bool> cancel{false};
  std::vector<double> fractions;
  backend.progress = [&](double fraction) {
    fractions.push_back(fraction);
    cancel = true;
  };
  error = RaisedError([&] { backend.Prepare(download_, cancel); });
  EXPECT_EQ(error.code(), "cancelled");
  EXPECT_EQ(fractions.size(), 1u);
  EXPECT_TRUE(ImageFolder().empty());

  // Once the last block is written, before the volume is mounted.
  bool changed_snapshot = false;
  backend.progress = [&](double fraction) {
    if (fraction == 1.0 && !ImageFolder().empty()) {
      changed_snapshot = ChangePhotoIn(ImageFolder() / kImageSnapshotName, photo);
    }
  };
  error = RaisedError([&] { backend.Prepare(download_, never_); });
  EXPECT_TRUE(changed_snapshot);
  EXPECT_EQ(error.code(), "signature-invalid") << error.what();
  EXPECT_TRUE(ImageFolder().empty());
  EXPECT_EQ(test::ImageMountsLeft(target_), 0);
}

TEST_F(MacBackendTest, InstalledBundleOtherThanTheImagesIsRefused) {
  SetTarget(target_);
  MacBackend backend = Backend();
  // Without a prepared image there is nothing the installed bundle may match.
  test::SignedBundleOptions options;
  options.identifier = TestPolicy().Identifier();
  options.version = kVersion;
  test::MakeSignedBundle(target_, options);
  EXPECT_EQ(RaisedError([&] { backend.VerifyInstalled(download_); }).code(), "installed-mismatch");
}

TEST_F(MacBackendTest, ManifestOfAnotherProductIsRefused) {
  SetTarget(target_);
  auto preflight = std::make_shared<PreflightResult>(*download_.preflight);
  preflight->manifest.product = "ordane-morvel";
  download_.preflight = preflight;
  const PreflightError error = RaisedError([&] { Backend().Prepare(download_, never_); });
  EXPECT_EQ(error.code(), "product-mismatch");
  EXPECT_STREQ(error.what(), "清单不是本产品。");
}

TEST_F(MacBackendTest, DismissedPromptReturnsOneAndLeavesNoStage) {
  SetTarget(target_);
  LockParent();
  const int before = StageFoldersLeft();
  MacBackend backend = Backend(Runner("exit 126\n"));
  ASSERT_TRUE(backend.NeedsPrivilege(download_));
  bool started = false;
  EXPECT_EQ(backend.Install(download_, [&] { started = true; }), 1u);
  EXPECT_FALSE(started);
  EXPECT_EQ(StageFoldersLeft(), before);
}

TEST_F(MacBackendTest, HelperFailureIsShownWithItsLastLine) {
  SetTarget(target_);
  LockParent();
  // The real helper, run without rights, cannot write the location and says why.
  const PreflightError error = RaisedError([&] { Backend().Install(download_, {}); });
  EXPECT_EQ(error.code(), "authorization-install");
  const std::string message = error.what();
  EXPECT_TRUE(message.starts_with("授权取消以外的 helper 错误（ERROR:1 ")) << message;
  EXPECT_TRUE(message.ends_with("）；安装未确认，请重试恢复。")) << message;
  EXPECT_EQ(message.find('\n'), std::string::npos);
  EXPECT_EQ(test::ImageMountsLeft(target_), 0);
}

TEST_F(MacBackendTest, HelperSwappedAfterItsCheckIsRefused) {
  SetTarget(target_);
  LockParent();
  // Replaces the staged helper between the installer's check and the administrator's run.
  const std::vector<std::string> runner = Runner(
      "staged=$(printf '%s' \"$3\" | sed -n \"s/.*\\/bin\\/cp '\\([^']*\\)'.*/\\1/p\")\n"
      "printf '#!/bin/sh\\necho installed\\n' > \"$staged\"\n"
      "exec \"$@\"\n");
  const PreflightError error = RaisedError([&] { Backend(runner).Install(download_, {}); });
  EXPECT_EQ(error.code(), "authorization-install");
  EXPECT_NE(std::string(error.what()).find("helper digest differs"), std::string::npos)
      << error.what();
}

TEST_F(MacBackendTest, HelperOfAnotherIdentityIsRefusedBeforeThePrompt) {
  SetTarget(target_);
  LockParent();
  const fs::path helper = scratch_ / "installer-helper";
  fs::copy_file(kSignedHelper, helper);
  test::SignTestExecutable(helper, "io.github.pellwick.installer.other-helper");
  const fs::path asked = scratch_ / "asked";
  MacBackend backend = Backend(Runner("touch '" + asked.string() + "'\n"), helper);
  EXPECT_EQ(RaisedError([&] { backend.Install(download_, {}); }).code(), "signature-invalid");
  EXPECT_FALSE(fs::exists(asked));
}

TEST_F(MacBackendTest, HelperInstallsAtAPathWithQuotes) {
  const fs::path parent = scratch_ / "it's \"here\" $HOME" / "OrdaneInstallerTest";
  fs::create_directories(parent);
  SetTarget(parent / TestPolicy().BundleName());
  LockParent();
  // The prompt grants the right by opening the location up, then runs the script.
  const std::vector<std::string> runner = Runner("chmod 0755 \"$1\"; shift; exec \"$@\"\n");
  MacBackend backend = Backend({"/bin/sh", runner.front(), parent.string()});
  ASSERT_TRUE(backend.NeedsPrivilege(download_));
  backend.Prepare(download_, never_);
  bool started = false;
  EXPECT_EQ(backend.Install(download_, [&] { started = true; }), 0u);
  EXPECT_TRUE(started);
  backend.VerifyInstalled(download_);
  EXPECT_EQ(StageFoldersLeft(), 0);
}

// The suite's setup (run as root) allows the test user "/bin/sh" through sudo and prepares
// a root-owned location.
bool AdministratorRouteAvailable() {
  const fs::path location = VELMORA_PRIVILEGED_LOCATION;
  struct stat status {};
  return ::lstat(location.c_str(), &status) == 0 && status.st_uid == 0 &&
         ::access(location.c_str(), W_OK) != 0 &&
         host::RunProcess("/usr/bin/sudo", {"-n", "/bin/sh", "-c", "true"}).status == 0;
}

// Removes the bundle at the root-owned location, as the administrator.
void RemoveAsAdministrator(const fs::path& target) {
  host::RunProcess("/usr/bin/sudo", {"-n", "/bin/sh", "-c", "/bin/rm -rf \"$0\"", target.string()});
}

// The administrator's route for real: sudo stands in for the prompt.
TEST_F(MacBackendTest, InstallsThroughTheHelperAsAdministrator) {
  VELMORA_REQUIRE_FACILITY(AdministratorRouteAvailable(),
                           "sudo rule or root-owned location for the administrator route");
  const std::vector<std::string> sudo = {"/usr/bin/sudo", "-n"};
  const fs::path target = fs::path(VELMORA_PRIVILEGED_LOCATION) / TestPolicy().BundleName();
  const auto remove_target = [&] { RemoveAsAdministrator(target); };
  remove_target();
  SetTarget(target);
  MacBackend backend = Backend(sudo);
  backend.Prepare(download_, never_);
  ASSERT_TRUE(backend.NeedsPrivilege(download_));
  bool started = false;
  EXPECT_EQ(backend.Install(download_, [&] { started = true; }), 0u);
  EXPECT_TRUE(started);
  struct stat status {};
  ASSERT_EQ(::lstat(target.c_str(), &status), 0);
  EXPECT_EQ(status.st_uid, 0u);
  backend.VerifyInstalled(download_);
  EXPECT_EQ(StageFoldersLeft(), 0);
  remove_target();
}

// The administrator's install takes root's own snapshot: an image changed after Prepare is
// refused there, and this user's prepared volume is gone before the helper runs.
TEST_F(MacBackendTest, AnImageChangedAfterPrepareIsRefusedByTheAdministratorsSnapshot) {
  VELMORA_REQUIRE_FACILITY(AdministratorRouteAvailable(),
                           "sudo rule or root-owned location for the administrator route");
  const fs::path target = fs::path(VELMORA_PRIVILEGED_LOCATION) / TestPolicy().BundleName();
  RemoveAsAdministrator(target);
  SetTarget(target);
  MacBackend backend = Backend({"/usr/bin/sudo", "-n"});
  backend.Prepare(download_, never_);
  ASSERT_EQ(test::ImageMountsLeft(target), 1);
  std::string bytes = test::ReadFile(image_);
  bytes.back() ^= 1;
  WriteFile(image_, bytes);
  const PreflightError error = RaisedError([&] { backend.Install(download_, {}); });
  EXPECT_EQ(error.code(), "authorization-install");
  EXPECT_NE(std::string(error.what()).find("artifact-changed"), std::string::npos) << error.what();
  EXPECT_FALSE(fs::exists(target));
  EXPECT_EQ(test::ImageMountsLeft(target), 0);
  EXPECT_EQ(test::ImageFoldersLeft(target), 0);
}

// Another process of the user renames its own program over the staged helper at its first
// chance: while the installer checks the staged file's signature (an installer that checks
// the file and then pins it by name pins the swapped one), or else while the prompt is up.
// Root must run nothing but the checked helper: the pin taken from the checked bytes refuses
// the swapped file before anything runs.
TEST_F(MacBackendTest, HelperSwappedWhileStagedNeverRunsAsAdministrator) {
  VELMORA_REQUIRE_FACILITY(AdministratorRouteAvailable(),
                           "sudo rule or root-owned location for the administrator route");
  const fs::path target = fs::path(VELMORA_PRIVILEGED_LOCATION) / TestPolicy().BundleName();
  RemoveAsAdministrator(target);
  SetTarget(target);
  const std::optional<std::string> temporary = host::UserTemporaryDirectory();
  ASSERT_TRUE(temporary);

  // What the racer's program leaves when it runs, owned by the user it ran as.
  const fs::path marker = scratch_ / "ran-as";
  const fs::path payload = scratch_ / "payload";
  WriteFile(payload, "#!/bin/sh\nid -u > '" + marker.string() + "'\necho installed\n");
  ::chmod(payload.c_str(), 0755);
  const fs::path prompt = scratch_ / "prompt";
  const fs::path ack = scratch_ / "ack";
  ASSERT_EQ(::mkfifo(prompt.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(ack.c_str(), 0600), 0);
  // The test entry's prompt, up until the racer has had its turn, as while the user types.
  const std::vector<std::string> runner =
      Runner("echo shown > '" + prompt.string() + "'\nread done < '" + ack.string() +
             "'\nexec /bin/sh '" VELMORA_ADMINISTRATOR_PROMPT "' '" +
             (scratch_ / "answer").string() + "' \"$@\"\n");

  test::ChildProcess racer(
      {VELMORA_STAGE_RACER, *temporary, payload.string(), prompt.string(), ack.string()});
  ASSERT_TRUE(racer.WaitForStdout("watching\n", std::chrono::seconds(10)));
  const int before = StageFoldersLeft();
  bool started = false;
  const PreflightError error = RaisedError(
      [&] { EXPECT_EQ(Backend(runner).Install(download_, [&] { started = true; }), 0u); });
  ASSERT_TRUE(racer.Wait(std::chrono::seconds(10)));
  EXPECT_NE(racer.out().find("swapped at "), std::string::npos) << racer.out();

  struct stat ran {};
  EXPECT_NE(::lstat(marker.c_str(), &ran), 0) << "the racer's program ran as user " << ran.st_uid;
  EXPECT_EQ(error.code(), "authorization-install") << error.what();
  EXPECT_TRUE(std::string(error.what()).starts_with("授权取消以外的 helper 错误（ERROR:1 "))
      << error.what();
  EXPECT_FALSE(started);
  EXPECT_FALSE(fs::exists(fs::symlink_status(target)));
  EXPECT_EQ(StageFoldersLeft(), before);
  RemoveAsAdministrator(target);
}

// Runs `script` as the administrator through the suite's sudo rule, with `arguments` as $0...
host::ProcessResult AsAdministrator(const std::string& script,
                                    const std::vector<std::string>& arguments) {
  std::vector<std::string> words = {"-n", "/bin/sh", "-c", script};
  words.insert(words.end(), arguments.begin(), arguments.end());
  return host::RunProcessWithErrors("/usr/bin/sudo", words);
}

// A program of this user until it ends or the test does.
class UserProgram {
 public:
  explicit UserProgram(const fs::path& executable) : child_({executable.string()}) {
    for (int i = 0; i < 500 && !Runs(executable); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  bool EndsWithin(std::chrono::milliseconds limit) { return child_.Wait(limit).has_value(); }

 private:
  bool Runs(const fs::path& executable) const {
    for (const host::ProcessImage& image : host::ListProcessImages()) {
      if (image.pid == child_.pid() && image.executable == executable) return true;
    }
    return false;
  }
  test::ChildProcess child_;
};

// Run as root for this user, the helper asks only this user's programs that use the bundle to
// quit: another user's running copy, and a program in a folder whose name differs only by
// letter case, are left alone.
TEST_F(MacBackendTest, TheHelperAsksOnlyTheInstallingUsersCopyToQuit) {
  VELMORA_REQUIRE_FACILITY(AdministratorRouteAvailable(),
                           "sudo rule or root-owned location for the administrator route");
  VELMORA_REQUIRE_FACILITY(test::OtherUserAvailable(), "second user velmora-other");
  const fs::path location = VELMORA_PRIVILEGED_LOCATION;
  const fs::path target = location / TestPolicy().BundleName();
  const fs::path other_case = location / "ordaneinstallertest.APP";
  const auto remove_both = [&] {
    RemoveAsAdministrator(target);
    RemoveAsAdministrator(other_case);
  };
  remove_both();
  SetTarget(target);
  MacBackend backend = Backend({"/usr/bin/sudo", "-n"});
  backend.Prepare(download_, never_);
  ASSERT_EQ(backend.Install(download_, {}), 0u);
  ASSERT_EQ(
      AsAdministrator("/bin/cp -a \"$0\" \"$1\"", {target.string(), other_case.string()}).status,
      0);

  const fs::path executable = fs::path("Contents") / "MacOS" / "Velmora";
  UserProgram mine(target / executable);
  UserProgram differing_case(other_case / executable);
  test::OtherUserProgram theirs({(target / executable).string()});
  for (int i = 0; i < 500 && theirs.Name() != "Velmora"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(theirs.Name(), "Velmora");

  const host::ProcessResult helper = AsAdministrator(
      "exec \"$0\" \"$@\"",
      {kSignedHelper.string(), "install", image_.string(), target.string(), kVersion,
       download_.preflight->package.files.front().sha256, std::to_string(::getuid())});
  EXPECT_EQ(helper.status, 0) << helper.errors;
  EXPECT_TRUE(helper.output.starts_with("installed")) << helper.output;
  EXPECT_TRUE(mine.EndsWithin(std::chrono::seconds(5)));
  EXPECT_EQ(theirs.Name(), "Velmora");
  EXPECT_FALSE(differing_case.EndsWithin(std::chrono::milliseconds(100)));
  remove_both();
}

struct PrivilegeCase {
  const char* name;
  bool expected;
};

class NeedsPrivilegeTest : public testing::TestWithParam<PrivilegeCase> {
 protected:
  ScratchFolder scratch_{"velmora-privilege"};
};

TEST_P(NeedsPrivilegeTest, FollowsWhatThisUserMayChange) {
  const std::string name = GetParam().name;
  const fs::path root = scratch_ / "OrdaneInstallerTest";
  fs::create_directories(root);
  fs::path target = root / TestPolicy().BundleName();
  if (name == "missing parent") {
    target = root / "new" / "deeper" / TestPolicy().BundleName();
  } else if (name == "read-only parent") {
    ::chmod(root.c_str(), 0555);
  } else if (name == "read-only subfolder") {
    fs::create_directories(target / "Contents" / "Resources");
    ::chmod((target / "Contents" / "Resources").c_str(), 0555);
  } else if (name == "read-only folder behind a link") {
    fs::create_directories(scratch_ / "elsewhere");
    ::chmod((scratch_ / "elsewhere").c_str(), 0555);
    fs::create_directories(target / "Contents");
    fs::create_directory_symlink(scratch_ / "elsewhere", target / "Contents" / "Frameworks");
  } else if (name == "workspace of this user") {
    fs::create_directories(InstallWorkspace(target, TestPolicy().product_id));
  }
  EXPECT_EQ(NeedsMacPrivilege(target, TestPolicy().product_id), GetParam().expected) << name;
}

INSTANTIATE_TEST_SUITE_P(Locations, NeedsPrivilegeTest,
                         testing::Values(PrivilegeCase{"missing parent", false},
                                         PrivilegeCase{"read-only parent", true},
                                         PrivilegeCase{"read-only subfolder", true},
                                         PrivilegeCase{"read-only folder behind a link", false},
                                         PrivilegeCase{"workspace of this user", false}));

}  // namespace
}  // namespace installer
