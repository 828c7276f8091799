/*
 * Writes log lines to stderr and puts a priority in front when stderr is the journal's own stream.
 * LogLine asks IsJournalStream once and keeps the answer for the life of the process.
 */
#include "stderr_log.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

namespace tovimo {

namespace {

// A decimal number that takes up the whole of [first, last).
template <typename Number> bool ParseWhole(const char* first, const char* last, Number& out) {
    // from_chars would take a minus sign for a signed Number; asking for a digit first also turns
    // away an empty part, as in "8:".
    if (first == last || *first < '0' || *first > '9') {
        return false;
    }
    const auto [end, error] = std::from_chars(first, last, out);
    return error == std::errc() && end == last;
}

} // namespace

bool IsJournalStream(int fd, const char* journalStream) {
    if (journalStream == nullptr) {
        return false;
    }
    const char* end = journalStream + std::strlen(journalStream);
    const char* colon = std::strchr(journalStream, ':');
    unsigned long long device = 0;
    unsigned long long inode = 0;
    if (colon == nullptr || !ParseWhole(journalStream, colon, device) ||
        !ParseWhole(colon + 1, end, inode)) {
        return false;
    }
    // Both numbers must match, because the variable is inherited even by a process whose stderr
    // was since redirected to a file.
    struct stat st {};
    return ::fstat(fd, &st) == 0 && static_cast<unsigned long long>(st.st_dev) == device &&
           static_cast<unsigned long long>(st.st_ino) == inode;
}

void LogLine(LogLevel level, const std::string& line) {
    static const bool journal = IsJournalStream(2, std::getenv("JOURNAL_STREAM"));
    std::string text;
    if (journal) {
        text = "<" + std::to_string(static_cast<int>(level)) + ">";
    }
    text += line;
    text += '\n';
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

} // namespace tovimo
