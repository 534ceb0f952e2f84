// The least any indexer must do: measure the list, read it whole into one heap block, write
// every byte once to a new file and once to standard output, and replace map_index durably:
// the new file flushed to the disk, renamed over map_index, and (on POSIX) the folder flushed.
// bench/run times tarvok against it, on Linux and, built as a Windows program, under Wine.
#include <fcntl.h>
#include <sys/stat.h>
#if defined(_WIN32)
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    if (argc != 2) {
        return 1;
    }
#if defined(_WIN32)
    // Standard output as the tool has it for the echo: binary, fully buffered.
    _setmode(_fileno(stdout), _O_BINARY);
    std::setvbuf(stdout, nullptr, _IOFBF, std::size_t{64} * 1024);
#endif
    std::FILE* in = std::fopen(argv[1], "rb");
    struct stat info {};
    if (in == nullptr || fstat(fileno(in), &info) != 0) {
        return 1;
    }
    const auto size = static_cast<std::size_t>(info.st_size);
    auto* bytes = static_cast<unsigned char*>(std::malloc(size + 1));
    std::FILE* out = std::fopen("floor_copy", "wb");
    if (bytes == nullptr || out == nullptr || std::fread(bytes, 1, size, in) != size) {
        return 1;
    }
    bool ok = std::fwrite(bytes, 1, size, out) == size &&
              std::fwrite(bytes, 1, size, stdout) == size && std::fflush(out) == 0;
#if defined(_WIN32)
    ok = ok && _commit(_fileno(out)) == 0;
#else
    ok = ok && fsync(fileno(out)) == 0;
#endif
    ok = std::fclose(out) == 0 && std::fflush(stdout) == 0 && ok;
#if defined(_WIN32)
    ok = ok && MoveFileExA("floor_copy", "map_index",
                           MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
#else
    ok = ok && std::rename("floor_copy", "map_index") == 0;
#endif
#if !defined(_WIN32)
    const int folder = open(".", O_RDONLY | O_DIRECTORY);
    if (folder >= 0) {
        fsync(folder);
        close(folder);
    }
#endif
    std::free(bytes);
    std::fclose(in);
    return ok ? 0 : 1;
}
