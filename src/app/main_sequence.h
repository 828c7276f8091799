#pragma once
// The program's main sequence.

#include "application.h"
#include "close_on_signals.h"
#include "command_line.h"
#include "http_server.h"

#include <filesystem>

namespace tovimo {

// From the creation of the main window to the end of the event loop: creates FrmMain for
// `exeDir`, switches its server on (the "Error" dialog and an end without showing the window
// when that fails), shows the window, starts the first scan and then runs the event loop until
// the window is closed. `closer`, when given, turns its signals into the close box's close at
// every moment of that (see the .cpp). Gives the exit status: 1 after a failed start, else 0.
int MainSequence(TApplication& app, const std::filesystem::path& exeDir,
                 ServerOptions serverOptions = {}, CloseOnSignals* closer = nullptr);

// The whole program: names the application, makes the application object and runs the main
// sequence for the folder and port of `commandLine` (the executable's folder by default).
int RunTovimoWidgets(int argc, char** argv, const CommandLine& commandLine = {});

} // namespace tovimo
