// Windows test helper: runs the command line after its own first word, its standard handles
// inherited, as on a file system that renames no open file: the program's calls of
// SetFileInformationByHandle for FileRenameInfo fail with ERROR_NOT_SUPPORTED, its other
// calls go through. Returns the program's exit code. It starts the program as its debugger and,
// once the loader has filled the program's import table (the first breakpoint), points the
// table's entry at a few instructions of its own.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "windows_process.h"

namespace {

bool read_at(HANDLE process, std::uintptr_t at, void* into, std::size_t size) {
    SIZE_T got = 0;
    // Another process's addresses, as numbers.
    // NOLINTNEXTLINE(performance-no-int-to-ptr)
    return ReadProcessMemory(process, reinterpret_cast<const void*>(at), into, size, &got) != 0 &&
           got == size;
}

// The address of the import table's entry for `function` of kernel32.dll in the image at
// `base` of `process`, or 0.
std::uintptr_t import_entry(HANDLE process, std::uintptr_t base, const char* function) {
    IMAGE_DOS_HEADER dos{};
    IMAGE_NT_HEADERS32 nt{};
    if (!read_at(process, base, &dos, sizeof dos) ||
        !read_at(process, base + static_cast<std::uintptr_t>(dos.e_lfanew), &nt, sizeof nt)) {
        return 0;
    }
    const IMAGE_DATA_DIRECTORY imports =
        nt.OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    for (std::uintptr_t at = base + imports.VirtualAddress;;
         at += sizeof(IMAGE_IMPORT_DESCRIPTOR)) {
        IMAGE_IMPORT_DESCRIPTOR library{};
        if (!read_at(process, at, &library, sizeof library) || library.Name == 0) {
            return 0;
        }
        char name[64] = {};
        if (!read_at(process, base + library.Name, name, sizeof name - 1) ||
            _stricmp(name, "kernel32.dll") != 0) {
            continue;
        }
        for (std::uintptr_t entry = 0;; ++entry) {
            DWORD named = 0;
            if (!read_at(process, base + library.OriginalFirstThunk + entry * 4, &named, 4) ||
                named == 0) {
                return 0;
            }
            char wanted[64] = {};
            if ((named & IMAGE_ORDINAL_FLAG32) == 0 &&
                read_at(process, base + named + 2, wanted, sizeof wanted - 1) &&
                std::strcmp(wanted, function) == 0) {
                return base + library.FirstThunk + entry * 4;
            }
        }
    }
}

// Points the import table's entry for SetFileInformationByHandle at code that refuses the
// renames and passes every other call on. False where the table cannot be changed.
bool refuse_renames(HANDLE process, std::uintptr_t base) {
    const std::uintptr_t set_info = import_entry(process, base, "SetFileInformationByHandle");
    const std::uintptr_t set_error = import_entry(process, base, "SetLastError");
    DWORD real = 0;
    DWORD last_error = 0;
    if (set_info == 0 || set_error == 0 || !read_at(process, set_info, &real, 4) ||
        !read_at(process, set_error, &last_error, 4)) {
        return false;
    }
    // mov eax, [esp+8]; cmp eax, FileRenameInfo; jne pass; push ERROR_NOT_SUPPORTED;
    // mov eax, SetLastError; call eax; xor eax, eax; ret 16; pass: mov eax, real; jmp eax
    std::vector<unsigned char> code = {0x8B,
                                       0x44,
                                       0x24,
                                       0x08,
                                       0x83,
                                       0xF8,
                                       static_cast<unsigned char>(FileRenameInfo),
                                       0x75,
                                       0x0E,
                                       0x6A,
                                       static_cast<unsigned char>(ERROR_NOT_SUPPORTED),
                                       0xB8};
    const auto put32 = [&code](DWORD value) {
        for (int shift = 0; shift < 32; shift += 8) {
            code.push_back(static_cast<unsigned char>(value >> shift));
        }
    };
    put32(last_error);
    code.insert(code.end(), {0xFF, 0xD0, 0x31, 0xC0, 0xC2, 0x10, 0x00, 0xB8});
    put32(real);
    code.insert(code.end(), {0xFF, 0xE0});
    void* const room = VirtualAllocEx(process, nullptr, code.size(), MEM_COMMIT | MEM_RESERVE,
                                      PAGE_EXECUTE_READWRITE);
    SIZE_T written = 0;
    if (room == nullptr ||
        WriteProcessMemory(process, room, code.data(), code.size(), &written) == 0) {
        return false;
    }
    DWORD protection = 0;
    // NOLINTNEXTLINE(performance-no-int-to-ptr): another process's address, as a number
    auto* const entry = reinterpret_cast<void*>(set_info);
    const DWORD pointer = static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(room));
    return VirtualProtectEx(process, entry, 4, PAGE_READWRITE, &protection) != 0 &&
           WriteProcessMemory(process, entry, &pointer, 4, &written) != 0 &&
           VirtualProtectEx(process, entry, 4, protection, &protection) != 0;
}

}  // namespace

int main() {
    std::string command = skip_word(GetCommandLineA());
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (CreateProcessA(nullptr, command.data(), nullptr, nullptr, TRUE, DEBUG_ONLY_THIS_PROCESS,
                       nullptr, nullptr, &startup, &process) == 0) {
        std::fprintf(stderr, "cannot start: %s\n", command.c_str());
        return 127;
    }
    std::uintptr_t base = 0;
    bool patched = false;
    for (;;) {
        DEBUG_EVENT event{};
        if (WaitForDebugEvent(&event, INFINITE) == 0) {
            return 126;
        }
        DWORD answer = DBG_CONTINUE;
        switch (event.dwDebugEventCode) {
            case CREATE_PROCESS_DEBUG_EVENT:
                base = reinterpret_cast<std::uintptr_t>(event.u.CreateProcessInfo.lpBaseOfImage);
                if (event.u.CreateProcessInfo.hFile != nullptr) {
                    CloseHandle(event.u.CreateProcessInfo.hFile);
                }
                break;
            case LOAD_DLL_DEBUG_EVENT:
                if (event.u.LoadDll.hFile != nullptr) {
                    CloseHandle(event.u.LoadDll.hFile);
                }
                break;
            case EXCEPTION_DEBUG_EVENT:
                if (!patched &&
                    event.u.Exception.ExceptionRecord.ExceptionCode == EXCEPTION_BREAKPOINT) {
                    patched = true;
                    if (!refuse_renames(process.hProcess, base)) {
                        std::fprintf(stderr, "cannot change the import table\n");
                        TerminateProcess(process.hProcess, 125);
                    }
                } else {
                    answer = DBG_EXCEPTION_NOT_HANDLED;
                }
                break;
            case EXIT_PROCESS_DEBUG_EVENT:
                ContinueDebugEvent(event.dwProcessId, event.dwThreadId, DBG_CONTINUE);
                CloseHandle(process.hThread);
                CloseHandle(process.hProcess);
                return static_cast<int>(event.u.ExitProcess.dwExitCode);
            default:
                break;
        }
        ContinueDebugEvent(event.dwProcessId, event.dwThreadId, answer);
    }
}
