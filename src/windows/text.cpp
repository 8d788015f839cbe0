#include "text.h"

std::wstring utf8_to_wide(const char *text)
{
    int n = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
    if (n <= 0)
        return std::wstring();
    std::wstring wide((size_t)n, L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text, -1, wide.data(), n);
    wide.resize((size_t)n - 1);
    return wide;
}

std::string wide_to_utf8(const wchar_t *text)
{
    int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 0)
        return std::string();
    std::string utf8((size_t)n, '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, utf8.data(), n, nullptr, nullptr);
    utf8.resize((size_t)n - 1);
    return utf8;
}

std::string windows_error_text(DWORD err)
{
    wchar_t *text = nullptr;
    DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                 FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, err, 0, (LPWSTR)&text, 0, nullptr);
    std::string said;
    if (n && text) {
        said = wide_to_utf8(text);
        while (!said.empty() && (said.back() == '\n' || said.back() == '\r' || said.back() == ' '))
            said.pop_back();
    }
    if (text)
        LocalFree(text);
    if (said.empty())
        said = "unknown error";
    return said + " (error " + std::to_string((unsigned long)err) + ")";
}

// Past this many characters a path needs the long form (MAX_PATH less room
// for a file name that Windows appends in some calls).
enum { SHORT_PATH_MAX = 240 };

std::wstring long_path(const char *utf8_path)
{
    std::wstring path = utf8_to_wide(utf8_path);
    if (path.size() < SHORT_PATH_MAX || path.rfind(L"\\\\?\\", 0) == 0 ||
        path.rfind(L"\\\\.\\", 0) == 0)
        return path;
    DWORD n = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    if (n == 0)
        return path;
    std::wstring full((size_t)n, L'\0');
    n = GetFullPathNameW(path.c_str(), n, full.data(), nullptr);
    full.resize(n);
    // The long form takes no "/" separators and no "." or ".." parts; the
    // full path has none of them left.
    if (full.rfind(L"\\\\", 0) == 0)
        return L"\\\\?\\UNC\\" + full.substr(2);
    return L"\\\\?\\" + full;
}
