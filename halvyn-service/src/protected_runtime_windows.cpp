// Protected mode on Windows: token elevation, the ProgramData folder made by us for SYSTEM and
// Administrators with a protected access list (looked at through handles that never follow a
// reparse point; one made by anyone else is moved aside), and the Authenticode signer of the
// staged program files.

// windows.h must come before the security and shell headers.
// clang-format off
#include <windows.h>
#include <aclapi.h>
#include <knownfolders.h>
#include <sddl.h>
#include <shlobj.h>
#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>
// clang-format on

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "protected_runtime.h"
#include "runtime_state.h"

namespace halvyn::service {

namespace {

// Owner Administrators, inheritance from the parent blocked, and full access for SYSTEM and
// Administrators, passed on to files and subfolders. isProtectedDescriptor tests for this same
// shape, so the two must change together; otherwise a folder just created here would be classed as
// Foreign.
constexpr const wchar_t* kProtectedSddl = L"O:BAD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

// wchar_t has 16 bits on Windows, so the UTF-16 units are copied one for one and surrogate pairs
// stay intact.
std::wstring wide(const std::string& text) {
  std::u16string converted = utf8ToUtf16(text);
  return std::wstring(converted.begin(), converted.end());
}

std::string narrow(const std::wstring& text) {
  return utf16ToUtf8(std::u16string(text.begin(), text.end()));
}

// The attributes are those of the entry itself, not of a link's target. The order of the tests
// matters: a junction carries both the reparse point and the directory attribute, and must come
// out as Link. A missing path throws.
PathKind inspect(const std::string& path) {
  DWORD attributes = GetFileAttributesW(wide(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    throw std::runtime_error("GetFileAttributes " + path + ": " + windowsErrorText(GetLastError()));
  }
  // Symbolic links, junctions and every other reparse point; devices and pipes.
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return PathKind::Link;
  if ((attributes & FILE_ATTRIBUTE_DEVICE) != 0) return PathKind::Other;
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return PathKind::Directory;
  return PathKind::File;
}

// Two digits for each byte, high half first: the bytes A0 0F give "a00f".
std::string hexLower(const BYTE* data, DWORD size) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (DWORD i = 0; i < size; ++i) {
    out.push_back(kHex[data[i] >> 4]);
    out.push_back(kHex[data[i] & 15]);
  }
  return out;
}

// The subject's common name and organisation values; both stay empty when the name does not
// decode.
void readSubject(PCCERT_CONTEXT certificate, SignerRecord& signer) {
  // CRYPT_DECODE_ALLOC_FLAG makes the decoder allocate the structure and store its address in
  // `name`, which is why the address of the pointer is passed and LocalFree ends the function.
  CERT_NAME_INFO* name = nullptr;
  DWORD size = 0;
  if (!CryptDecodeObjectEx(X509_ASN_ENCODING, X509_NAME, certificate->pCertInfo->Subject.pbData,
                           certificate->pCertInfo->Subject.cbData, CRYPT_DECODE_ALLOC_FLAG, nullptr,
                           &name, &size)) {
    return;
  }
  for (DWORD i = 0; i < name->cRDN; ++i) {
    const CERT_RDN& rdn = name->rgRDN[i];
    // One relative name may hold several attributes, so both levels have to be walked.
    for (DWORD j = 0; j < rdn.cRDNAttr; ++j) {
      const CERT_RDN_ATTR& attribute = rdn.rgRDNAttr[j];
      std::string oid = attribute.pszObjId != nullptr ? attribute.pszObjId : "";
      bool commonName = oid == szOID_COMMON_NAME;
      bool organisation = oid == szOID_ORGANIZATION_NAME;
      if (!commonName && !organisation) continue;
      // The first call, without a buffer, returns the length in characters including the closing
      // zero: "Test" gives 5. The second call fills the buffer, and the zeros at its end are then
      // cut so that they do not become part of the value.
      DWORD length = CertRDNValueToStrW(
          attribute.dwValueType, const_cast<PCERT_RDN_VALUE_BLOB>(&attribute.Value), nullptr, 0);
      std::wstring value(length, L'\0');
      CertRDNValueToStrW(attribute.dwValueType, const_cast<PCERT_RDN_VALUE_BLOB>(&attribute.Value),
                         value.data(), length);
      while (!value.empty() && value.back() == L'\0') value.pop_back();
      // The first common name wins and later ones are ignored, whereas each organisation value is
      // collected.
      if (commonName && signer.subject.empty()) signer.subject = narrow(value);
      if (organisation) signer.names.push_back(narrow(value));
    }
  }
  LocalFree(name);
}

// A failure to build the well-known SID counts as no match. The null and validity tests must come
// before EqualSid, which is not defined for an invalid SID.
bool isWellKnown(PSID sid, WELL_KNOWN_SID_TYPE type) {
  BYTE buffer[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof buffer;
  if (!CreateWellKnownSid(type, nullptr, buffer, &size)) return false;
  return sid != nullptr && IsValidSid(sid) && EqualSid(sid, buffer);
}

// Owned by Administrators or SYSTEM; an access list protected from inheritance with exactly two
// entries, full access for SYSTEM and for Administrators, each passed to files and subfolders.
bool isProtectedDescriptor(PSECURITY_DESCRIPTOR descriptor, PSID owner, PACL dacl) {
  // The owner matters as much as the entries, because Windows lets an owner rewrite the access
  // list even when no entry grants it.
  if (!isWellKnown(owner, WinBuiltinAdministratorsSid) && !isWellKnown(owner, WinLocalSystemSid)) {
    return false;
  }
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (!GetSecurityDescriptorControl(descriptor, &control, &revision)) return false;
  // A null access list means full access for everyone, so it is refused rather than read as having
  // no entries. The null test also has to precede the look at AceCount.
  if ((control & SE_DACL_PROTECTED) == 0 || dacl == nullptr || dacl->AceCount != 2) return false;
  bool system = false;
  bool administrators = false;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    ACE_HEADER* header = nullptr;
    if (!GetAce(dacl, i, reinterpret_cast<void**>(&header))) return false;
    // The flags must match exactly, so an entry that is inherited or applies only to children is
    // refused, as is a deny entry. The type is tested before the cast below because other entry
    // types can have another layout.
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE ||
        header->AceFlags != (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE)) {
      return false;
    }
    auto* allowed = reinterpret_cast<ACCESS_ALLOWED_ACE*>(header);
    if (allowed->Mask != FILE_ALL_ACCESS) return false;
    // The SID is stored inside the entry and begins at SidStart, so the field's address is the SID
    // pointer.
    PSID sid = &allowed->SidStart;
    if (isWellKnown(sid, WinLocalSystemSid)) {
      system = true;
    } else if (isWellKnown(sid, WinBuiltinAdministratorsSid)) {
      administrators = true;
    } else {
      return false;
    }
  }
  // Two entries for the same account pass the count and the loop, but set only one flag and fail
  // here.
  return system && administrators;
}

// Works in two stages: WinVerifyTrust decides whether the signature is valid, then the signer's
// certificate is taken out of the embedded signature to fill the record. An invalid signature or a
// signer that cannot be found throws, so a returned record belongs to a file that passed the first
// stage.
SignerRecord verifyAuthenticode(const std::string& file) {
  std::wstring path = wide(file);
  WINTRUST_FILE_INFO fileInfo{};
  fileInfo.cbStruct = sizeof fileInfo;
  fileInfo.pcwszFilePath = path.c_str();
  WINTRUST_DATA trust{};
  trust.cbStruct = sizeof trust;
  trust.dwUIChoice = WTD_UI_NONE;
  // No extra revocation check is requested, and with the cache-only flag below URL retrieval stays
  // local, so verification does not wait for the network.
  trust.fdwRevocationChecks = WTD_REVOKE_NONE;
  trust.dwUnionChoice = WTD_CHOICE_FILE;
  trust.pFile = &fileInfo;
  trust.dwStateAction = WTD_STATEACTION_VERIFY;
  trust.dwProvFlags = WTD_CACHE_ONLY_URL_RETRIEVAL;
  GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  // INVALID_HANDLE_VALUE as the window tells the provider that no interactive user is present.
  LONG status = WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &trust);
  // The verify call leaves state behind in `trust`, which this second call releases. It has to run
  // after a failed verification too, so the status is tested only afterwards and the second result
  // is not used.
  trust.dwStateAction = WTD_STATEACTION_CLOSE;
  WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &trust);
  if (status != ERROR_SUCCESS) {
    throw std::runtime_error("Authenticode signature is not valid: " +
                             windowsErrorText(static_cast<unsigned long>(status)));
  }

  HCERTSTORE store = nullptr;
  HCRYPTMSG message = nullptr;
  // Only a signature embedded in the file is looked for. The call hands back two things: a store
  // with the certificates from the signature, and the message that tells which of them signed.
  if (!CryptQueryObject(CERT_QUERY_OBJECT_FILE, path.c_str(),
                        CERT_QUERY_CONTENT_FLAG_PKCS7_SIGNED_EMBED, CERT_QUERY_FORMAT_FLAG_BINARY,
                        0, nullptr, nullptr, nullptr, &store, &message, nullptr)) {
    throw std::runtime_error("failed to read Authenticode signer: " +
                             windowsErrorText(GetLastError()));
  }
  // The guards release both handles on every later throw. They run in reverse order, so the
  // message is closed before the store.
  std::unique_ptr<void, void (*)(void*)> storeGuard(
      store, [](void* s) { CertCloseStore(static_cast<HCERTSTORE>(s), 0); });
  std::unique_ptr<void, void (*)(void*)> messageGuard(
      message, [](void* m) { CryptMsgClose(static_cast<HCRYPTMSG>(m)); });

  DWORD size = 0;
  // The first call only asks for the size, the second fills the buffer. Index 0 selects the first
  // signer of the message.
  if (!CryptMsgGetParam(message, CMSG_SIGNER_CERT_INFO_PARAM, 0, nullptr, &size) || size == 0) {
    throw std::runtime_error("failed to read Authenticode signer info: " +
                             windowsErrorText(GetLastError()));
  }
  std::vector<BYTE> info(size);
  if (!CryptMsgGetParam(message, CMSG_SIGNER_CERT_INFO_PARAM, 0, info.data(), &size)) {
    throw std::runtime_error("failed to read Authenticode signer info: " +
                             windowsErrorText(GetLastError()));
  }
  // The buffer holds a CERT_INFO whose issuer and serial number identify the certificate. Its
  // pointers lead into the same buffer, so `info` must stay alive and unmoved during the search.
  PCCERT_CONTEXT certificate = CertFindCertificateInStore(
      store, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0, CERT_FIND_SUBJECT_CERT,
      reinterpret_cast<CERT_INFO*>(info.data()), nullptr);
  if (certificate == nullptr) {
    throw std::runtime_error("failed to locate Authenticode signer certificate: " +
                             windowsErrorText(GetLastError()));
  }
  SignerRecord signer;
  BYTE hash[20];
  DWORD hashSize = sizeof hash;
  // The thumbprint is the SHA-1 of the encoded certificate, 20 bytes and therefore 40 lower-case
  // hex digits. A failed hash does not throw; the thumbprint is then simply not set.
  if (CryptHashCertificate(0, CALG_SHA1, 0, certificate->pbCertEncoded, certificate->cbCertEncoded,
                           hash, &hashSize)) {
    signer.thumbprint = hexLower(hash, hashSize);
  }
  readSubject(certificate, signer);
  CertFreeCertificateContext(certificate);
  return signer;
}

class WindowsProtectedRuntimePlatform final : public ProtectedRuntimePlatform {
 public:
  bool isElevated() override {
    HANDLE token = nullptr;
    // A token that cannot be opened or queried counts as not elevated; this method does not throw
    // for it.
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
    TOKEN_ELEVATION elevation{};
    DWORD size = 0;
    BOOL read = GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size);
    CloseHandle(token);
    return read && elevation.TokenIsElevated != 0;
  }

  std::string protectedRuntimeRoot() override {
    PWSTR folder = nullptr;
    HRESULT result = SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &folder);
    if (FAILED(result)) {
      // The shell's buffer is the caller's to free whether or not the call succeeded.
      if (folder != nullptr) CoTaskMemFree(folder);
      throw std::runtime_error("SHGetKnownFolderPath failed: " +
                               windowsErrorText(static_cast<unsigned long>(result)));
    }
    std::wstring path(folder);
    CoTaskMemFree(folder);
    return narrow(path + L"\\HALVYN\\runtime");
  }

  PathKind inspectPath(const std::string& path) override { return inspect(path); }

  // Every check goes through one handle, so the attributes, owner and access list describe the
  // same object even if the name is reused meanwhile. READ_CONTROL is needed for the security
  // query, and FILE_FLAG_BACKUP_SEMANTICS is what allows a directory to be opened at all.
  FolderState folderState(const std::string& path) override {
    // The entry itself: a junction or link is looked at, never gone through.
    HANDLE handle =
        CreateFileW(wide(path).c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
      DWORD error = GetLastError();
      // ERROR_PATH_NOT_FOUND means that a parent is absent, which also counts as Missing.
      if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
        return FolderState::Missing;
      }
      throw std::runtime_error("open " + path + ": " + windowsErrorText(error));
    }
    std::unique_ptr<void, BOOL (*)(HANDLE)> guard(handle, CloseHandle);
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(handle, &info)) {
      throw std::runtime_error("stat " + path + ": " + windowsErrorText(GetLastError()));
    }
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
        GetFileType(handle) != FILE_TYPE_DISK) {
      return FolderState::NotAFolder;
    }
    // Owner and access list point into the descriptor, so only the descriptor is freed, and not
    // before isProtectedDescriptor has returned.
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    DWORD result = GetSecurityInfo(handle, SE_FILE_OBJECT,
                                   OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                                   nullptr, &dacl, nullptr, &descriptor);
    if (result != ERROR_SUCCESS) {
      throw std::runtime_error("read access of " + path + ": " + windowsErrorText(result));
    }
    std::unique_ptr<void, HLOCAL (*)(HLOCAL)> descriptorGuard(descriptor, LocalFree);
    return isProtectedDescriptor(descriptor, owner, dacl) ? FolderState::Protected
                                                          : FolderState::Foreign;
  }

  void createProtectedFolder(const std::string& path) override {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kProtectedSddl, SDDL_REVISION_1,
                                                              &descriptor, nullptr)) {
      throw std::runtime_error(windowsErrorText(GetLastError()));
    }
    // The attributes below hold just a pointer to the descriptor, so it must live until
    // CreateDirectoryW has returned.
    std::unique_ptr<void, HLOCAL (*)(HLOCAL)> guard(descriptor, LocalFree);
    // Owner and access list are the folder's from its creation: there is no moment in which
    // anyone else could open it.
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
    // An existing entry of that name makes the call fail, so it is not adopted with whatever
    // access it has. Only the last part of the path is created; the parent must exist.
    if (!CreateDirectoryW(wide(path).c_str(), &attributes)) {
      throw std::runtime_error("mkdir " + path + ": " + windowsErrorText(GetLastError()));
    }
  }

  // Renaming through a handle requires DELETE access. The reparse flag makes a link at the path
  // move itself, leaving its target where it is.
  std::string moveAside(const std::string& path) override {
    HANDLE handle =
        CreateFileW(wide(path).c_str(), DELETE | SYNCHRONIZE,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
      throw std::runtime_error("open " + path + ": " + windowsErrorText(GetLastError()));
    }
    std::unique_ptr<void, BOOL (*)(HANDLE)> guard(handle, CloseHandle);
    DWORD error = ERROR_SUCCESS;
    for (int attempt = 0; attempt < 8; ++attempt) {
      std::string aside = path + ".untrusted-" + randomHexName(8);
      std::wstring name = wide(aside);
      // The entry the handle holds is renamed, whatever its name leads to meanwhile.
      std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + name.size() * sizeof(wchar_t));
      // The structure ends in a one-character name, so the buffer is enlarged by the whole name,
      // which is written past the declared end. The length is in bytes without a closing zero: 40
      // characters give 80. The zero-filled buffer still leaves a zero behind the name.
      auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
      rename->ReplaceIfExists = FALSE;
      rename->RootDirectory = nullptr;
      rename->FileNameLength = static_cast<DWORD>(name.size() * sizeof(wchar_t));
      std::copy(name.begin(), name.end(), rename->FileName);
      if (SetFileInformationByHandle(handle, FileRenameInfo, rename,
                                     static_cast<DWORD>(buffer.size()))) {
        return aside;
      }
      error = GetLastError();
      // Only a taken name is worth another random one. After eight collisions, or at once for
      // another error, the last error is reported below.
      if (error != ERROR_ALREADY_EXISTS && error != ERROR_FILE_EXISTS) break;
    }
    throw std::runtime_error("rename " + path + ": " + windowsErrorText(error));
  }

  std::vector<std::string> folderEntries(const std::string& path) override {
    WIN32_FIND_DATAW found{};
    HANDLE search = FindFirstFileW(wide(path + "\\*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) {
      throw std::runtime_error("open " + path + ": " + windowsErrorText(GetLastError()));
    }
    std::vector<std::string> names;
    do {
      std::wstring name = found.cFileName;
      if (name != L"." && name != L"..") names.push_back(narrow(name));
    } while (FindNextFileW(search, &found));
    // Read before FindClose, which may change it. ERROR_NO_MORE_FILES is the normal end; anything
    // else throws, so a partial listing is not returned as a full one.
    DWORD error = GetLastError();
    FindClose(search);
    if (error != ERROR_NO_MORE_FILES) {
      throw std::runtime_error("read " + path + ": " + windowsErrorText(error));
    }
    return names;
  }

  void removeFile(const std::string& path) override {
    // A missing file counts as removed, but a missing parent folder gives a different error and
    // throws.
    if (!DeleteFileW(wide(path).c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND) {
      throw std::runtime_error("remove " + path + ": " + windowsErrorText(GetLastError()));
    }
  }

  std::vector<StagedFile> stagedFiles() override {
    return {{"HALVYNService.exe", false}, {"HALVYNCore.exe", false}, {"wintun.dll", true}};
  }

  std::function<SignerRecord(const std::string&)> signatureVerifier() override {
    return verifyAuthenticode;
  }
};

}  // namespace

std::unique_ptr<ProtectedRuntimePlatform> makeProtectedRuntimePlatform() {
  return std::make_unique<WindowsProtectedRuntimePlatform>();
}

}  // namespace halvyn::service
