// Windows test helper: reads the version resource of FILE as the file's properties show it,
// prints its fields, and exits 0 only if they give VERSION (as major.minor.patch) and the
// original file name tarvok.exe. Usage: version_of FILE VERSION
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// The string `name` of the resource's US English, Unicode block; empty if it has none.
std::string field(const std::vector<char>& info, const char* name) {
    const std::string path = std::string("\\StringFileInfo\\040904B0\\") + name;
    char* value = nullptr;
    UINT length = 0;
    if (VerQueryValueA(info.data(), path.c_str(), reinterpret_cast<void**>(&value), &length) == 0 ||
        length == 0) {
        return "";
    }
    return std::string(value, length - 1);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: version_of FILE VERSION\n");
        return 2;
    }
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeA(argv[1], &ignored);
    std::vector<char> info(size);
    if (size == 0 || GetFileVersionInfoA(argv[1], 0, size, info.data()) == 0) {
        std::printf("no version resource in %s\n", argv[1]);
        return 1;
    }
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT fixed_size = 0;
    if (VerQueryValueA(info.data(), "\\", reinterpret_cast<void**>(&fixed), &fixed_size) == 0 ||
        fixed_size < sizeof *fixed) {
        std::printf("no fixed version information\n");
        return 1;
    }
    const std::string file_version = std::to_string(HIWORD(fixed->dwFileVersionMS)) + "." +
                                     std::to_string(LOWORD(fixed->dwFileVersionMS)) + "." +
                                     std::to_string(HIWORD(fixed->dwFileVersionLS));
    const std::string expected = argv[2];
    bool ok = file_version == expected;
    std::printf("fixed file version: %s\n", file_version.c_str());
    for (const char* name : {"FileVersion", "ProductVersion", "OriginalFilename", "FileDescription",
                             "ProductName", "CompanyName", "LegalCopyright"}) {
        const std::string value = field(info, name);
        std::printf("%s: %s\n", name, value.c_str());
        const std::string key = name;
        if (key == "FileVersion" || key == "ProductVersion") {
            ok = ok && value == expected;
        } else if (key == "OriginalFilename") {
            ok = ok && value == "tarvok.exe";
        } else if (key == "LegalCopyright") {
            ok = ok && value.find("MIT License") != std::string::npos;
        } else {
            ok = ok && !value.empty();
        }
    }
    std::printf("%s\n", ok ? "version resource as expected" : "version resource differs");
    return ok ? 0 : 1;
}
