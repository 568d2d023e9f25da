// The configuration folder on Windows: taken from the shell's known folder (its documented
// answers replayed: failures, shares, relative paths, drives of every kind), and the folder and
// its files made private to their owner, read back from the system.
#include <windows.h>
// After windows.h, which they need.
#include <aclapi.h>
#include <gtest/gtest.h>
#include <sddl.h>

#include <algorithm>
#include <iostream>

#include "core/utf8.h"
#include "support/temp_dir.h"
#include "unattended/config.h"
#include "unattended/files.h"
#include "unattended/platform.h"
#include "unattended/win/known_folder_win.h"

namespace qd::unattended {
namespace {

std::wstring wide(const std::string& s) {
  std::u16string u = core::UTF8ToUTF16(s);
  return std::wstring(u.begin(), u.end());
}

TEST(RoamingAppData, OnlyAnAbsolutePathOnALocalDisk) {
  struct tc {
    HRESULT hr;
    std::wstring path;
    UINT drive;
    std::string want;  // empty: refused
  };
  const tc cases[] = {
      {S_OK, L"C:\\Users\\Jos\u00e9\\AppData\\Roaming", DRIVE_FIXED,
       "C:\\Users\\Jos\xC3\xA9\\AppData\\Roaming"},
      {S_OK, L"E:\\Perfiles\\ana", DRIVE_REMOVABLE, "E:\\Perfiles\\ana"},
      {S_OK, L"\\\\servidor\\perfiles\\ana\\AppData\\Roaming", DRIVE_FIXED, ""},  // a share
      {S_OK, L"\\\\?\\UNC\\servidor\\perfiles", DRIVE_FIXED, ""},
      {S_OK, L"H:\\AppData\\Roaming", DRIVE_REMOTE, ""},  // a drive mapped to a share
      {S_OK, L"R:\\", DRIVE_RAMDISK, ""},
      {S_OK, L"Z:\\x", DRIVE_NO_ROOT_DIR, ""},
      {S_OK, L"C:Roaming", DRIVE_FIXED, ""},  // relative to the drive's current folder
      {S_OK, L"AppData\\Roaming", DRIVE_FIXED, ""},
      {S_OK, L"", DRIVE_FIXED, ""},
      {E_FAIL, L"", DRIVE_FIXED, ""},
      {HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), L"C:\\x", DRIVE_FIXED, ""},
  };
  for (const tc& c : cases) {
    std::wstring askedRoot;
    knownFolderCalls calls{[&](std::wstring* p) {
                             *p = c.path;
                             return c.hr;
                           },
                           [&](const std::wstring& root) {
                             askedRoot = root;
                             return c.drive;
                           }};
    auto got = RoamingAppDataFrom(calls);
    std::string what = core::UTF16ToUTF8(std::u16string(c.path.begin(), c.path.end()));
    if (c.want.empty()) {
      ASSERT_FALSE(got) << what;
      EXPECT_NE(got.error().Message().find("carpeta de configuración del usuario"),
                std::string::npos);
    } else {
      ASSERT_TRUE(got) << what << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want);
      EXPECT_EQ(askedRoot, c.path.substr(0, 3));
    }
  }
}

TEST(RoamingAppData, ThisUsersFolder) {
  auto base = userConfigBase();
  ASSERT_TRUE(base) << base.error().Message();
  DWORD attrs = GetFileAttributesW(wide(*base).c_str());
  ASSERT_NE(attrs, INVALID_FILE_ATTRIBUTES);
  EXPECT_TRUE(attrs & FILE_ATTRIBUTE_DIRECTORY);
}

// The access list of path: whether it is protected from what the folders above hand down, and
// its entries as SDDL.
struct accessList {
  bool protectedList = false;
  std::wstring sddl;
};
accessList accessOf(const std::string& path) {
  accessList out;
  PSECURITY_DESCRIPTOR sd = nullptr;
  PACL dacl = nullptr;
  if (GetNamedSecurityInfoW(wide(path).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                            nullptr, &dacl, nullptr, &sd) != ERROR_SUCCESS) {
    return out;
  }
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD rev = 0;
  GetSecurityDescriptorControl(sd, &control, &rev);
  out.protectedList = (control & SE_DACL_PROTECTED) != 0;
  LPWSTR text = nullptr;
  if (ConvertSecurityDescriptorToStringSecurityDescriptorW(
          sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr)) {
    out.sddl = text;
    LocalFree(text);
  }
  LocalFree(sd);
  return out;
}

std::wstring userSid() {
  HANDLE token = nullptr;
  OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
  char buf[256];
  DWORD n = 0;
  GetTokenInformation(token, TokenUser, buf, sizeof buf, &n);
  CloseHandle(token);
  LPWSTR text = nullptr;
  ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf)->User.Sid, &text);
  std::wstring s = text ? text : L"";
  LocalFree(text);
  return s;
}

TEST(PrivateFiles, FolderAndFilesAdmitTheirOwnerAlone) {
  qd::testing::TempDir tmp;
  const std::string dir = tmp.File("perfil\\AsistelNorvik");
  ASSERT_TRUE(MakePrivateDir(dir));
  ASSERT_TRUE(WritePrivateFile(JoinPath(dir, "desatendido.json"), "{}", true));
  ASSERT_TRUE(WritePrivateFile(JoinPath(dir, "desatendido.json"), "{ }", true));  // replaced
  ASSERT_TRUE(WritePrivateFile(JoinPath(dir, "agente.pid"), "1", false));
  const std::wstring sid = userSid();
  ASSERT_FALSE(sid.empty());
  EXPECT_EQ(ReadFileBounded(JoinPath(dir, "desatendido.json"), 16), std::string("{ }"));
  // Wine accepts access lists but does not keep them on its files (it reads back a default
  // list): the lists are checked where the system keeps them.
  if (GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr) {
    std::cout << "Wine: access lists not kept, not read back\n";
    return;
  }
  for (std::string p : {dir, JoinPath(dir, "desatendido.json"), JoinPath(dir, "agente.pid")}) {
    accessList a = accessOf(p);
    EXPECT_TRUE(a.protectedList) << p;
    // One entry: full control for this user (handed down to what the folder holds).
    EXPECT_NE(a.sddl.find(L";FA;;;" + sid + L")"), std::wstring::npos) << p;
    EXPECT_EQ(std::count(a.sddl.begin(), a.sddl.end(), L'('), 1) << p;
  }
  // The folder above is as the system made it: not private.
  EXPECT_FALSE(accessOf(tmp.File("perfil")).protectedList);

  // A folder that existed with a list open to everyone is made private too.
  const std::string open = tmp.File("abierta");
  PSECURITY_DESCRIPTOR everyone = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(
      L"D:P(A;OICI;FA;;;WD)", SDDL_REVISION_1, &everyone, nullptr));
  SECURITY_ATTRIBUTES sa{sizeof sa, everyone, FALSE};
  ASSERT_TRUE(CreateDirectoryW(wide(open).c_str(), &sa));
  LocalFree(everyone);
  ASSERT_NE(accessOf(open).sddl.find(L";;;WD)"), std::wstring::npos);
  ASSERT_TRUE(MakePrivateDir(open));
  EXPECT_EQ(accessOf(open).sddl.find(L";;;WD)"), std::wstring::npos);
  EXPECT_NE(accessOf(open).sddl.find(sid), std::wstring::npos);
}

}  // namespace
}  // namespace qd::unattended
