#include "command_line.h"
#include "main_sequence.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {

void Print(std::FILE* stream, const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

} // namespace

int main(int argc, char** argv) {
    // Help, version and a bad command line answer before any application object exists.
    const auto parsed = tovimo::ParseCommandLine(std::vector<std::string>(argv, argv + argc));
    if (const auto* done = std::get_if<tovimo::CommandLineExit>(&parsed)) {
        Print(stdout, done->out);
        Print(stderr, done->err);
        return done->status;
    }
    const auto& options = std::get<tovimo::CommandLine>(parsed);
    // Every option is ours; Qt sees only the program's name, so a folder named like one of Qt's
    // own options cannot reach its parser.
    return tovimo::RunTovimoWidgets(argc > 0 ? 1 : 0, argv, options);
}
