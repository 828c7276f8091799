#pragma once
// Replacing a file so that readers see either the old or the new bytes, never a part.

#include <filesystem>
#include <string_view>
#include <system_error>

namespace tovimo {

// Writes `bytes` to a new file beside `file` and renames it over `file`. False when any step
// fails; the old file is then untouched and no temporary file is left behind. The path goes to
// the file system as it is (names on Linux are bytes, not always valid UTF-8). On failure
// `cause`, when given, receives the system's reason.
bool WriteFileAtomically(const std::filesystem::path& file, std::string_view bytes,
                         std::error_code* cause = nullptr);

} // namespace tovimo
