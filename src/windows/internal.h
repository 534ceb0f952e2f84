// What the Windows files share among themselves, and what unit tests reach of them that Wine
// cannot show.
#pragma once

// windows.h first: the other Windows headers build on it.
#include <windows.h>

#include <string>

// Command line (process.cpp): fills `out` with argument 1 of the wide command line and
// returns true if it has one.
[[nodiscard]] bool wide_argument(std::wstring& out);

// Interrupts (process.cpp): waits `ms` milliseconds, or less where an interrupt comes
// meanwhile; true when one came, which ends the run.
[[nodiscard]] bool interrupted_within(DWORD ms);

// Paths (paths.cpp). A wide name in UTF-8, as the index's names are kept: the tool's own
// names are ASCII, and a link's target may have any name.
[[nodiscard]] std::string utf8(const std::wstring& name);

// The \\?\ form of the full path `full`, which no MAX_PATH limit applies to: a drive's path
// gets \\?\ in front, a share's \\server\share\... becomes \\?\UNC\server\share\..., and a
// path already in the \\?\ form stays as it is.
[[nodiscard]] std::wstring long_path_form(const std::wstring& full);

// The full path of `name` in its \\?\ form: a deep working folder takes any name the file
// system does.
[[nodiscard]] std::wstring full_path(const std::string& name);

// The index's file (index_file.cpp): of a file's attributes, those a new file is given: the
// ones any caller may set (hidden, system, archive, not content indexed, offline, temporary),
// not those the file system keeps (compressed, encrypted, sparse, a reparse point, the cloud
// bits), nor read-only.
[[nodiscard]] unsigned long givable_attributes(unsigned long attributes);
