#pragma once
// Packages and pictures built at test time.

#include "../catalogue/temp_dir.h"

#include <QImage>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace fixtures {

enum class Method { Deflate, Store };

struct Entry {
    std::string name; // stored as given, bytes and separators included
    std::string data;
    Method method = Method::Deflate;
};

// Writes a ZIP archive with libzip, entries in the given order; a name ending in '/' is a
// folder entry. Throws std::runtime_error when libzip refuses.
void WriteZip(const std::filesystem::path& file, const std::vector<Entry>& entries);

void WriteFile(const std::filesystem::path& file, std::string_view bytes);

// Patching written archives. Each touches the local and the central header of every entry
// stored under `name`; returns how many headers it changed.
int SetMethodField(const std::filesystem::path& file, std::string_view name, uint16_t method);
int DamageCrcField(const std::filesystem::path& file, std::string_view name);
// Marks the entry as encrypted with a password (bit 0 of its flags); its data stays plain.
int SetEncryptedFlag(const std::filesystem::path& file, std::string_view name);
// Renames in place (same length), so that two entries can share one stored name.
int RenameEntry(const std::filesystem::path& file, std::string_view from, std::string_view to);

// Pictures of one colour, encoded in memory.
std::string Png(int w, int h);
std::string Jpeg(int w, int h);
std::string Bmp(int w, int h);
std::string Ico(int w, int h);
std::string Gif(int w, int h); // Qt writes no GIF: a small encoder of its own
// A valid PNG whose header claims w x h pixels, with a tiny image stream.
std::string PngClaiming(uint32_t w, uint32_t h);
// A complete, valid black RGB PNG of any size, compressed row by row.
std::string BlackPng(int w, int h);

// A config document: `children` is put inside <widget>...</widget>.
std::string Config(std::string_view children);

} // namespace fixtures
