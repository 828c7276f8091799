// The program's HTTP server over a catalogue built in code, for wrk to drive.
//
//   serve_bench WIDGETS_DIR CHECKED_ROWS PORT
//
// CHECKED_ROWS checked rows: the first packages below WIDGETS_DIR (by path), then small.zip and
// big.zip (only checked packages are downloadable).
// Listens on 127.0.0.1 and ::1, prints "READY <port> <small row> <big row>" and serves until
// SIGINT or SIGTERM.

#include "catalogue.h"
#include "http_server.h"

#include <QCoreApplication>

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

std::string TextOf(const std::filesystem::path& rel) {
    std::string text = rel.generic_string();
    std::replace(text.begin(), text.end(), '/', '\\');
    return text;
}

int AddPackage(tovimo::Catalogue& catalogue, const std::filesystem::path& dir,
               const std::filesystem::path& file, bool checked) {
    const std::filesystem::path rel = file.lexically_relative(dir);
    const int row = catalogue.AddRow(TextOf(rel), rel, checked);
    catalogue.StoreRead(row, "Widget " + rel.stem().string(), "1.0", "", nullptr);
    return row + 1; // as the wire numbers it
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: serve_bench WIDGETS_DIR CHECKED_ROWS PORT\n");
        return 2;
    }
    QCoreApplication app(argc, argv);
    std::string dirText = argv[1];
    if (dirText.back() != '/') {
        dirText += '/';
    }
    const std::filesystem::path dir(dirText);
    const int checkedRows = std::atoi(argv[2]);
    const int port = std::atoi(argv[3]);

    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
        const auto name = e.path().filename();
        if (e.is_regular_file() && e.path().extension() == ".zip" && name != "small.zip" &&
            name != "big.zip") {
            files.push_back(e.path());
        }
    }
    std::sort(files.begin(), files.end());
    if (checkedRows < 2 || static_cast<int>(files.size()) < checkedRows - 2) {
        std::fprintf(stderr, "only %zu packages below %s\n", files.size(), argv[1]);
        return 1;
    }

    tovimo::Catalogue catalogue;
    for (int i = 0; i < checkedRows - 2; ++i) {
        AddPackage(catalogue, dir, files[static_cast<size_t>(i)], true);
    }
    const int small = AddPackage(catalogue, dir, dir / "small.zip", true);
    const int big = AddPackage(catalogue, dir, dir / "big.zip", true);

    // Wait for the signal on this thread only: block it before any server thread exists.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    tovimo::ServerOptions options;
    options.port = static_cast<uint16_t>(port);
    options.loopbackOnly = true;
    tovimo::HttpServer server(catalogue, options);
    server.Start(dirText, dir);
    std::printf("READY %u %d %d\n", static_cast<unsigned>(server.Port()), small, big);
    std::fflush(stdout);

    int signal = 0;
    sigwait(&stop, &signal);
    server.Stop();
    return 0;
}
