#include "protected_runtime.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/service_test_support.h"

namespace halvyn::service {
namespace {

using test::readText;
using test::TempDirectory;
using test::writeText;

const std::string kThumbprint = "0123456789abcdef0123456789abcdef01234567";
const SignerRecord kReleaseSigner{kThumbprint, "HALVYN Release", {"HALVYN Ltd"}};
const SignerRecord kWireGuard{
    "ffffffffffffffffffffffffffffffffffffffff", "WireGuard LLC", {"WireGuard LLC"}};

PathKind lstatKind(const std::string& path) {
  auto platform = makeProtectedRuntimePlatform();
  return platform->inspectPath(path);
}

std::vector<std::string> entries(const std::string& directory) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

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
  TempDirectory dir;
  std::string source = dir.file("bin");
  std::string state = dir.file("state");
  std::string config = dir.file("state/halvynservice.yaml");
  std::string target = dir.file("ProgramData/HALVYN/runtime");
  std::vector<StagedFile> files = {
      {"HALVYNService.exe", false}, {"HALVYNCore.exe", false}, {"wintun.dll", true}};
  std::map<std::string, SignerRecord> signers;
  std::vector<std::string> output;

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
      name = name.substr(name.find('-', 9) + 1);  // ".staging-<random>-<name>"
      return signers.at(name);
    };
    return stageProtectedRuntime(config, target, source, thumbprint, files, prepare, verify,
                                 lstatKind,
                                 [this](std::string_view text) { output.emplace_back(text); });
  }
};

TEST(ProtectedStaging, UnsignedBuildCopiesEverythingAndSaysSo) {
  Staging staging;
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
    EXPECT_TRUE(staging.output.empty()) << c.name;
    for (const std::string& name : entries(staging.target)) {
      EXPECT_EQ(name.rfind(".staging-", 0), std::string::npos) << c.name << ": " << name;
    }
  }
}

TEST(ProtectedStaging, ConfigurationSizeLimitAndSourceKinds) {
  {
    Staging staging;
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
    std::filesystem::create_directory(staging.source + "/HALVYNCore.exe");
    EXPECT_EQ(errorOf([&] { staging.stage(""); }),
              "failed to stage HALVYNCore.exe: " + staging.source +
                  "/HALVYNCore.exe is not a regular file");
  }
  {
    Staging staging;
    std::filesystem::remove(staging.source + "/wintun.dll");
    std::filesystem::create_symlink(staging.config, staging.source + "/wintun.dll");
    EXPECT_EQ(errorOf([&] { staging.stage(""); }), "failed to stage wintun.dll: " + staging.source +
                                                       "/wintun.dll is a link or reparse point");
  }
  Staging staging;
  EXPECT_EQ(errorOf([&] {
              stageProtectedRuntime(staging.config, staging.target, staging.source, "",
                                    staging.files, nullptr, nullptr, lstatKind, nullptr);
            }),
            "protected runtime directory policy is unavailable");
  EXPECT_EQ(errorOf([&] {
              stageProtectedRuntime(
                  staging.config, staging.target, staging.source, kThumbprint, staging.files,
                  [](const std::string&) {}, nullptr, lstatKind, nullptr);
            }),
            "Authenticode verification is unavailable");
}

TEST(ProtectedStaging, SignerPolicy) {
  EXPECT_EQ(errorOf([] { checkSignerPolicy(false, kReleaseSigner, " "); }),
            "release signer thumbprint is not configured");
  EXPECT_EQ(errorOf([] {
              checkSignerPolicy(true, {"aa", "Other \"Co\"", {"WireGuard LLC"}}, kThumbprint);
            }),
            "<no error>");  // an organisation value is enough for the driver library
  EXPECT_EQ(errorOf([] {
              checkSignerPolicy(true, {"aa", "wireguard llc", {}}, kThumbprint);
            }),
            "unexpected signer \"wireguard llc\" (AA)");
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
  std::filesystem::create_symlink(dir.file("elsewhere.log"), state + "/startup.log");
  EXPECT_EQ(errorOf([&] { rejectLinkedStateFiles(lstatKind, state); }),
            state + "/startup.log is a link or reparse point");

  std::filesystem::create_directory_symlink(state, dir.file("link"));
  EXPECT_EQ(errorOf([&] { rejectLinkedStateFiles(lstatKind, dir.file("link")); }),
            dir.file("link") + " is a link or reparse point");
  EXPECT_NE(errorOf([&] { rejectLinkedStateFiles(lstatKind, dir.file("missing")); }), "<no error>");

  // A state file that cannot be looked at is no missing file.
  if (!test::runningAsRoot()) {
    std::string closed = dir.file("closed");
    std::filesystem::create_directory(closed);
    std::filesystem::permissions(closed, std::filesystem::perms::owner_read);
    EXPECT_EQ(errorOf([&] { rejectLinkedStateFiles(lstatKind, closed); }),
              "lstat " + closed + "/startup.log: Permission denied");
    std::filesystem::permissions(closed, std::filesystem::perms::owner_all);
  }
}

TEST(ProtectedStaging, LinuxFolderBelongsToRootAlone) {
  if (!test::runningAsRoot()) GTEST_SKIP() << "restricting a folder to root needs root";
  TempDirectory dir;
  auto platform = makeProtectedRuntimePlatform();
  std::string target = dir.file("HALVYN/runtime");
  platform->ensureProtectedDirectory(target);
  for (const std::string& path : {dir.file("HALVYN"), target}) {
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u) << path;
    EXPECT_EQ(info.st_uid, 0u) << path;
  }
  std::filesystem::create_directory_symlink(dir.path(), dir.file("linked"));
  EXPECT_EQ(errorOf([&] { platform->ensureProtectedDirectory(dir.file("linked/runtime")); }),
            dir.file("linked") + " is a link or reparse point");
}

}  // namespace
}  // namespace halvyn::service
