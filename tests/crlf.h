// What text becomes on a Windows text-mode stream, for the tests of both kinds.
#pragma once

#include <string>

// `text` with each LF as CR LF.
inline std::string crlf_of(const std::string& text) {
    std::string crlf;
    for (const char c : text) {
        if (c == '\n') {
            crlf += '\r';
        }
        crlf += c;
    }
    return crlf;
}
