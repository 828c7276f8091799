// One QCoreApplication for every test: no platform plugin, no widgets. Like the program's own
// application object it catches what an event handler throws, and records it.
#include "core_fixture.h"

#include <QCoreApplication>
#include <gtest/gtest.h>

namespace {

class RecordingApplication : public QCoreApplication {
public:
    using QCoreApplication::QCoreApplication;
    bool notify(QObject* receiver, QEvent* event) override {
        try {
            return QCoreApplication::notify(receiver, event);
        } catch (const std::exception& e) {
            EventErrors().push_back(e.what());
        } catch (...) {
            EventErrors().push_back("(unknown error)");
        }
        return false;
    }
};

} // namespace

std::vector<std::string>& EventErrors() {
    static std::vector<std::string> errors;
    return errors;
}

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    RecordingApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
