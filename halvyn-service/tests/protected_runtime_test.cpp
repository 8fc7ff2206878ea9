/*
 * Tests how the service's program files and configuration reach a protected folder that the core
 * then runs from. The staging tests pass their own callbacks for preparing the folder and looking
 * up signers, so signatures can be chosen per file name. The folder tests use a fake platform that
 * records what is done to folders, and compare those operations with the expected ones. One test
 * restricts a real folder and therefore needs root. Failures are compared by their full message,
 * which also shows which check came first.
 */
#include "protected_runtime.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/fake_protected_platform.h"
#include "support/service_test_support.h"

namespace halvyn::service {
namespace {

using test::readText;
using test::TempDirectory;
using test::writeText;

// The configured thumbprint and the release signer's share this value. kWireGuard has another one,
// so it can be accepted by its name alone.
const std::string kThumbprint = "0123456789abcdef0123456789abcdef01234567";
const SignerRecord kReleaseSigner{kThumbprint, "HALVYN Release", {"HALVYN Ltd"}};
const SignerRecord kWireGuard{
    "ffffffffffffffffffffffffffffffffffffffff", "WireGuard LLC", {"WireGuard LLC"}};

// Asks the real platform, so the tests see how actual files, folders and links are classified. A
// link is reported as a link, whatever it points to.
PathKind lstatKind(const std::string& path) {
  auto platform = makeProtectedRuntimePlatform();
  return platform->inspectPath(path);
}

std::vector<std::string> entries(const std::string& directory) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    names.push_back(entry.path().filename().string());
  }
  // The iterator's order is unspecified, so names are sorted by byte value to compare with fixed
  // lists: capitals come before small letters, which puts HALVYNCore.exe ahead of
  // halvynservice.yaml.
  std::sort(names.begin(), names.end());
  return names;
}

// Turns success and failure into one comparable string, so a single EXPECT_EQ can check either
// outcome.
std::string errorOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "<no error>";
}

// The service's folder with its program files, a state folder with the configuration, and a
// protected folder to stage into; signers are looked up by file name.
struct Staging {
  // Has to stay the first member: the paths below are built from it, and members are initialised
  // in the order they are declared.
  TempDirectory dir;
  std::string source = dir.file("bin");
  std::string state = dir.file("state");
  std::string config = dir.file("state/halvynservice.yaml");
  std::string target = dir.file("ProgramData/HALVYN/runtime");
  // The flag marks the driver library, the one file here for which a WireGuard signature is
  // accepted besides the release signer's.
  std::vector<StagedFile> files = {
      {"HALVYNService.exe", false}, {"HALVYNCore.exe", false}, {"wintun.dll", true}};
  std::map<std::string, SignerRecord> signers;
  std::vector<std::string> output;

  // The target folder is deliberately not created here; that is left to the prepare callback
  // during staging.
  Staging() {
    std::filesystem::create_directories(source);
    std::filesystem::create_directories(state);
    for (const StagedFile& file : files)
      writeText(source + "/" + file.name, "program " + file.name);
    writeText(config, "secret: s\n");
  }

  ProtectedRuntime stage(const std::string& thumbprint) {
    auto prepare = [](const std::string& directory) {
      std::filesystem::create_directories(directory);
    };
    auto verify = [this](const std::string& staged) {
      std::string name = std::filesystem::path(staged).filename().string();
      // ".staging-" takes up positions 0 to 8, so the search for the next dash starts at 9, in the
      // random part. In ".staging-0a1b-HALVYNCore.exe" it finds the dash at 13 and keeps the text
      // from 14, "HALVYNCore.exe". This needs a random part without dashes. A name with no further
      // dash comes back whole, because npos + 1 wraps to 0.
      name = name.substr(name.find('-', 9) + 1);  // ".staging-<random>-<name>"
      // at() throws for a name the test did not list, so a forgotten signer fails the test instead
      // of yielding an empty record.
      return signers.at(name);
    };
    return stageProtectedRuntime(config, target, source, thumbprint, files, prepare, verify,
                                 lstatKind,
                                 [this](std::string_view text) { output.emplace_back(text); });
  }
};

TEST(ProtectedStaging, UnsignedBuildCopiesEverythingAndSaysSo) {
  Staging staging;
  // No signers are set, so a signature lookup would throw from at(). That staging succeeds shows
  // an unsigned build does not look signers up.
  ProtectedRuntime staged = staging.stage("");
  EXPECT_EQ(staged.directory, staging.target);
  EXPECT_EQ(staged.config, staging.target + "/halvynservice.yaml");
  EXPECT_EQ(entries(staging.target),
            (std::vector<std::string>{"HALVYNCore.exe", "HALVYNService.exe", "halvynservice.yaml",
                                      "wintun.dll"}));
  EXPECT_EQ(readText(staging.target + "/wintun.dll"), "program wintun.dll");
  EXPECT_EQ(readText(staged.config), "secret: s\n");
  EXPECT_EQ(staging.output,
            std::vector<std::string>{"HALVYNService is an unsigned build; runtime files are copied "
                                     "without publisher enforcement\n"});
}

TEST(ProtectedStaging, SignersAreCheckedPerFile) {
  struct Case {
    std::string name;
    std::string thumbprint;
    std::map<std::string, SignerRecord> signers;
    std::string error;
  };
  // The second case shows that spaces and letter case in the configured thumbprint do not matter.
  // The third uses a signer that is accepted for wintun.dll but not for the core. Its message
  // prints the thumbprint in capitals although the record holds small letters.
  const std::vector<Case> cases = {
      {"ReleaseSignerAndWireGuard",
       kThumbprint,
       {{"HALVYNService.exe", kReleaseSigner},
        {"HALVYNCore.exe", kReleaseSigner},
        {"wintun.dll", kWireGuard}},
       ""},
      {"ThumbprintWithSpacesAndCapitals",
       "01 23 45 67 89 AB CD EF 01 23 45 67 89 AB CD EF 01 23 45 67",
       {{"HALVYNService.exe", kReleaseSigner},
        {"HALVYNCore.exe", kReleaseSigner},
        {"wintun.dll", kReleaseSigner}},
       ""},
      {"WireGuardSignedCore",
       kThumbprint,
       {{"HALVYNService.exe", kReleaseSigner},
        {"HALVYNCore.exe", kWireGuard},
        {"wintun.dll", kWireGuard}},
       "HALVYNCore.exe failed signature verification: unexpected signer \"WireGuard LLC\" "
       "(FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF)"},
  };
  for (const Case& c : cases) {
    Staging staging;
    staging.signers = c.signers;
    EXPECT_EQ(errorOf([&] { staging.stage(c.thumbprint); }),
              c.error.empty() ? "<no error>" : c.error)
        << c.name;
    // The notice about copying without enforcement belongs to unsigned builds, so nothing is
    // written here, even when staging is refused.
    EXPECT_TRUE(staging.output.empty()) << c.name;
    // Holds after success and refusal alike: no half-staged copy may remain. rfind with position 0
    // matches a prefix only, so npos means the name does not start with ".staging-".
    for (const std::string& name : entries(staging.target)) {
      EXPECT_EQ(name.rfind(".staging-", 0), std::string::npos) << c.name << ": " << name;
    }
  }
}

TEST(ProtectedStaging, ConfigurationSizeLimitAndSourceKinds) {
  {
    Staging staging;
    // The limit is inclusive: 16777216 bytes, which is 16 * 1024 * 1024, still pass, and one byte
    // more is refused in the next block.
    writeText(staging.config, std::string(kStagedConfigLimit, 'x'));
    EXPECT_NO_THROW(staging.stage(""));
  }
  {
    Staging staging;
    writeText(staging.config, std::string(kStagedConfigLimit + 1, 'x'));
    EXPECT_EQ(errorOf([&] { staging.stage(""); }),
              "failed to stage config: halvynservice.yaml exceeds 16777216 bytes");
    // Files already moved into place stay; no staging copy is left behind.
    EXPECT_EQ(entries(staging.target),
              (std::vector<std::string>{"HALVYNCore.exe", "HALVYNService.exe", "wintun.dll"}));
  }
  {
    Staging staging;
    std::filesystem::remove(staging.source + "/HALVYNCore.exe");
    // A folder under the program's name exists but is no regular file, so staging stops with the
    // file's name and full path in the message.
    std::filesystem::create_directory(staging.source + "/HALVYNCore.exe");
    EXPECT_EQ(errorOf([&] { staging.stage(""); }),
              "failed to stage HALVYNCore.exe: " + staging.source +
                  "/HALVYNCore.exe is not a regular file");
  }
  {
    Staging staging;
    std::filesystem::remove(staging.source + "/wintun.dll");
    // The link leads to a readable regular file, so the refusal can come only from the link
    // itself, not from a missing or unreadable target.
    std::filesystem::create_symlink(staging.config, staging.source + "/wintun.dll");
    EXPECT_EQ(errorOf([&] { staging.stage(""); }), "failed to stage wintun.dll: " + staging.source +
                                                       "/wintun.dll is a link or reparse point");
  }
  Staging staging;
  // With no prepare callback, staging refuses instead of copying into an unrestricted folder.
  EXPECT_EQ(errorOf([&] {
              stageProtectedRuntime(staging.config, staging.target, staging.source, "",
                                    staging.files, nullptr, nullptr, lstatKind, nullptr);
            }),
            "protected runtime directory policy is unavailable");
  // With a thumbprint given, a missing verify callback is an error and not a skipped check.
  EXPECT_EQ(errorOf([&] {
              stageProtectedRuntime(
                  staging.config, staging.target, staging.source, kThumbprint, staging.files,
                  [](const std::string&) {}, nullptr, lstatKind, nullptr);
            }),
            "Authenticode verification is unavailable");
}

TEST(ProtectedStaging, SignerPolicy) {
  // A thumbprint of blanks alone counts as not configured, and this is reported even though the
  // signer is the release one.
  EXPECT_EQ(errorOf([] { checkSignerPolicy(false, kReleaseSigner, " "); }),
            "release signer thumbprint is not configured");
  EXPECT_EQ(errorOf([] {
              checkSignerPolicy(true, {"aa", "Other \"Co\"", {"WireGuard LLC"}}, kThumbprint);
            }),
            "<no error>");  // an organisation value is enough for the driver library
  // The name has to match exactly, including case, even with the driver flag set; with no
  // organisation values there is nothing else to accept.
  EXPECT_EQ(errorOf([] {
              checkSignerPolicy(true, {"aa", "wireguard llc", {}}, kThumbprint);
            }),
            "unexpected signer \"wireguard llc\" (AA)");
  // Quotes inside a signer's name are escaped in the message, so the printed name stays readable
  // as one quoted string.
  EXPECT_EQ(errorOf([] {
              checkSignerPolicy(false, {"aa", "Other \"Co\"", {}}, kThumbprint);
            }),
            "unexpected signer \"Other \\\"Co\\\"\" (AA)");
}

TEST(ProtectedStateFiles, LinksAreRefusedMissingFilesAreFine) {
  TempDirectory dir;
  std::string state = dir.file("state");
  std::filesystem::create_directory(state);
  EXPECT_EQ(errorOf([&] { rejectLinkedStateFiles(lstatKind, state); }), "<no error>");

  writeText(state + "/runtime.pid", "1\n");
  // The link's target does not exist, yet the link is refused and not taken for a missing file.
  // The regular runtime.pid beside it raises no complaint.
  std::filesystem::create_symlink(dir.file("elsewhere.log"), state + "/startup.log");
  EXPECT_EQ(errorOf([&] { rejectLinkedStateFiles(lstatKind, state); }),
            state + "/startup.log is a link or reparse point");

  // The folder behind this link still holds the linked startup.log, but the message names the
  // folder's link: the folder is checked before its files.
  std::filesystem::create_directory_symlink(state, dir.file("link"));
  EXPECT_EQ(errorOf([&] { rejectLinkedStateFiles(lstatKind, dir.file("link")); }),
            dir.file("link") + " is a link or reparse point");
  // Missing state files are fine, but a missing state folder is an error.
  EXPECT_NE(errorOf([&] { rejectLinkedStateFiles(lstatKind, dir.file("missing")); }), "<no error>");

  // A state file that cannot be looked at is no missing file.
  if (!test::runningAsRoot()) {
    // With read but no search permission on the folder, lstat on a name inside fails with EACCES
    // instead of "not found". Root passes such permission checks, so the case would prove nothing
    // there.
    std::string closed = dir.file("closed");
    std::filesystem::create_directory(closed);
    std::filesystem::permissions(closed, std::filesystem::perms::owner_read);
    EXPECT_EQ(errorOf([&] { rejectLinkedStateFiles(lstatKind, closed); }),
              "lstat " + closed + "/startup.log: Permission denied");
    std::filesystem::permissions(closed, std::filesystem::perms::owner_all);
  }
}

// The folder the core runs from, as the service finds it before staging. Folders the test makes
// itself stand for folders a standard user made; "P:" marks one as protected (made by us).
TEST(ProtectedFolder, OnlyAFolderMadeProtectedAndHoldingOurFilesIsUsed) {
  // The names the folder may keep from an earlier run; something else in it, apart from leftovers
  // of staging, costs the folder its place.
  const std::vector<std::string> ours = {"HALVYNService.exe", "HALVYNCore.exe",
                                         "halvynservice.yaml"};
  struct Case {
    std::string name;
    std::vector<std::string> before;  // folders (ending in "/") and files; "P:" protected
    std::vector<std::string> operations;
    std::vector<std::string> after;  // what the runtime folder holds afterwards
    std::string error;
  };
  // The levels are taken from the parent down. An unprotected parent goes aside whole and takes
  // runtime with it, hence a single "aside" in PlantedByAUser; under a protected parent just
  // runtime is replaced. In a protected runtime folder, known names stay and ".staging-" and
  // ".halvyn-core-" leftovers are removed, while another file or folder sends it aside. A link or
  // plain file in place of a folder is refused with no operation at all.
  const std::vector<Case> cases = {
      {"NothingThere", {}, {"create HALVYN", "create HALVYN/runtime"}, {}, ""},
      {"PlantedByAUser",
       {"HALVYN/", "HALVYN/runtime/", "HALVYN/runtime/version.dll",
        "HALVYN/runtime/HALVYNCore.exe"},
       {"aside HALVYN", "create HALVYN", "create HALVYN/runtime"},
       {},
       ""},
      {"OurParentAUsersFolder",
       {"P:HALVYN/", "HALVYN/runtime/", "HALVYN/runtime/version.dll"},
       {"aside HALVYN/runtime", "create HALVYN/runtime"},
       {},
       ""},
      {"OursWithEarlierFilesAndLeftovers",
       {"P:HALVYN/", "P:HALVYN/runtime/", "HALVYN/runtime/HALVYNCore.exe",
        "HALVYN/runtime/halvynservice.yaml", "HALVYN/runtime/.staging-0a1b-HALVYNCore.exe",
        "HALVYN/runtime/.halvyn-core-0a1b.yaml"},
       {"remove HALVYN/runtime/.halvyn-core-0a1b.yaml",
        "remove HALVYN/runtime/.staging-0a1b-HALVYNCore.exe"},
       {"HALVYNCore.exe", "halvynservice.yaml"},
       ""},
      {"OursWithSomethingElse",
       {"P:HALVYN/", "P:HALVYN/runtime/", "HALVYN/runtime/HALVYNCore.exe",
        "HALVYN/runtime/version.dll"},
       {"aside HALVYN/runtime", "create HALVYN/runtime"},
       {},
       ""},
      {"AFolderInside",
       {"P:HALVYN/", "P:HALVYN/runtime/", "HALVYN/runtime/plugins/"},
       {"aside HALVYN/runtime", "create HALVYN/runtime"},
       {},
       ""},
      {"LinkInsteadOfTheFolder",
       {"P:HALVYN/", "elsewhere/", "HALVYN/runtime->elsewhere"},
       {},
       {},
       "HALVYN/runtime is a link or reparse point"},
      {"LinkInsteadOfTheParent",
       {"elsewhere/", "HALVYN->elsewhere"},
       {},
       {},
       "HALVYN is a link or reparse point"},
      {"FileInsteadOfTheFolder",
       {"P:HALVYN/", "HALVYN/runtime"},
       {},
       {},
       "HALVYN/runtime is not a directory"},
  };
  for (const Case& c : cases) {
    TempDirectory dir;
    test::FakeProtectedPlatform platform(dir.file("HALVYN/runtime"));
    // Taken by value because the mark and slash are cut off in place. In
    // "HALVYN/runtime->elsewhere" the arrow is at 14, so the first 14 characters name the link and
    // the text from 16 its target. Folders are made one level at a time, so a parent has to be
    // listed before what it holds.
    for (std::string entry : c.before) {
      bool mark = entry.rfind("P:", 0) == 0;
      if (mark) entry = entry.substr(2);
      std::size_t arrow = entry.find("->");
      if (arrow != std::string::npos) {
        std::filesystem::create_directory_symlink(dir.file(entry.substr(arrow + 2)),
                                                  dir.file(entry.substr(0, arrow)));
      } else if (entry.back() == '/') {
        entry.pop_back();
        std::filesystem::create_directory(dir.file(entry));
        if (mark) platform.markProtected(dir.file(entry), true);
      } else {
        writeText(dir.file(entry), "planted");
      }
    }
    std::string error =
        errorOf([&] { ensureProtectedDirectory(platform, dir.file("HALVYN/runtime"), ours); });
    std::string prefix = dir.path() + "/";
    // Removes each occurrence of the temporary folder's path, so expectations can be written
    // relative to it, as in "HALVYN is a link or reparse point".
    auto relative = [&](std::string text) {
      for (std::size_t at = text.find(prefix); at != std::string::npos; at = text.find(prefix))
        text.erase(at, prefix.size());
      return text;
    };
    EXPECT_EQ(relative(error), c.error.empty() ? "<no error>" : c.error) << c.name;
    std::vector<std::string> operations;
    for (const std::string& operation : platform.operations()) {
      operations.push_back(relative(operation));
    }
    // Leftovers are removed in the order the folder lists them.
    if (std::all_of(operations.begin(), operations.end(),
                    [](const std::string& op) { return op.rfind("remove ", 0) == 0; })) {
      // Lists with other operations keep their order, because "aside" coming before "create" is
      // part of what is checked.
      std::sort(operations.begin(), operations.end());
    }
    EXPECT_EQ(operations, c.operations) << c.name;
    if (c.error.empty()) {
      EXPECT_EQ(platform.folderState(dir.file("HALVYN/runtime")), FolderState::Protected) << c.name;
      EXPECT_EQ(entries(dir.file("HALVYN/runtime")), c.after) << c.name;
    }
  }
}

TEST(ProtectedFolder, AFolderThatDoesNotStayProtectedIsRefused) {
  TempDirectory dir;
  test::FakeProtectedPlatform platform(dir.file("HALVYN/runtime"));
  platform.createsUnprotected = true;
  // The error names HALVYN and not HALVYN/runtime: the parent is created first and checked again
  // after creation, so the work stops before the inner folder.
  EXPECT_EQ(errorOf([&] { ensureProtectedDirectory(platform, dir.file("HALVYN/runtime"), {}); }),
            "failed to restrict " + dir.file("HALVYN") +
                ": its owner or access list is not the protected one");
}

TEST(ProtectedFolder, StagingLeavesOnlyWhatItPutThere) {
  // Something appears in the folder while it is being staged (only an administrator could put it
  // there, but the core is not started beside it).
  Staging staging;
  test::FakeProtectedPlatform platform(staging.target);
  // Called with the path of a created folder; the comparison plants the file when runtime itself
  // is made, not its parent.
  platform.afterCreate = [&](const std::string& path) {
    if (path == staging.target) writeText(path + "/version.dll", "late");
  };
  for (const std::string& name : {"HALVYNService", "HALVYNCore"}) {
    writeText(staging.source + "/" + name, "program " + name);
  }
  EXPECT_EQ(
      errorOf([&] { prepareProtectedRuntime(platform, staging.config, staging.source, "", {}); }),
      "protected runtime directory holds an unexpected entry " + staging.target + "/version.dll");
  platform.afterCreate = nullptr;
  // The first run's folder still holds version.dll. Removing its parent as well makes the second
  // run create both levels anew.
  std::filesystem::remove_all(std::filesystem::path(staging.target).parent_path());
  ProtectedRuntime staged =
      prepareProtectedRuntime(platform, staging.config, staging.source, "", {});
  EXPECT_EQ(entries(staged.directory),
            (std::vector<std::string>{"HALVYNCore", "HALVYNService", "halvynservice.yaml"}));
}

TEST(ProtectedStaging, LinuxFolderBelongsToRootAlone) {
  if (!test::runningAsRoot()) GTEST_SKIP() << "restricting a folder to root needs root";
  TempDirectory dir;
  auto platform = makeProtectedRuntimePlatform();
  std::string target = dir.file("HALVYN/runtime");
  ensureProtectedDirectory(*platform, target, {});
  // Both levels are checked, since whoever controls the parent could rename or replace the folder
  // inside it.
  for (const std::string& path : {dir.file("HALVYN"), target}) {
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // The mask drops the file-type bits of st_mode and leaves the permissions: full access for the
    // owner, none for group and others.
    EXPECT_EQ(info.st_mode & 0777, 0700u) << path;
    EXPECT_EQ(info.st_uid, 0u) << path;
  }
  // A folder with another mode (or owner) is someone else's: it goes aside with what it holds.
  std::filesystem::permissions(
      target, std::filesystem::perms::owner_all | std::filesystem::perms::others_all);
  writeText(target + "/version.dll", "planted");
  ensureProtectedDirectory(*platform, target, {});
  EXPECT_TRUE(entries(target).empty());
  std::vector<std::string> beside = entries(dir.file("HALVYN"));
  ASSERT_EQ(beside.size(), 2u);
  // "runtime" is a prefix of the other name and sorts first, so index 1 is the folder that was set
  // aside.
  EXPECT_EQ(beside[1].rfind("runtime.untrusted-", 0), 0u) << beside[1];
  EXPECT_EQ(readText(dir.file("HALVYN/" + beside[1] + "/version.dll")), "planted");

  std::filesystem::create_directory_symlink(dir.path(), dir.file("linked"));
  // The link leads to a real folder, but a parent reached through a link is refused as well.
  EXPECT_EQ(errorOf([&] { ensureProtectedDirectory(*platform, dir.file("linked/runtime"), {}); }),
            dir.file("linked") + " is a link or reparse point");
}

}  // namespace
}  // namespace halvyn::service
