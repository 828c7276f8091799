// Build step: writes the application icon as PNG files (Linux desktop) and an .ico (Windows).
//   tovimo-make-icons OUTDIR  ->  OUTDIR/tovimo-widgets-<size>.png, OUTDIR/tovimo-widgets.ico
#include "app_icon.h"

#include <QDir>
#include <QSaveFile>
#include <cstdio>

// Gives 2 for a wrong call and 1 when something cannot be written, so that a build stops there.
// PNG files saved before a failure stay in the folder.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTDIR\n", argv[0]);
        return 2;
    }
    const QString out = QString::fromLocal8Bit(argv[1]);
    if (!QDir().mkpath(out)) {
        std::fprintf(stderr, "cannot create %s\n", argv[1]);
        return 1;
    }
    for (int size : tovimo::kIconSizes) {
        const QImage image = tovimo::DrawAppIcon(size);
        const QString name = out + QStringLiteral("/tovimo-widgets-%1.png").arg(size);
        if (!image.save(name, "PNG")) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(name));
            return 1;
        }
    }
    // QSaveFile writes to a temporary file and puts it in place only at commit(), so a failed
    // write leaves an earlier .ico as it was.
    QSaveFile ico(out + QStringLiteral("/tovimo-widgets.ico"));
    if (!ico.open(QIODevice::WriteOnly) || ico.write(tovimo::IcoFile(tovimo::kIcoImages)) < 0 ||
        !ico.commit()) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(ico.fileName()));
        return 1;
    }
    return 0;
}
