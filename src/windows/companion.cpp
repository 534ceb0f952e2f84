// What the Windows companions share with the tool: how a process was started (a double-click
// in Explorer or not), a bounded wait for a key, and the rules of the list maker's list.
#include "windows/internal.h"

#include <cstddef>
#include <cstdio>
#include <string>

#include "run_process.h"

namespace {

// The id of the parent of the process open as `process`, or 0 where it cannot be read.
DWORD parent_of(HANDLE process) {
    process_basics basics{};
    ULONG returned = 0;
    return NtQueryInformationProcess(process, 0, &basics, sizeof basics, &returned) == 0
               ? static_cast<DWORD>(basics.parent_id)
               : 0;
}

// The program of the process `id`, a full path, and through `parent` its parent's id; empty
// where it cannot be read.
std::wstring image_of(DWORD id, DWORD& parent) {
    parent = 0;
    const HANDLE process =
        id != 0 ? OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, id) : nullptr;
    if (process == nullptr) {
        return std::wstring();
    }
    std::wstring image(MAX_PATH * 4, L'\0');
    DWORD size = static_cast<DWORD>(image.size());
    image.resize(QueryFullProcessImageNameW(process, 0, image.data(), &size) != 0 ? size : 0);
    parent = parent_of(process);
    CloseHandle(process);
    return image;
}

// Whether the path `path` ends in the file name `wanted` (lower case), in any folder and any
// case.
bool is_named(const std::wstring& path, const wchar_t* wanted) {
    std::wstring name = path.substr(path.find_last_of(L"\\/") + 1);
    for (wchar_t& letter : name) {
        if (letter >= L'A' && letter <= L'Z') {
            letter = static_cast<wchar_t>(letter - L'A' + L'a');
        }
    }
    return name == wanted;
}

// How long a double-clicked tool keeps its window: long enough to read two lines.
constexpr DWORD double_click_wait_ms = 10000;

}  // namespace

bool parents_needed(const start_facts& facts, bool through_batch_file) {
    return facts.input_console && facts.output_console &&
           facts.console_processes == (through_batch_file ? 2U : 1U);
}

bool started_by_explorer(const start_facts& facts, bool through_batch_file) {
    if (!parents_needed(facts, through_batch_file)) {
        return false;
    }
    if (!through_batch_file) {
        return is_named(facts.parent_image, L"explorer.exe");
    }
    return is_named(facts.parent_image, L"cmd.exe") &&
           is_named(facts.grandparent_image, L"explorer.exe");
}

start_facts facts_of_this_start(bool through_batch_file) {
    start_facts facts{};
    DWORD mode = 0;
    facts.input_console = GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) != 0;
    facts.output_console = GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
    DWORD ids[4] = {};
    facts.console_processes = GetConsoleProcessList(ids, 4);
    if (!parents_needed(facts, through_batch_file)) {
        return facts;
    }
    DWORD grandparent = 0;
    facts.parent_image = image_of(parent_of(GetCurrentProcess()), grandparent);
    if (through_batch_file && is_named(facts.parent_image, L"cmd.exe")) {
        DWORD unused = 0;
        facts.grandparent_image = image_of(grandparent, unused);
    }
    return facts;
}

void wait_for_key(DWORD ms) {
    const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode = 0;
    if (GetConsoleMode(input, &mode) == 0) {
        return;
    }
    FlushConsoleInputBuffer(input);
    const ULONGLONG end = GetTickCount64() + ms;
    for (ULONGLONG now = GetTickCount64(); now < end; now = GetTickCount64()) {
        // The console's input is signalled for any event: a key's release, the mouse, focus.
        if (WaitForSingleObject(input, static_cast<DWORD>(end - now)) != WAIT_OBJECT_0) {
            return;
        }
        INPUT_RECORD event{};
        DWORD read = 0;
        if (ReadConsoleInputW(input, &event, 1, &read) == 0 || read == 0) {
            return;
        }
        if (event.EventType == KEY_EVENT && event.Event.KeyEvent.bKeyDown != 0) {
            return;
        }
    }
}

void keep_window_after_a_double_click() {
    if (!started_by_explorer(facts_of_this_start(false), false)) {
        return;
    }
    std::fputs(
        "\ntarvok.exe is a console program: to make map_index, double-click tarvok.bat "
        "or drop your maps folder onto it (README.txt says more).\n",
        stdout);
    std::fflush(stdout);
    wait_for_key(double_click_wait_ms);
}

bool listed(const folder_entry& entry) {
    constexpr unsigned long left_out_attributes =
        FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
    if ((entry.attributes & left_out_attributes) != 0 || entry.is_the_list) {
        return false;
    }
    for (const wchar_t* own :
         {L"map_index", L"tarvok.exe", L"tarvok.bat", L"make-list.exe", L"make-list.bat"}) {
        if (is_named(entry.name, own)) {
            return false;
        }
    }
    if (entry.in_companions_folder) {
        for (const wchar_t* shipped : {L"readme.txt", L"license.txt", L"sample-maps.txt"}) {
            if (is_named(entry.name, shipped)) {
                return false;
            }
        }
    }
    return true;
}

bool in_code_page(const std::wstring& text, UINT code_page, std::string& bytes) {
    bytes.clear();
    if (text.empty()) {
        return true;
    }
    const int length = static_cast<int>(text.size());
    const int size =
        WideCharToMultiByte(code_page, 0, text.c_str(), length, nullptr, 0, nullptr, nullptr);
    if (size <= 0) {
        return false;
    }
    bytes.resize(static_cast<std::size_t>(size));
    WideCharToMultiByte(code_page, 0, text.c_str(), length, bytes.data(), size, nullptr, nullptr);
    const int back = MultiByteToWideChar(code_page, 0, bytes.data(), size, nullptr, 0);
    std::wstring read_back(static_cast<std::size_t>(back > 0 ? back : 0), L'\0');
    if (back > 0) {
        MultiByteToWideChar(code_page, 0, bytes.data(), size, read_back.data(), back);
    }
    return read_back == text;
}
