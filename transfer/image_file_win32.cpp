// The image file on Windows: shared for reading only, so that other readers may read it at the
// same time, the open fails while a program has it open for writing (one still writing it), and
// no program can open it for writing while it is loaded.
#include <windows.h>

#include <cerrno>

#include "image_file.h"
#include "wide_text_win32.h"

namespace {

HANDLE AsHandle(std::intptr_t value) {
    return reinterpret_cast<HANDLE>(value);
}

int NearestErrno(DWORD err) {
    switch (err) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_NAME:
            return ENOENT;
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
            return EWOULDBLOCK;
        case ERROR_ACCESS_DENIED:
            return EACCES;
        case ERROR_DIRECTORY:
            return EISDIR;
        default:
            return EIO;
    }
}

// The W name of path; one past the classic 260 characters goes through the \\?\ form, which
// every version takes, whatever the machine's long-path setting.
std::wstring SystemName(const std::string& path) {
    std::wstring wide = CWideText::FromUtf8(path);
    if (wide.size() < MAX_PATH) return wide;
    std::wstring full(32768, L'\0');
    const DWORD n =
        GetFullPathNameW(wide.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (n == 0 || n >= full.size()) return wide;
    full.resize(n);
    if (full.size() > 2 && full[1] == L':') return L"\\\\?\\" + full;
    // A share (\\server\...), not a name already in a device form (\\?\, \\.\).
    if (full.rfind(L"\\\\", 0) == 0 && full[2] != L'?' && full[2] != L'.')
        return L"\\\\?\\UNC\\" + full.substr(2);
    return full;
}

}  // namespace

CImageFile::~CImageFile() {
    Close();
}

int CImageFile::Open(const std::string& path) {
    Close();
    // The W form: a name outside the ANSI code page opens as it was chosen.
    HANDLE h = CreateFileW(SystemName(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        m_nErrno = NearestErrno(GetLastError());
        return 0;
    }
    // A device or a pipe is no image; reading one could hang the caller.
    if (GetFileType(h) != FILE_TYPE_DISK) {
        CloseHandle(h);
        m_nErrno = EINVAL;
        return 0;
    }
    m_fd = reinterpret_cast<std::intptr_t>(h);
    m_nErrno = 0;
    return 1;
}

long long CImageFile::Read(void* buffer, std::uint32_t count) {
    auto* out = static_cast<unsigned char*>(buffer);
    std::uint64_t done = 0;
    while (done < count) {
        DWORD n = 0;
        if (!ReadFile(AsHandle(m_fd), out + done, static_cast<DWORD>(count - done), &n, nullptr)) {
            m_nErrno = NearestErrno(GetLastError());
            return -1;
        }
        if (n == 0) break;
        done += n;
    }
    return static_cast<long long>(done);
}

int CImageFile::Seek(std::uint64_t offset) {
    LARGE_INTEGER to;
    to.QuadPart = static_cast<LONGLONG>(offset);
    if (!SetFilePointerEx(AsHandle(m_fd), to, nullptr, FILE_BEGIN)) {
        m_nErrno = NearestErrno(GetLastError());
        return 0;
    }
    return 1;
}

long long CImageFile::GetLength() {
    LARGE_INTEGER size;
    if (!GetFileSizeEx(AsHandle(m_fd), &size)) {
        m_nErrno = NearestErrno(GetLastError());
        return -1;
    }
    return static_cast<long long>(size.QuadPart);
}

void CImageFile::Close() {
    if (m_fd >= 0) CloseHandle(AsHandle(m_fd));
    m_fd = -1;
}
