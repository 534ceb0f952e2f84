// Property: for any list, the writing pass writes exactly the count the counting pass gave,
// every record fits the index, the names read back from the index rebuild the whole list
// under the line rules (each byte is a name byte, a line end or the byte a CR takes along),
// and the echo of each name is its bytes up to the first zero, never more.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "map_index.h"
#include "map_list.h"
#if defined(_WIN32)
#include "../tests/scratch_stream.h"
#endif

namespace {

void require(bool holds, const char* what) {
    if (!holds) {
        std::fprintf(stderr, "property broken: %s\n", what);
        std::abort();
    }
}

std::uint32_t get_le32(const std::string& bytes, std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 2])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 3])) << 24;
}

#if defined(_WIN32)
// Windows has no memory streams: a scratch file stands in (the replay runs there too).
struct memory_stream {
    std::FILE* file = open_scratch_stream();
};

std::string take(memory_stream& stream) {
    std::string text;
    std::rewind(stream.file);
    char chunk[4096];
    for (std::size_t got = 0; (got = std::fread(chunk, 1, sizeof chunk, stream.file)) > 0;) {
        text.append(chunk, got);
    }
    std::fclose(stream.file);
    return text;
}
#else
// A stream that collects what is written to it in memory.
struct memory_stream {
    char* bytes = nullptr;
    std::size_t size = 0;
    std::FILE* file = open_memstream(&bytes, &size);
};

// Closes `stream` and hands back what was written to it.
std::string take(memory_stream& stream) {
    std::fclose(stream.file);
    std::string text(stream.bytes, stream.size);
    std::free(stream.bytes);
    return text;
}
#endif

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 1u << 20) {
        return 0;
    }
    // An exact-size block, so that a read past the list is caught.
    std::vector<unsigned char> list(data, data + size);
    const auto list_size = static_cast<std::int32_t>(size);
    memory_stream index_stream;
    memory_stream echo_stream;
    require(index_stream.file != nullptr && echo_stream.file != nullptr, "memory streams");
    const std::int32_t count = scan_map_list(list.data(), list_size);
    std::vector<unsigned char> buffers(pass_buffers_size);
    require(write_map_index(list.data(), count, index_stream.file, list_size, echo_stream.file,
                            buffers.data()),
            "written");
    const std::string index = take(index_stream);
    const std::string echo = take(echo_stream);

    // Decode the index on its own terms.
    require(index.size() >= 4, "count field");
    require(get_le32(index, 0) == static_cast<std::uint32_t>(count), "count at the head");
    std::vector<std::string> names;
    for (std::size_t at = 4; at < index.size();) {
        require(index.size() - at >= 4, "length field");
        const std::uint32_t length = get_le32(index, at);
        require(length <= index.size() - at - 4, "record fits");
        names.push_back(index.substr(at + 4, length));
        at += 4 + length;
    }
    require(names.size() == static_cast<std::size_t>(count), "records as counted");

    // Rebuild the list: each name, then its line end, which a CR extends by one byte.
    std::size_t pos = 0;
    std::string expected_echo;
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::string& name = names[i];
        require(size - pos >= name.size() && std::memcmp(data + pos, name.data(), name.size()) == 0,
                "name bytes come from the list");
        require(name.find_first_of("\r\n") == std::string::npos, "no line end inside a name");
        pos += name.size();
        expected_echo += name.substr(0, name.find('\0')) + "\n";
        if (pos == size) {
            require(i + 1 == names.size(), "only the final name lacks a line end");
            break;
        }
        require(data[pos] == '\r' || data[pos] == '\n', "a line end after each name");
        pos += data[pos] == '\r' && pos + 1 < size ? 2 : 1;
    }
    require(pos == size, "every byte accounted for");
    require(echo == expected_echo, "echo up to the first zero byte");
    return 0;
}
