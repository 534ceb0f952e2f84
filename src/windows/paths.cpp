// Paths on Windows: the index's names in wide and UTF-8 form, full and in the long form, and
// text as the console shows it.
#include "windows/internal.h"

#include <cstddef>

namespace {

// A UTF-8 name as a wide string.
std::wstring wide(const std::string& name) {
    const int size = MultiByteToWideChar(CP_UTF8, 0, name.c_str(), -1, nullptr, 0);
    std::wstring text(static_cast<std::size_t>(size > 0 ? size : 1), L'\0');
    if (size > 0) {
        MultiByteToWideChar(CP_UTF8, 0, name.c_str(), -1, text.data(), size);
    }
    text.resize(text.size() - 1);
    return text;
}

}  // namespace

std::wstring long_path_form(const std::wstring& full) {
    if (full.rfind(L"\\\\?\\", 0) == 0) {
        return full;
    }
    if (full.rfind(L"\\\\", 0) == 0) {
        return L"\\\\?\\UNC\\" + full.substr(2);
    }
    return L"\\\\?\\" + full;
}

std::string utf8(const std::wstring& name) {
    const int size =
        WideCharToMultiByte(CP_UTF8, 0, name.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<std::size_t>(size > 0 ? size : 1), '\0');
    if (size > 0) {
        WideCharToMultiByte(CP_UTF8, 0, name.c_str(), -1, text.data(), size, nullptr, nullptr);
    }
    text.resize(text.size() - 1);
    return text;
}

std::wstring full_path(const std::string& name) {
    std::wstring relative = wide(name);
    if (relative.rfind(L"\\\\?\\", 0) == 0) {
        return relative;
    }
    const DWORD size = GetFullPathNameW(relative.c_str(), 0, nullptr, nullptr);
    if (size == 0) {
        return relative;
    }
    std::wstring full(size, L'\0');
    const DWORD length = GetFullPathNameW(relative.c_str(), size, full.data(), nullptr);
    full.resize(length);
    return long_path_form(full);
}

std::string in_console_code_page(const std::wstring& text) {
    UINT code_page = GetConsoleOutputCP();
    if (code_page == 0) {
        code_page = GetACP();
    }
    // A letter the code page lacks shows as '?', never as a look-alike that names another
    // file; UTF-8 and a few code pages refuse the flag (and have no look-alikes to give).
    const bool takes_flag = code_page != CP_UTF8 && code_page != CP_UTF7 && code_page != 42 &&
                            code_page != 52936 && code_page != 54936 &&
                            !(code_page >= 50220 && code_page <= 50229) &&
                            !(code_page >= 57002 && code_page <= 57011);
    const DWORD flags = takes_flag ? WC_NO_BEST_FIT_CHARS : 0;
    const int length = static_cast<int>(text.size());
    const int size =
        WideCharToMultiByte(code_page, flags, text.c_str(), length, nullptr, 0, nullptr, nullptr);
    if (size <= 0) {
        return std::string();
    }
    std::string shown(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(code_page, flags, text.c_str(), length, shown.data(), size, nullptr,
                        nullptr);
    return shown;
}
