// Reading a small INI text whole, for the runtime's parameter store and the
// station's plant file: only a regular file is read, never more than a set
// number of bytes, and the open does not wait (a FIFO, a terminal or a
// device such as /dev/zero is refused at once instead of blocking the
// reader or feeding it without end).  The text is then checked line by
// line before inih sees it, because inih cuts a line longer than its buffer
// into pieces and reads each piece as a line of its own.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace text_file {

// The largest parameter or plant file read: far above any plant's.
constexpr std::size_t max_file_bytes = 1 << 20;

// inih reads a line in pieces of 199 characters (its buffer is 200 bytes):
// a line of up to 199 characters comes in one piece, its line end in the
// next, which reads as an empty line.
constexpr std::size_t max_line_chars = 199;

struct ReadResult {
    bool ok = false;
    int error = 0;        // the system's error number when the file could not be opened or read
    std::string problem;  // otherwise why it was refused: "not a regular file", "larger than ..."
};

// Reads the file at path into text.
ReadResult read(const std::string& path, std::string& text, std::size_t limit = max_file_bytes);

// The same for a secret (a password, a token): the path itself must be the
// file (a symbolic link is refused), and the open file, looked at through
// its descriptor, must belong to this process's user (or root) and be
// readable and writable by its owner only.
ReadResult read_private(const std::string& path, std::string& text, std::size_t limit = 4096);

// Whether path is a regular file, looked at through a descriptor opened
// without waiting (for a file that another library opens by its name, such
// as a driver that dlopen loads).
ReadResult check_regular(const std::string& path);

// The first line that inih would not read as written: longer than
// max_line_chars (its line end not counted) or holding a NUL, which would
// end the text there.  line is 1-based, 0 when every line is sound.
struct LineProblem {
    int line = 0;
    std::string problem;
};
LineProblem check_lines(std::string_view text, std::size_t max_chars = max_line_chars);

}  // namespace text_file
