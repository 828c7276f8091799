/*
 * Checks tovimo::IsJournalStream against real descriptors: it accepts only the descriptor's own
 * device and inode numbers in decimal, joined by a colon. Two temporary files supply the numbers,
 * and the table varies the matching text.
 */
#include "stderr_log.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>

namespace {

// Owns the open file and closes it once, so it must not be copied: the copy would close the same
// file again. While both files are open, their inode numbers differ.
struct TempFile {
    std::FILE* file = std::tmpfile();
    ~TempFile() { std::fclose(file); }
    int fd() const { return fileno(file); }
    struct stat Stat() const {
        struct stat st {};
        // ASSERT_EQ cannot stand in a function that returns a value. After a failure the zeroed st
        // is returned.
        EXPECT_EQ(::fstat(fd(), &st), 0);
        return st;
    }
};

TEST(IsJournalStream, OnlyTheDeviceAndInodeOfTheDescriptorItself) {
    const TempFile stream;
    const TempFile other;
    const std::string dev = std::to_string(stream.Stat().st_dev);
    const std::string ino = std::to_string(stream.Stat().st_ino);
    const std::string otherIno = std::to_string(other.Stat().st_ino);
    // Number parsers often accept a leading space or sign, or stop at the first odd character;
    // here the whole text must match. For inode 131, "1310" is refused, and so is a number too
    // large for 64 bits.
    const struct {
        std::string value;
        bool journal;
    } cases[] = {
        {dev + ":" + ino, true},
        {dev + ":" + otherIno, false}, // stderr was redirected after systemd set it up
        {std::to_string(stream.Stat().st_dev + 1) + ":" + ino, false},
        {"", false},
        {":", false},
        {dev, false},
        {dev + ":", false},
        {":" + ino, false},
        {dev + ":" + ino + " ", false},
        {" " + dev + ":" + ino, false},
        {"+" + dev + ":" + ino, false},
        {dev + ":-" + ino, false},
        {dev + ":" + ino + ":0", false},
        {dev + ":" + ino + "0", false},
        {dev + ":99999999999999999999999999", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tovimo::IsJournalStream(stream.fd(), c.value.c_str()), c.journal)
            << "JOURNAL_STREAM=" << c.value;
    }
    EXPECT_FALSE(tovimo::IsJournalStream(stream.fd(), nullptr));
    EXPECT_FALSE(tovimo::IsJournalStream(-1, (dev + ":" + ino).c_str()));
}

} // namespace
