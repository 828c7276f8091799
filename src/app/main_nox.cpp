// The program of the build without a display: the headless face and the admin page only. It
// links no QtGui or QtWidgets, so it serves on machines that have no display libraries at all.

#include "command_line.h"
#include "headless.h"
#include "read_widget.h"

#include <string>
#include <vector>

int main(int argc, char** argv) {
    tovimo::PrepareArchiveReading();
    const auto parsed = tovimo::ParseCommandLine(std::vector<std::string>(argv, argv + argc));
    if (const auto status = tovimo::AnswerWithoutRunning(parsed)) {
        return *status;
    }
    // --headless or not, there is no window to open: it always runs this way.
    return tovimo::RunHeadlessProgram(argc > 0 ? 1 : 0, argv,
                                      std::get<tovimo::CommandLine>(parsed));
}
