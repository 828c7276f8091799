#pragma once
// Lines on stderr, which is a terminal, a file, or under systemd the journal.

#include <string>

namespace tovimo {

// syslog's priorities, as the journal reads them from the start of a line.
enum class LogLevel { Error = 3, Warning = 4, Info = 6 };

// True when `journalStream` (the value of JOURNAL_STREAM, "device:inode" in decimal) names the
// file that `fd` is open on: systemd connected that descriptor to the journal. False for no value
// or one of another form.
bool IsJournalStream(int fd, const char* journalStream);

// Writes `line` and a line end to stderr in one write, so that lines of several threads never
// interleave. Where stderr is the journal's stream (decided at the first line), the line begins
// with its priority ("<3>"), so that "journalctl -p err" finds the errors; elsewhere it is bare.
void LogLine(LogLevel level, const std::string& line);

} // namespace tovimo
