// The program's own application object, with its message boxes and its kill replaced per test.
#include "app_fixture.h"

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    ::testing::InitGoogleTest(&argc, argv);
    tovimo::TApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
