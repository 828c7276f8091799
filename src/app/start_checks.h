#pragma once
// What start-up can find out at once that would otherwise show only later: ticks lost at the
// close, a catalogue that stays empty. Nothing is created or changed by asking.

#include <filesystem>
#include <string>
#include <vector>

namespace tovimo {

// One line for stderr per problem, each the fixed text with the system's reason:
//   "selected.txt cannot be written: Permission denied; ticks will not be saved"
//   "widgets folder cannot be read: Permission denied; no packages will be found"
std::vector<std::string> StartUpProblems(const std::filesystem::path& selectionFile,
                                         const std::filesystem::path& widgetsDir);

} // namespace tovimo
