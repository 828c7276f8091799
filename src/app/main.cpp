#include "command_line.h"
#include "main_sequence.h"
#include "read_widget.h"

#include <string>
#include <vector>

int main(int argc, char** argv) {
    tovimo::PrepareArchiveReading();
    // Help, version and a bad command line answer before any application object exists.
    const auto parsed = tovimo::ParseCommandLine(std::vector<std::string>(argv, argv + argc));
    if (const auto status = tovimo::AnswerWithoutRunning(parsed)) {
        return *status;
    }
    // Every option is ours; Qt sees only the program's name, so a folder named like one of Qt's
    // own options cannot reach its parser.
    return tovimo::RunTovimoWidgets(argc > 0 ? 1 : 0, argv, std::get<tovimo::CommandLine>(parsed));
}
