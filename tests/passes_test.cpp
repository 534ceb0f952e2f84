// The line rules, held to both passes at once: count, names, index bytes and echo.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include "crlf.h"
#include "index_format.h"
#include "map_index.h"
#include "map_list.h"
#include "scratch_stream.h"

namespace {

// put_le32 as the format spells it.
TEST(MapIndex, PutLe32IsLittleEndian) {
    unsigned char field[4];
    put_le32(field, 0x01020304u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(field), sizeof field), le32(0x01020304u));
}

std::string contents(std::FILE* file) {
    std::string text;
    std::rewind(file);
    char chunk[4096];
    std::size_t got = 0;
    while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) {
        text.append(chunk, got);
    }
    return text;
}

// The echo the rules prescribe for these names: each up to its first zero byte, then a line
// feed.
std::string echo_of(const std::vector<std::string>& names) {
    std::string echo;
    for (const std::string& name : names) {
        echo += name.substr(0, name.find('\0')) + "\n";
    }
    return echo;
}

struct pass_result {
    std::int32_t count;
    bool written;
    std::string index;
    std::string echo;
};

// Runs both passes over an exact-size copy of `input`, so that reading past it is caught
// by the sanitizers.
// `file`, emptied for the next run. Two scratch files serve every run: under Wine, a new
// file a run would cost more than the tests themselves.
std::FILE* emptied(std::FILE* file) {
    std::rewind(file);
#if defined(_WIN32)
    _chsize(_fileno(file), 0);
#else
    (void)ftruncate(fileno(file), 0);
#endif
    return file;
}

pass_result run_passes(const std::string& input, bool echo_crlf = false) {
    static std::FILE* const index_file = open_scratch_stream();
    static std::FILE* const echo_file = open_scratch_stream();
    const std::vector<unsigned char> bytes(input.begin(), input.end());
    const auto size = static_cast<std::int32_t>(bytes.size());
    std::FILE* index = emptied(index_file);
    std::FILE* echo = emptied(echo_file);
    pass_result result{};
    result.count = scan_map_list(bytes.data(), size);
    std::vector<unsigned char> buffers(pass_buffers_size);
    result.written = write_map_index(bytes.data(), result.count, index, size, echo, buffers.data(),
                                     echo_crlf ? echo_line_end::cr_lf : echo_line_end::lf);
    result.index = contents(index);
    result.echo = contents(echo);
    return result;
}

struct scan_case {
    const char* name;
    std::string input;
    std::vector<std::string> names;
    std::string echo;
};

void PrintTo(const scan_case& row, std::ostream* out) { *out << row.name; }

class LineRules : public testing::TestWithParam<scan_case> {};

TEST_P(LineRules, BothPassesAgree) {
    const scan_case& c = GetParam();
    const pass_result result = run_passes(c.input);
    EXPECT_EQ(result.count, static_cast<std::int32_t>(c.names.size()));
    EXPECT_TRUE(result.written);
    EXPECT_EQ(result.index, index_of(c.names));
    EXPECT_EQ(result.echo, c.echo);
    EXPECT_EQ(run_passes(c.input, true).echo, crlf_of(c.echo));
}

const std::string zero_name("ab\0cd", 5);

const scan_case scan_cases[] = {
    {"Empty", "", {}, ""},
    {"CrLf", "alpha\r\nbeta\r\n", {"alpha", "beta"}, "alpha\nbeta\n"},
    {"FinalNameWithoutLineEnd", "alpha\r\nbeta", {"alpha", "beta"}, "alpha\nbeta\n"},
    {"BareLf", "alpha\nbeta\n", {"alpha", "beta"}, "alpha\nbeta\n"},
    {"EmptyLine", "alpha\r\n\r\nbeta\r\n", {"alpha", "", "beta"}, "alpha\n\nbeta\n"},
    {"CrTakesTheNextByteAlong", "a\rb\rc", {"a", ""}, "a\n\n"},
    {"CrAfterCrIsSwallowed", "a\r\rb\n", {"a", "b"}, "a\nb\n"},
    {"CrBeforeOneLastByte", "a\rb", {"a"}, "a\n"},
    {"LoneCrAfterName", "a\r", {"a"}, "a\n"},
    {"LoneCrLf", "\r\n", {""}, "\n"},
    {"LoneCr", "\r", {""}, "\n"},
    {"LoneLf", "\n", {""}, "\n"},
    {"LfThenCrLf", "a\n\r\nb", {"a", "", "b"}, "a\n\nb\n"},
    {"CrLfThenLf", "x\r\n\n", {"x", ""}, "x\n\n"},
    {"NoLineEndAtAll", "abc", {"abc"}, "abc\n"},
    {"HighBytesAreOrdinary",
     "caf\xE9\r\n\x8D\xFF\r\n",
     {"caf\xE9", "\x8D\xFF"},
     "caf\xE9\n\x8D\xFF\n"},
    {"ZeroByteEndsOnlyTheEcho", zero_name + "\r\nx", {zero_name, "x"}, "ab\nx\n"},
    {"ZeroByteInFinalName", std::string("a\0", 2), {std::string("a\0", 2)}, "a\n"},
    {"NameOfOnlyAZeroByte", std::string("\0\n", 2), {std::string("\0", 1)}, "\n"},
    {"LongNameNeedsTwoLengthBytes",
     std::string(300, 'x') + "\r\n",
     {std::string(300, 'x')},
     std::string(300, 'x') + "\n"},
    // Line ends are looked for 64 bytes at a time: where a CR and what it takes along fall
    // into different blocks, the rules still hold.
    {"CrLfAcrossBlocks",
     std::string(63, 'a') + "\r\nb",
     {std::string(63, 'a'), "b"},
     std::string(63, 'a') + "\nb\n"},
    {"CrCrAcrossBlocks",
     std::string(63, 'a') + "\r\r\rb\n",
     {std::string(63, 'a'), "", ""},
     std::string(63, 'a') + "\n\n\n"},
    {"CrPairInsideBlock",
     "ab\r\r\r\nc" + std::string(70, 'd'),
     {"ab", "", "c" + std::string(70, 'd')},
     "ab\n\nc" + std::string(70, 'd') + "\n"},
    {"ZeroInOtherBlockThanLineEnd",
     std::string(70, 'a') + std::string(1, '\0') + "b\r\n",
     {std::string(70, 'a') + std::string(1, '\0') + "b"},
     std::string(70, 'a') + "\n"},
    {"ZeroInTheLastQuarterOfABlock",
     std::string(48, 'a') + std::string(1, '\0') + "b\n",
     {std::string(48, 'a') + std::string(1, '\0') + "b"},
     std::string(48, 'a') + "\n"},
    {"ZeroAfterATakenCr", std::string("a\r\r\0b\n", 6), {"a", std::string("\0b", 2)}, "a\n\n"},
    {"NamesAroundTheShortCopy",
     std::string(32, 's') + "\n" + std::string(33, 't') + "\n",
     {std::string(32, 's'), std::string(33, 't')},
     std::string(32, 's') + "\n" + std::string(33, 't') + "\n"},
};

INSTANTIATE_TEST_SUITE_P(Scan, LineRules, testing::ValuesIn(scan_cases),
                         [](const testing::TestParamInfo<scan_case>& row) {
                             return std::string(row.param.name);
                         });

// The line rules one byte after the other, as plainly as they can be put.
std::vector<std::string> names_bytewise(const std::string& list) {
    std::vector<std::string> names;
    std::size_t start = 0;
    std::size_t pos = 0;
    while (pos < list.size()) {
        if (list[pos] == '\r' || list[pos] == '\n') {
            names.push_back(list.substr(start, pos - start));
            pos += list[pos] == '\r' ? 2u : 1u;
            start = pos;
        } else {
            ++pos;
        }
    }
    if (start < list.size()) {
        names.push_back(list.substr(start));
    }
    return names;
}

TEST(LineRules, AgreeWithTheBytewiseRulesOnGeneratedLists) {
    // Lists of up to 300 bytes, heavy in CR, LF and zero, so that every mix of them meets
    // every block boundary and the list's end.
    std::uint32_t state = 12345u;
    const char alphabet[] = {'a', 'b', '\r', '\n', '\0', '\r', '\n', '\xE9'};
    for (int round = 0; round < 3000; ++round) {
        std::string list;
        state = state * 1664525u + 1013904223u;
        const std::uint32_t length = (state >> 8) % 301;
        for (std::uint32_t i = 0; i < length; ++i) {
            state = state * 1664525u + 1013904223u;
            list += alphabet[(state >> 24) % sizeof alphabet];
        }
        const std::vector<std::string> names = names_bytewise(list);
        const pass_result result = run_passes(list);
        ASSERT_EQ(result.count, static_cast<std::int32_t>(names.size())) << "round " << round;
        ASSERT_EQ(result.index, index_of(names)) << "round " << round;
        ASSERT_EQ(result.echo, echo_of(names)) << "round " << round;
    }
}

TEST(LineRules, AgreeWithTheBytewiseRulesOnLongRegularLists) {
    // Lists of a few KiB with regular line ends, as real ones are, and a few odd line ends
    // and zero bytes put in near block boundaries: long runs of regular lines and stretches
    // that need the walk from line end to line end take turns, and meet in every way.
    std::uint32_t state = 777u;
    const auto next = [&state](std::uint32_t bound) {
        state = state * 1664525u + 1013904223u;
        return (state >> 8) % bound;
    };
    const std::string odd[] = {
        "\r", "\r\r", "\r\r\n", "\n\r", std::string(1, '\0'), std::string("\r\0", 2)};
    for (int round = 0; round < 1000; ++round) {
        const bool crlf = next(2) == 0;
        const std::uint32_t size = 1000 + next(5000);
        std::string list;
        while (list.size() < size) {
            list.append(next(40), static_cast<char>('a' + next(26)));
            list += crlf ? "\r\n" : "\n";
        }
        for (std::uint32_t odd_ones = next(4); odd_ones > 0; --odd_ones) {
            const std::size_t at = (next(size / 64) * 64 + 62 + next(4)) % list.size();
            list.insert(at, odd[next(std::size(odd))]);
        }
        // The list's end: regular, cut anywhere, or a final name longer than a block.
        const std::uint32_t ending = next(3);
        if (ending == 1) {
            list.resize(list.size() - next(3));
        } else if (ending == 2) {
            list.append(64 + next(100), 'z');
        }
        const std::vector<std::string> names = names_bytewise(list);
        const pass_result result = run_passes(list);
        ASSERT_EQ(result.count, static_cast<std::int32_t>(names.size())) << "round " << round;
        ASSERT_EQ(result.index, index_of(names)) << "round " << round;
        ASSERT_EQ(result.echo, echo_of(names)) << "round " << round;
    }
}

TEST(LineRules, RegularStretchThatEndsTheList) {
    // Lists a little longer than the counting pass's 1 KiB stretch: where the stretch would
    // end the list, or leave less than a block behind it, the walk must count the end.
    for (std::size_t size = 1000; size < 1024 + 2 * 64 + 4; ++size) {
        for (const std::string ending : {"\r\n", "\n", "\r", ""}) {
            for (const int names : {1, 2}) {
                std::string list(size - ending.size(), 'n');
                if (names == 2) {
                    list[size / 2] = '\n';
                }
                list += ending;
                const std::vector<std::string> expected = names_bytewise(list);
                const pass_result result = run_passes(list);
                ASSERT_EQ(result.count, static_cast<std::int32_t>(expected.size()))
                    << size << " bytes, " << names << " names";
                ASSERT_EQ(result.index, index_of(expected)) << size << " bytes";
            }
        }
    }
}

TEST(MapIndex, NamesAroundTheOutputBufferSize) {
    // The index and the echo leave through buffers: a name that does not fit goes around
    // them, after what they hold, and what follows it still finds room.
    const std::size_t buffer = output_buffer_size;
    std::vector<std::string> long_then_short(23, "a");
    long_then_short[0] = std::string(buffer - 36, 'n');
    // Ahead of the echo by 3 bytes a name, the index alone is all but full after the long
    // name (tens of bytes left), whose line end opens a block that 20 short names share.
    std::vector<std::string> index_full_first(1000, "a");
    const std::size_t long_name = buffer - 5040 - (3000 + buffer - 5040) % 64;
    index_full_first.push_back(std::string(long_name, 'n'));
    index_full_first.insert(index_full_first.end(), 100, "a");
    const std::vector<std::vector<std::string>> lists = {
        {"a", std::string(buffer - 1, 'n'), "b"},
        {"a", std::string(buffer, 'n'), "b"},
        {"a", std::string(buffer + 1, 'n'), "b"},
        {std::string(3 * buffer + 5, 'n')},
        long_then_short,
        index_full_first,
        std::vector<std::string>(100000, ""),  // an echo of line ends only
    };
    for (const std::vector<std::string>& names : lists) {
        std::string list;
        for (const std::string& name : names) {
            list += name + "\r\n";
        }
        const pass_result result = run_passes(list);
        ASSERT_EQ(result.count, static_cast<std::int32_t>(names.size())) << list.size();
        ASSERT_TRUE(result.index == index_of(names))
            << "index of a " << list.size() << "-byte list";
        ASSERT_TRUE(result.echo == echo_of(names)) << "echo of a " << list.size() << "-byte list";
        ASSERT_TRUE(run_passes(list, true).echo == crlf_of(echo_of(names)))
            << "CR LF echo of a " << list.size() << "-byte list";
    }
}

TEST(MapIndex, WorkedExampleBytes) {
    const pass_result result = run_passes("alpha\r\nbeta\r\n");
    const std::string expected("\x02\0\0\0\x05\0\0\0alpha\x04\0\0\0beta", 21);
    EXPECT_EQ(result.index, expected);
}

TEST(MapIndex, LengthsAreLittleEndian) {
    const std::string name(0x0102, 'n');
    const pass_result result = run_passes(name);
    EXPECT_EQ(result.index.substr(0, 8), std::string("\x01\0\0\0\x02\x01\0\0", 8));
}

TEST(MapIndex, FailedWriteIsReported) {
    std::FILE* full = std::fopen("/dev/full", "wb");
    if (full == nullptr) {
        GTEST_SKIP() << "no /dev/full on this host";
    }
    std::FILE* echo = open_scratch_stream();
    const std::string input = "alpha\r\nbeta\r\n";
    const auto* bytes = reinterpret_cast<const unsigned char*>(input.data());
    const auto size = static_cast<std::int32_t>(input.size());
    std::vector<unsigned char> buffers(pass_buffers_size);
    EXPECT_FALSE(
        write_map_index(bytes, scan_map_list(bytes, size), full, size, echo, buffers.data()));
    std::fclose(full);
    std::fclose(echo);
}

TEST(MapIndex, QuickWayNearTheListsEnd) {
    // The quick way copies a short name in one fixed-size move, which must stay inside the
    // list: a block whose names end at its last bytes, then fewer bytes than a short name
    // takes, in every length, with an exact-size list (the sanitized build sees any byte past
    // it).
    for (const std::string ending : {"\n\n", "\r\n", "\n\r\n", "ab"}) {
        for (std::size_t blocks = 2; blocks <= 4; ++blocks) {
            for (std::size_t tail = 0; tail <= 40; ++tail) {
                std::string list;
                while (list.size() < blocks * 64 - ending.size()) {
                    list += "ab\n";
                }
                list.resize(blocks * 64 - ending.size(), 'c');
                list += ending;
                for (std::size_t i = 0; i < tail; ++i) {
                    list += i % 3 == 2 ? '\n' : 'd';
                }
                const std::vector<std::string> names = names_bytewise(list);
                const pass_result result = run_passes(list);
                ASSERT_EQ(result.index, index_of(names)) << list.size() << " bytes";
                ASSERT_EQ(result.echo, echo_of(names)) << list.size() << " bytes";
            }
        }
    }
}

TEST(MapIndex, LongNameWhoseZeroLiesBlocksBeforeItsEnd) {
    // The name's line end falls in a block the quick way takes (no zero byte in it or the
    // block before); its zero byte lies blocks earlier, and the echo stops there.
    for (const std::size_t zero_at : {0u, 1u, 40u, 200u}) {
        std::string list;
        for (int i = 0; i < 50; ++i) {
            list += "ab\r\n";
        }
        std::string name(600, 'y');
        name[zero_at] = '\0';
        list += name + "\r\n";
        for (int i = 0; i < 50; ++i) {
            list += "cd\r\n";
        }
        const std::vector<std::string> names = names_bytewise(list);
        const pass_result result = run_passes(list);
        ASSERT_EQ(result.index, index_of(names)) << "zero at " << zero_at;
        ASSERT_EQ(result.echo, echo_of(names)) << "zero at " << zero_at;
    }
}

#if defined(__GLIBC__)
// A stream that takes `room` bytes and fails every write after them, each write straight to
// it.
extern "C" ssize_t take_until_full(void* cookie, const char* data, std::size_t size) {
    (void)data;
    auto& room = *static_cast<std::size_t*>(cookie);
    const std::size_t taken = std::min(room, size);
    room -= taken;
    return static_cast<ssize_t>(taken);
}

std::FILE* failing_after(std::size_t& room) {
    std::FILE* file = fopencookie(&room, "wb", {nullptr, take_until_full, nullptr, nullptr});
    std::setvbuf(file, nullptr, _IONBF, 0);
    return file;
}
#endif

TEST(MapIndex, FailedEchoCostsNoIndexBytes) {
    // Once the echo's stream fails, its buffer is still emptied and never overrun (the
    // sanitized build sees any byte past it), whatever names follow: zero bytes, names
    // longer than the buffer, many short ones.
#if defined(__GLIBC__)
    std::string zeros;
    for (int i = 0; i < 40000; ++i) {
        // Shown up to the zero byte, and enough of them to fill the echo's buffer many times.
        zeros +=
            std::string(static_cast<std::size_t>(i % 40), 'z') + std::string("\0bc", 3) + "\r\n";
    }
    const std::string big(output_buffer_size + 100, 'n');
    const std::vector<std::string> lists = {
        zeros,
        "a\n" + big + "\n" + zeros,
        std::string("\0", 1) + big + "\r\n" + big + "\n" + zeros + big,
        std::string(300000, '\n'),
    };
    for (const std::size_t room : {std::size_t{0}, std::size_t{1000}, output_buffer_size + 1}) {
        for (const std::string& list : lists) {
            std::size_t left = room;
            std::FILE* echo = failing_after(left);
            std::FILE* index = open_scratch_stream();
            const auto* bytes = reinterpret_cast<const unsigned char*>(list.data());
            const std::vector<unsigned char> copy(bytes, bytes + list.size());
            const auto size = static_cast<std::int32_t>(copy.size());
            std::vector<unsigned char> buffers(pass_buffers_size);
            EXPECT_TRUE(write_map_index(copy.data(), scan_map_list(copy.data(), size), index, size,
                                        echo, buffers.data()));
            EXPECT_TRUE(contents(index) == index_of(names_bytewise(list)))
                << "index of a " << list.size() << "-byte list, echo failing after " << room;
            std::fclose(index);
            std::fclose(echo);
        }
    }
#else
    GTEST_SKIP() << "needs a custom stream (glibc)";
#endif
}

#if defined(__GLIBC__)
// An echo's stream whose write number `fails` fails once, and every other write is taken whole.
// The failed write takes nothing, as a stream's write function must say it (a negative count
// sends glibc reading past the caller's bytes).
struct fails_once {
    int fails;
    int writes;
    std::string taken;
};

extern "C" ssize_t fail_once(void* cookie, const char* data, std::size_t size) {
    auto& stream = *static_cast<fails_once*>(cookie);
    if (++stream.writes == stream.fails) {
        errno = EIO;
        return 0;
    }
    stream.taken.append(data, size);
    return static_cast<ssize_t>(size);
}

// What the writing pass over `list` leaves when its echo's write number `fails` fails once:
// whether the pass reported success, the index's bytes, and what the echo took.
struct failed_echo_run {
    bool written;
    std::string index;
    std::string echoed;
};

failed_echo_run write_with_a_failing_echo(const std::string& list, int fails) {
    fails_once stream{fails, 0, ""};
    std::FILE* echo = fopencookie(&stream, "wb", {nullptr, fail_once, nullptr, nullptr});
    std::setvbuf(echo, nullptr, _IONBF, 0);
    std::FILE* index = open_scratch_stream();
    std::vector<unsigned char> copy(list.begin(), list.end());
    const auto size = static_cast<std::int32_t>(copy.size());
    std::vector<unsigned char> buffers(pass_buffers_size);
    const bool written = write_map_index(copy.data(), scan_map_list(copy.data(), size), index, size,
                                         echo, buffers.data());
    failed_echo_run run{written, contents(index), ""};
    std::fclose(index);
    std::fclose(echo);
    run.echoed = stream.taken;
    return run;
}
#endif

TEST(MapIndex, AnEchoThatFailsOnceStaysDroppedThoughItWouldWorkAgain) {
    // A terminal that hiccups once: once a write is known to have failed, what follows could
    // be names with a gap before them, so none follows. The index is whole either way.
#if defined(__GLIBC__)
    const std::vector<std::string> names(200000, "map_name_of_some_length");
    std::string list;
    for (const std::string& name : names) {
        list += name + "\r\n";
    }
    const std::string full_echo = echo_of(names);
    ASSERT_GT(full_echo.size(), 2 * output_buffer_size) << "the echo takes a single write";
    for (const int fails : {1, 2}) {
        SCOPED_TRACE("write " + std::to_string(fails) + " fails");
        const failed_echo_run run = write_with_a_failing_echo(list, fails);
        EXPECT_TRUE(run.written);
        EXPECT_TRUE(run.index == index_of(names)) << "index differs";
        // Nothing is written after the failed write.
        EXPECT_LE(run.echoed.size(), static_cast<std::size_t>(fails) * output_buffer_size)
            << "the echo was written on after its failure";
    }
#else
    GTEST_SKIP() << "needs a custom stream (glibc)";
#endif
}

TEST(MapIndex, AfterAFailedEchoWriteANameLargerThanTheBufferIsNotEchoed) {
    // Such a name goes around the echo's buffer in a write of its own, which would work: once
    // the echo's write before it failed, it is not made.
#if defined(__GLIBC__)
    const std::string big(output_buffer_size * 2 + 3, 'n');
    const std::string list = "a\n" + big + "\nb\n";
    const failed_echo_run run = write_with_a_failing_echo(list, 1);
    EXPECT_TRUE(run.written);
    EXPECT_TRUE(run.index == index_of({"a", big, "b"})) << "index differs";
    EXPECT_EQ(run.echoed.find(big), std::string::npos) << "the long name was echoed";
#else
    GTEST_SKIP() << "needs a custom stream (glibc)";
#endif
}

TEST(MapIndex, WriteFailureInsideANameLargerThanTheBuffer) {
    // Such a name goes around the buffer in one write: a failure there, above all in the
    // last record, fails the pass.
#if defined(__GLIBC__)
    const std::string big(output_buffer_size * 2 + 3, 'n');
    for (const std::string& list : {"a\n" + big, "a\n" + big + "\r\n", big + "\nb\n"}) {
        for (const std::size_t room :
             {std::size_t{0}, std::size_t{8}, std::size_t{14}, std::size_t{5000},
              output_buffer_size, output_buffer_size * 2}) {
            std::size_t left = room;
            std::FILE* index = failing_after(left);
            std::FILE* echo = open_scratch_stream();
            const std::vector<unsigned char> copy(list.begin(), list.end());
            const auto size = static_cast<std::int32_t>(copy.size());
            std::vector<unsigned char> buffers(pass_buffers_size);
            EXPECT_FALSE(write_map_index(copy.data(), scan_map_list(copy.data(), size), index, size,
                                         echo, buffers.data()))
                << list.size() << "-byte list, index failing after " << room;
            std::fclose(index);
            std::fclose(echo);
        }
    }
#else
    GTEST_SKIP() << "needs a custom stream (glibc)";
#endif
}

}  // namespace
