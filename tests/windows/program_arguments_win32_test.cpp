// The sender's arguments as UTF-8 on Windows. This program has no manifest, so its ANSI code
// page is the system's legacy one: the C runtime's argv loses letters outside it, which is
// what the sender must not depend on (Windows before 1903 takes no UTF-8 code page).
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "cli/program_arguments.h"

namespace {

// C:\Prüf ordner\Bild ä.auc, and a Cyrillic and a CJK name, as UTF-8 and as UTF-16.
const char* const NAMES_UTF8[] = {
    "C:\\Pr\xc3\xbc"
    "f ordner\\Bild \xc3\xa4.auc",
    "\xd0\xbf\xd1\x80\xd0\xbe\xd1\x88\xd0\xb8\xd0\xb2\xd0\xba\xd0\xb0.auc",
    "\xe5\x9b\xba\xe4\xbb\xb6.auc",
};
const wchar_t* const NAMES_WIDE[] = {
    L"C:\\Pr\u00fcf ordner\\Bild \u00e4.auc",
    L"\u043f\u0440\u043e\u0448\u0438\u0432\u043a\u0430.auc",
    L"\u56fa\u4ef6.auc",
};

// Run as the child of the case below, with the names as its last arguments.
TEST(ProgramArguments, Child) {
    if (std::getenv("QUORVEL_ARGUMENTS_CHILD") == nullptr) GTEST_SKIP() << "the case's child";
    const std::vector<std::string> args = CProgramArguments::Utf8(__argc, __argv);
    ASSERT_GE(args.size(), 4u);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(args[args.size() - 3 + i], NAMES_UTF8[i]) << i;
    // The runtime's own argv did lose them: otherwise this case would prove nothing.
    EXPECT_NE(std::string(__argv[__argc - 2]), NAMES_UTF8[1]);
}

TEST(ProgramArguments, NamesOutsideTheCodePageArriveAsUtf8) {
    wchar_t self[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring command = L"\"" + std::wstring(self) + L"\" --gtest_filter=ProgramArguments.Child";
    for (const wchar_t* name : NAMES_WIDE) command += L" \"" + std::wstring(name) + L"\"";
    SetEnvironmentVariableW(L"QUORVEL_ARGUMENTS_CHILD", L"1");
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    ASSERT_TRUE(CreateProcessW(self, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                               &startup, &process));
    SetEnvironmentVariableW(L"QUORVEL_ARGUMENTS_CHILD", nullptr);
    ASSERT_EQ(WaitForSingleObject(process.hProcess, 60000), WAIT_OBJECT_0);
    DWORD code = 1;
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    EXPECT_EQ(code, 0u) << "the child saw other arguments (its output is above)";
}

}  // namespace
