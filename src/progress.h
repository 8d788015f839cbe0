// The dump's progress on a user's screen: a line that the next one replaces,
// rather than a line per frame scrolling every warning away. Where standard
// output is a pipe or a file, nothing changes: a line per frame.
#pragma once

// Prints text (one line, without its line break) on standard output: on a
// terminal it ends in a carriage return, so that the next progress line
// takes its place; elsewhere in a line break, as any message.
void progress_line(const char *text);
// Ends the line a progress_line left open on a terminal, so that the text
// that follows, on standard output or error, starts on a line of its own.
// Every other writer calls it before it writes; nothing when no line is open.
void progress_end_line(void);
