// make-list.exe: writes the names of the files in a maps folder into a map list for tarvok,
// one a line with CR LF, in name order and in the console's code page, as `dir /b` writes
// them; with --index it then runs tarvok.exe on that list in its own folder (tarvok.bat's one
// step). The list replaces an old one whole, or not at all.
//
//   make-list.exe FOLDER LIST      the list LIST of FOLDER's maps
//   make-list.exe --index FOLDER   the list map-list.txt beside this program, then map_index
//                                  there; without FOLDER it asks for one
#include "windows/internal.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "failure.h"
#include "pending_file.h"
#include "run_process.h"
#include "windows/place_state.h"

namespace {

constexpr wchar_t index_list_name[] = L"map-list.txt";

// One line on standard output, `text` and `path` as the console shows them.
void say(const char* text, const std::wstring& path = std::wstring(), const char* tail = "") {
    std::printf("%s%s%s\n", text, in_console_code_page(path).c_str(), tail);
    std::fflush(stdout);
}

void say_failure(const char* text, const std::wstring& path, const failure& failed) {
    std::printf("%s%s (%s)\n", text, in_console_code_page(path).c_str(),
                failure_text(failed).c_str());
    std::fflush(stdout);
}

// The full path of `path`, or empty where it has none.
std::wstring full_of(const std::wstring& path) {
    const DWORD size = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    if (size == 0) {
        return std::wstring();
    }
    std::wstring full(size, L'\0');
    full.resize(GetFullPathNameW(path.c_str(), size, full.data(), nullptr));
    return full;
}

// The folder of the full path `path`, with its last backslash.
std::wstring folder_of(const std::wstring& path) {
    return path.substr(0, path.find_last_of(L"\\/") + 1);
}

bool same_path(const std::wstring& a, const std::wstring& b) {
    return CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(),
                                static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

// This program's own folder, with its last backslash.
std::wstring own_folder() {
    std::wstring path(32768, L'\0');
    path.resize(GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
    return folder_of(path);
}

// A folder path as typed or pasted: without the quotes that Explorer's "Copy as path" adds,
// nor blanks around it.
std::wstring as_typed(std::wstring text) {
    text.erase(std::remove(text.begin(), text.end(), L'"'), text.end());
    const std::size_t first = text.find_first_not_of(L" \t\r\n");
    if (first == std::wstring::npos) {
        return std::wstring();
    }
    return text.substr(first, text.find_last_not_of(L" \t\r\n") - first + 1);
}

// One line from standard input: typed on the console, or the bytes of a redirection.
std::wstring read_line() {
    const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode = 0;
    std::wstring line;
    if (GetConsoleMode(input, &mode) != 0) {
        wchar_t letter = 0;
        DWORD read = 0;
        while (ReadConsoleW(input, &letter, 1, &read, nullptr) != 0 && read == 1 &&
               letter != L'\n') {
            line += letter;
        }
        return line;
    }
    std::string bytes;
    char byte = 0;
    DWORD read = 0;
    while (ReadFile(input, &byte, 1, &read, nullptr) != 0 && read == 1 && byte != '\n') {
        bytes += byte;
    }
    // UTF-8 where the bytes are that (a script's), else the console's input code page.
    const int size = static_cast<int>(bytes.size());
    UINT code_page = CP_UTF8;
    DWORD flags = MB_ERR_INVALID_CHARS;
    if (MultiByteToWideChar(code_page, flags, bytes.data(), size, nullptr, 0) <= 0) {
        code_page = GetConsoleCP() != 0 ? GetConsoleCP() : GetACP();
        flags = 0;
    }
    const int length = MultiByteToWideChar(code_page, flags, bytes.data(), size, nullptr, 0);
    line.resize(static_cast<std::size_t>(length > 0 ? length : 0));
    if (length > 0) {
        MultiByteToWideChar(code_page, flags, bytes.data(), size, line.data(), length);
    }
    return line;
}

// The attributes of `path` (any path), or INVALID_FILE_ATTRIBUTES where there is nothing.
DWORD attributes_of(const std::wstring& path) {
    const std::wstring full = full_of(path);
    return full.empty() ? INVALID_FILE_ATTRIBUTES
                        : GetFileAttributesW(long_path_form(full).c_str());
}

bool is_folder(DWORD attributes) {
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// The names of `folder` (a full path) that go into the list `list` (a full path), sorted as
// `dir /o:n` sorts them. False, with `failed` saying why, where the folder cannot be read.
bool names_in(const std::wstring& folder, const std::wstring& list,
              std::vector<std::wstring>& names, failure& failed) {
    const std::wstring base = folder.back() == L'\\' ? folder : folder + L'\\';
    WIN32_FIND_DATAW found{};
    const HANDLE search = FindFirstFileW(long_path_form(base + L'*').c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) {
        failed = last_failure();
        return false;
    }
    const bool companions = same_path(base, own_folder());
    do {
        const std::wstring name = found.cFileName;
        if (listed({name, found.dwFileAttributes, same_path(base + name, list), companions})) {
            names.push_back(name);
        }
    } while (FindNextFileW(search, &found) != 0);
    const DWORD error = GetLastError();
    FindClose(search);
    if (error != ERROR_NO_MORE_FILES) {
        failed = {failure_kind::system, error};
        return false;
    }
    std::sort(names.begin(), names.end(), [](const std::wstring& a, const std::wstring& b) {
        return lstrcmpiW(a.c_str(), b.c_str()) < 0;
    });
    return true;
}

// Puts a new file holding `text` in place of `path` (a full path), whole or not at all, as
// the tool puts a new index in place. False, with `failed` saying why, where it could not.
bool replace_whole(const std::wstring& path, const std::string& text, failure& failed) {
    pending_file pending{};
    // No old file's metadata is given: the place holds nothing of one.
    index_place place{
        utf8(long_path_form(path)), index_way::replace,
        std::unique_ptr<place_state, place_state_release>(new (std::nothrow) place_state{})};
    if (!place.state) {
        failed = {failure_kind::no_memory, 0};
        return false;
    }
    if (!create_pending_at(pending, std::move(place))) {
        failed = pending.failed;
        return false;
    }
    // The C runtime's write may fall short with no error of the system's: a full disk. A
    // pending file that is not committed is discarded as it goes out of scope.
    clear_last_error();
    if (std::fwrite(text.data(), 1, text.size(), pending.output.stream) != text.size()) {
        failed = write_failure();
        return false;
    }
    if (commit_pending(pending) != commit_status::placed) {
        failed = pending.failed;
        return false;
    }
    return true;
}

// The whole file `path`, where it is there and can be read.
bool read_whole(const std::wstring& path, std::string& text) {
    std::FILE* const file = _wfopen(long_path_form(path).c_str(), L"rb");
    if (file == nullptr) {
        return false;
    }
    char block[65536];
    for (std::size_t got = 0; (got = std::fread(block, 1, sizeof block, file)) > 0;) {
        text.append(block, got);
    }
    const bool read = std::ferror(file) == 0;
    std::fclose(file);
    return read;
}

// Writes the list of `folder` (as given) into `list` (as given), replacing an old one whole,
// and says what it did, or why it did not, in one line (and a warning a name the code page
// cannot spell). The number of names, or -1 on failure.
int make_list(const std::wstring& folder, const std::wstring& list) {
    const DWORD folder_attributes = attributes_of(folder);
    if (folder_attributes == INVALID_FILE_ATTRIBUTES) {
        say("Error: no such folder: ", folder);
        return -1;
    }
    if (!is_folder(folder_attributes)) {
        say("Error: not a folder: ", folder);
        return -1;
    }
    const std::wstring list_path = full_of(list);
    if (!is_folder(attributes_of(folder_of(list_path)))) {
        say("Error: no such folder for the list: ", folder_of(list_path));
        return -1;
    }
    const DWORD list_attributes = attributes_of(list_path);
    if (is_folder(list_attributes)) {
        say("Error: the list is a folder: ", list);
        return -1;
    }
    // Read-only is kept as the tool keeps it for map_index, which some systems' renames
    // would pass over.
    if (list_attributes != INVALID_FILE_ATTRIBUTES &&
        (list_attributes & FILE_ATTRIBUTE_READONLY) != 0) {
        say_failure("Error: cannot write the list: ", list, {failure_kind::not_writable, 0});
        return -1;
    }
    std::vector<std::wstring> names;
    failure failed{failure_kind::system, 0};
    if (!names_in(full_of(folder), list_path, names, failed)) {
        say_failure("Error: cannot read the folder: ", folder, failed);
        return -1;
    }
    if (names.empty()) {
        say("Error: the folder holds no files: ", folder);
        return -1;
    }
    UINT code_page = GetConsoleOutputCP();
    if (code_page == 0) {
        code_page = GetACP();
    }
    std::string text;
    for (const std::wstring& name : names) {
        std::string bytes;
        if (!in_code_page(name, code_page, bytes)) {
            // A look-alike or a question mark names no map of this folder.
            std::printf("Warning: no file is named as listed: %s\n", bytes.c_str());
        }
        text += bytes;
        text += "\r\n";
    }
    if (!replace_whole(list_path, text, failed)) {
        say_failure("Error: cannot write the list: ", list, failed);
        return -1;
    }
    const int count = static_cast<int>(names.size());
    std::printf("%d %s listed in %s\n", count, count == 1 ? "map" : "maps",
                in_console_code_page(list).c_str());
    std::fflush(stdout);
    return count;
}

// Runs tarvok.exe beside this program on `list`, in this program's folder; false where it
// cannot be started, else `status` is its exit code.
bool run_tool(const std::wstring& folder, const std::wstring& list, DWORD& status) {
    const std::wstring program = folder + L"tarvok.exe";
    std::wstring line = L"\"tarvok.exe\" \"" + list + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                       folder.c_str(), &startup, &process) == 0) {
        return false;
    }
    WaitForSingleObject(process.hProcess, INFINITE);
    status = 1;
    GetExitCodeProcess(process.hProcess, &status);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return true;
}

// tarvok.bat's one step: the list of `folder` (asked for where empty) beside this program,
// then map_index there. Its last line says what happened and where.
int make_index(std::wstring folder) {
    const std::wstring here = own_folder();
    if (as_typed(folder).empty()) {
        std::printf("Which folder holds your maps? Type or paste its path, then press Enter:\n");
        std::fflush(stdout);
        folder = read_line();
    }
    folder = as_typed(folder);
    if (folder.empty()) {
        say("Error: no maps folder given: drop your maps folder onto tarvok.bat, or type its "
            "path when asked");
        return 1;
    }
    const std::wstring shown_here = here.size() > 3 ? here.substr(0, here.size() - 1) : here;
    // The old list, to put back where the index is not made: either step's failure leaves
    // both files as they were.
    const std::wstring list = here + index_list_name;
    std::string old_list;
    const bool had_list = read_whole(list, old_list);
    const int count = make_list(folder, list);
    if (count < 0) {
        say("No map_index was made: the line above says why. Nothing in ", shown_here,
            " was changed.");
        return 1;
    }
    DWORD status = 1;
    const bool started = run_tool(here, index_list_name, status);
    if (started && status == 0) {
        std::printf("map_index written: %d %s, in %s\n", count, count == 1 ? "map" : "maps",
                    in_console_code_page(shown_here).c_str());
        std::fflush(stdout);
        return 0;
    }
    failure failed{failure_kind::system, 0};
    const bool list_back = had_list ? replace_whole(list, old_list, failed)
                                    : DeleteFileW(long_path_form(list).c_str()) != 0;
    if (!list_back) {
        say("Warning: the old list could not be put back: ", list);
    }
    if (!started) {
        say("Error: tarvok.exe is not beside tarvok.bat in ", shown_here,
            ": unpack the ZIP's files together");
        return 1;
    }
    say("No new map_index: the lines above say why; an old one in ", shown_here,
        " is as it was. Close the game and try again, or put tarvok.bat, tarvok.exe and "
        "make-list.exe into a folder of your own (README.txt says more).");
    return 1;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    failure failed{failure_kind::system, 0};
    // An interrupt removes the new list; a kill leaves none either, since the system deletes
    // it with the process until it is in place.
    if (!prepare_process(remove_pending_on_interrupt, failed)) {
        return 1;
    }
    int status = 1;
    if (argc >= 2 && argc <= 3 && std::wstring(argv[1]) == L"--index") {
        status = make_index(argc == 3 ? argv[2] : L"");
    } else if (argc == 3) {
        status = make_list(argv[1], argv[2]) < 0 ? 1 : 0;
    } else {
        std::printf("Usage: make-list.exe FOLDER LIST, or make-list.exe --index [FOLDER]\n");
        return 1;
    }
    // tarvok.bat double-clicked, or a folder dropped onto it: its window closes with it.
    if (started_by_explorer(facts_of_this_start(true), true)) {
        std::printf("Press any key to close this window.\n");
        std::fflush(stdout);
        wait_for_key(INFINITE);
    }
    return status;
}
