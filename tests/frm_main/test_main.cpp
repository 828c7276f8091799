// One QApplication for every test. Like the program's own, it catches what a handler throws
// and records it instead of showing the error box.
#include "window_fixture.h"

#include <QApplication>
#include <gtest/gtest.h>

namespace {

class RecordingApplication : public QApplication {
public:
    using QApplication::QApplication;
    bool notify(QObject* receiver, QEvent* event) override {
        try {
            return QApplication::notify(receiver, event);
        } catch (const std::exception& e) {
            HandlerErrors().push_back(e.what());
        } catch (...) {
            HandlerErrors().push_back("(unknown error)");
        }
        return false;
    }
};

} // namespace

std::vector<std::string>& HandlerErrors() {
    static std::vector<std::string> errors;
    return errors;
}

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    ::testing::InitGoogleTest(&argc, argv);
    RecordingApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
