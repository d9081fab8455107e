// The process's standard output and standard input as the default console
// handler uses them: text goes to file descriptor 1 through the process's one
// writer (the printing natives' too), lines come from
// file descriptor 0 through one process-wide buffer. The host interpreter's
// own stream objects and their buffers are not involved.
#pragma once
#include <string>
#include <string_view>

namespace qv::embed {

// Writes all of the text to standard output and flushes it; a failing write
// is given up silently.
void write_stdout(std::string_view text);

// The next line of standard input without its "\n" or "\r\n"; the empty text
// at the end of input, on a read error, and for a line that is not valid UTF-8
// (whose bytes are consumed). A last line without a line end is returned as is.
std::string read_stdin_line();

}  // namespace qv::embed
