// Windows test helper, built as the tool is but with a wide entry: prints how many words the C
// runtime splits its wide command line into, the program's name included.
#include <cstdio>

int wmain(int argc, wchar_t** argv) {
    (void)argv;
    std::printf("%d\n", argc);
    return 0;
}
