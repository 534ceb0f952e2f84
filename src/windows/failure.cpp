// Why a step failed on Windows: the last error code, and the tool's own kinds for the codes it
// has them.
#include <string>

#include "failure.h"
#include "windows/internal.h"

failure system_failure(DWORD error) {
    switch (error) {
        // Another program's open past the wait: a scanner, an indexer, a reader of map_index.
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
            return {failure_kind::held, 0};
        case ERROR_CANT_RESOLVE_FILENAME:
            return {failure_kind::link_loop, 0};
        default:
            return {failure_kind::system, error};
    }
}

failure last_failure() { return system_failure(GetLastError()); }

void clear_last_error() { SetLastError(0); }

failure write_failure() {
    const DWORD error = GetLastError();
    return system_failure(error != 0 ? error : ERROR_DISK_FULL);
}

std::string system_message(unsigned long error) {
    wchar_t* text = nullptr;
    const DWORD length =
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                           FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_MAX_WIDTH_MASK,
                       nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::wstring message = length > 0 ? std::wstring(text, length) : std::wstring();
    LocalFree(text);
    // One line, without the sentence's full stop, as the tool's own reasons read.
    while (!message.empty() && (message.back() == L' ' || message.back() == L'.' ||
                                message.back() == L'\r' || message.back() == L'\n')) {
        message.pop_back();
    }
    if (message.empty()) {
        return "system error " + std::to_string(error);
    }
    return in_console_code_page(message);
}
