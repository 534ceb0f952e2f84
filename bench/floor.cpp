// The least any indexer must do: measure the list, read it whole into one heap block, write
// every byte once to a file and once to standard output, and flush the file and its folder to
// the disk as a durable replace does. bench/run times tarvok against it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    if (argc != 2) {
        return 1;
    }
    std::FILE* in = std::fopen(argv[1], "rb");
    struct stat info;
    if (in == nullptr || fstat(fileno(in), &info) != 0) {
        return 1;
    }
    const auto size = static_cast<std::size_t>(info.st_size);
    auto* bytes = static_cast<unsigned char*>(std::malloc(size + 1));
    std::FILE* out = std::fopen("floor_copy", "wb");
    if (bytes == nullptr || out == nullptr || std::fread(bytes, 1, size, in) != size) {
        return 1;
    }
    const bool ok = std::fwrite(bytes, 1, size, out) == size &&
                    std::fwrite(bytes, 1, size, stdout) == size && std::fflush(out) == 0 &&
                    fsync(fileno(out)) == 0 && std::fclose(out) == 0 && std::fflush(stdout) == 0;
    const int folder = open(".", O_RDONLY | O_DIRECTORY);
    if (folder >= 0) {
        fsync(folder);
        close(folder);
    }
    std::free(bytes);
    std::fclose(in);
    return ok ? 0 : 1;
}
