// tarvok: turns a list of custom map names into the binary map index `map_index`.
#include <cstdint>
#include <cstdio>
#include <memory>
#include <new>
#include <string>

#include "failure.h"
#include "list.h"
#include "map_index.h"
#include "map_list.h"
#include "pending_file.h"
#include "run_process.h"

namespace {

struct list_read {
    failure failed;                          // why it could not be read; kind `none` if it was
    std::unique_ptr<unsigned char[]> bytes;  // the whole list, exactly `size` bytes
    std::int32_t size;                       // bytes the file holds
    std::int32_t got;                        // bytes the single read delivered
};

// Reads the whole regular file behind `in` into one block of exactly its size, in one read.
// Prints nothing.
list_read read_list(std::FILE* in) {
    list_read list{{failure_kind::none, 0}, nullptr, 0, 0};
    const std::int64_t size = regular_file_size(in);
    if (size < 0) {
        list.failed = {failure_kind::list_not_regular, 0};
        return list;
    }
    // The index stores sizes as signed 32-bit values.
    if (size > INT32_MAX) {
        list.failed = {failure_kind::too_large, 0};
        return list;
    }
    list.size = static_cast<std::int32_t>(size);
    const auto bytes = static_cast<std::size_t>(list.size);
    list.bytes.reset(new (std::nothrow) unsigned char[bytes]);
    if (!list.bytes) {
        list.failed = {failure_kind::no_memory, 0};
        return list;
    }
    ready_list_block(list.bytes.get(), bytes);
    list.got = static_cast<std::int32_t>(std::fread(list.bytes.get(), 1, bytes, in));
    if (list.got != list.size) {
        list.failed = std::ferror(in) != 0 ? last_failure() : failure{failure_kind::short_read, 0};
    }
    return list;
}

// The one line on standard error that says why the run failed at `name`: its control bytes
// escaped (a line feed as \n, others as \xHH), so that a name cannot break it in two.
void print_reason(const char* name, const failure& failed) {
    std::string shown;
    for (const char* at = name; *at != '\0'; ++at) {
        const auto byte = static_cast<unsigned char>(*at);
        if (byte == '\n') {
            shown += "\\n";
        } else if (byte == '\r') {
            shown += "\\r";
        } else if (byte == '\t') {
            shown += "\\t";
        } else if (byte < 0x20 || byte == 0x7F) {
            const char digits[] = "0123456789abcdef";
            shown += "\\x";
            shown += digits[byte >> 4];
            shown += digits[byte & 0xF];
        } else {
            shown += *at;
        }
    }
    std::fflush(stdout);
    std::fprintf(stderr, "tarvok: %s: %s\n", shown.c_str(), failure_text(failed).c_str());
}

// Ends a run that failed at `name`: the message `message` and the name on standard output,
// then the reason line. Status 1.
int fail(const char* message, const char* name, const failure& failed) {
    std::printf("%s %s\n", message, name);
    print_reason(name, failed);
    return 1;
}

// Ends a run whose list `argument` could not be read as `list` says.
int fail_to_read(const list_read& list, const char* argument) {
    switch (list.failed.kind) {
        case failure_kind::list_not_regular:
            return fail("Error cannot read file:", argument, list.failed);
        case failure_kind::too_large:
            return fail("Error file too large:", argument, list.failed);
        case failure_kind::no_memory:
            return fail("Error not enough memory for file:", argument, list.failed);
        default:
            std::printf("Something went wrong! Couldn't read the whole file!...\n");
            std::printf("Expected size: %ld, read: %ld\n", static_cast<long>(list.size),
                        static_cast<long>(list.got));
            print_reason(argument, list.failed);
            return 1;
    }
}

}  // namespace

void print_usage() {
    // Plain text, not formats: the percent sign is part of the banner.
    std::fputs("\n", stdout);
    std::fputs("+---------------------------------+\n", stdout);
    std::fputs("|    Quellbrandistomervaniuth     |\n", stdout);
    std::fputs("+---------------------------------+\n", stdout);
    std::fputs("\nUsage:\n", stdout);
    std::fputs("% tarvok.exe [name]\n", stdout);
    std::fputs("\nname\tname of intermediate file created by 'tarvok.bat'\n", stdout);
}

namespace {

// The whole run, from the argument check to the exit status.
int run(int argc, char** argv) {
    failure failed{failure_kind::system, 0};
    if (!prepare_process(remove_pending_on_interrupt, failed)) {
        // Standard error may be the descriptor that stayed closed: then this goes nowhere.
        print_reason(null_device, failed);
        return 1;
    }
    const command_line line = read_command_line(argc, argv);
    if (line.words != 2) {
        print_usage();
        // After the banner, as every reason line follows its message.
        std::fflush(stdout);
        std::fprintf(stderr, "tarvok: one argument is needed: the map list's path\n");
        return 1;
    }
    const char* argument = line.list_shown.c_str();
    // Standard output may be fully buffered (see prepare_process): the progress lines are
    // flushed as they are printed.
    std::printf("Trying to process %s...Int size is %i \n", argument,
                static_cast<int>(sizeof(std::int32_t)));
    std::fflush(stdout);

    std::FILE* in = open_list(argv[1], failed);
    if (in == nullptr) {
        return fail("Error cannot find or open file:", argument, failed);
    }
    // The new index goes to a file of its own and replaces the old one only when complete,
    // so a failed run leaves the old index as it was.
    pending_file index{};
    if (!create_pending(index)) {
        std::fclose(in);
        return fail("Error cannot create file:", index_file_name, index.failed);
    }
    list_read list = read_list(in);
    std::fclose(in);
    const std::unique_ptr<unsigned char[]> buffers(
        new (std::nothrow) unsigned char[pass_buffers_size]);
    // The writing pass's buffers are the list's working memory: the same message.
    if (list.failed.kind == failure_kind::none && !buffers) {
        list.failed = {failure_kind::no_memory, 0};
    }
    // A failed run's pending file is discarded as it goes out of scope.
    if (list.failed.kind != failure_kind::none) {
        return fail_to_read(list, argument);
    }

    std::printf("Counting custom maps...");
    std::fflush(stdout);
    const std::int32_t count = scan_map_list(list.bytes.get(), list.size);
    std::printf("..done!\n");
    std::printf("Number of custom maps: %d\n", static_cast<int>(count));
    std::fflush(stdout);
    // Where the index is made under its own name (an append-only folder), only now: a name
    // made there stays for good.
    if (!open_pending(index)) {
        return fail("Error cannot create file:", index_file_name, index.failed);
    }

    const echo_line_end line_end = begin_echo();
    // A write of the index that falls short without an error of the system's is then a full
    // disk, not whatever error an earlier call left.
    clear_last_error();
    const bool written = write_map_index(list.bytes.get(), count, index.output.stream, list.size,
                                         stdout, buffers.get(), line_end);
    if (!written) {
        failed = write_failure();
    }
    end_echo();
    // The whole echo out before the new index is in place: after that, the run is done.
    std::fflush(stdout);
    if (!written) {
        return fail("Error cannot write file:", index_file_name, failed);
    }
    switch (commit_pending(index)) {
        case commit_status::placed:
            break;
        case commit_status::write_failed:
            return fail("Error cannot write file:", index_file_name, index.failed);
        case commit_status::rename_failed:
            return fail("Error cannot create file:", index_file_name, index.failed);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const int status = run(argc, argv);
    // A console window that a double-click opened closes with the process: what it shows is
    // kept a moment, with a word on how the tool is meant to be run.
    keep_window_after_a_double_click();
    return status;
}
