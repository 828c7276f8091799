#include "frm_main.h"

#include "local_ip.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QFile>
#include <QFontMetrics>
#include <QHeaderView>
#include <QPainter>
#include <QScreen>
#include <QUrl>
#include <array>
#include <system_error>
#include <utility>

namespace fs = std::filesystem;
using tovimo::ColCheck;
using tovimo::ColTitle;
using tovimo::ColumnCount;

namespace {

// The grid's columns as the layout gives them.
constexpr std::array<int, ColumnCount> kColumnWidths = {25, 250, 80, 250, 200};

// The status bar's panels as the layout gives them.
std::vector<TStatusBar::Panel> LayoutPanels() {
    return {
        {QStringLiteral("Ready"), 250, Qt::AlignLeft},
        {QStringLiteral("Server IP: "), 80, Qt::AlignRight},
        {QStringLiteral("127.0.0.1"), 130, Qt::AlignLeft},
        {QStringLiteral("Total Widgets: "), 110, Qt::AlignRight},
        {QStringLiteral("0"), 60, Qt::AlignLeft},
        {QStringLiteral("Selected: "), 80, Qt::AlignRight},
        {QStringLiteral("0"), 60, Qt::AlignLeft},
    };
}

std::string PathText(const fs::path& p) {
    const auto u8 = p.u8string();
    return std::string(u8.begin(), u8.end());
}

bool EndsWithSeparator(const std::string& text) {
    return !text.empty() &&
           (text.back() == '/' || (fs::path::preferred_separator == '\\' && text.back() == '\\'));
}

std::string WithSeparator(std::string text) {
    if (!EndsWithSeparator(text)) {
        text += static_cast<char>(fs::path::preferred_separator);
    }
    return text;
}

QString ToQString(const fs::path& p) {
#ifdef _WIN32
    return QString::fromStdWString(p.native());
#else
    return QFile::decodeName(QByteArray::fromStdString(p.native()));
#endif
}

// An error of a handler, carried to the window to be raised again from its event().
class TErrorEvent : public QEvent {
public:
    static QEvent::Type Kind() {
        static const auto kind = static_cast<QEvent::Type>(QEvent::registerEventType());
        return kind;
    }
    explicit TErrorEvent(std::exception_ptr e) : QEvent(Kind()), error(std::move(e)) {}
    std::exception_ptr error;
};

} // namespace

TFrmMain::TFrmMain(const fs::path& exeDir, tovimo::ServerOptions serverOptions, QWidget* parent)
    : QMainWindow(parent), Scan(Widgets, *this), IdHTTPServer1(Widgets, serverOptions),
      exeDir_(exeDir) {
    setupUi(this);

    StringGrid1->setModel(&Widgets);
    QHeaderView* header = StringGrid1->horizontalHeader();
    header->setSectionResizeMode(QHeaderView::Interactive);
    header->setSectionsClickable(true); // hot tracking; a click does not sort
    header->setSortIndicatorShown(false);
    header->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    for (int col = 0; col < ColumnCount; ++col) {
        header->resizeSection(col, kColumnWidths[col]);
    }
    StringGrid1->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    StatusBar1->SetPanels(LayoutPanels());

    connect(Button1, &QPushButton::clicked, this, [this] { Guard([this] { Button1Click(); }); });
    connect(Button2, &QPushButton::clicked, this, [this] { Guard([this] { Button2Click(); }); });
    connect(Button3, &QPushButton::clicked, this, [this] { Guard([this] { Button3Click(); }); });
    connect(Button4, &QPushButton::clicked, this, [this] { Guard([this] { Button4Click(); }); });
    connect(&Widgets, &tovimo::Catalogue::checkToggled, this, [this](int row) {
        Guard([this, row] {
            const auto state = Widgets.IsChecked(row) ? Qt::Checked : Qt::Unchecked;
            StringGrid1CheckboxToggled(ColCheck, row, state);
        });
    });
    connect(StringGrid1, &TStringGrid::drawCell, this,
            [this](QPainter& canvas, int col, int row, const QRect& rect, QStyle::State state) {
                GuardLater([&] { StringGrid1DrawCell(canvas, col, row, rect, state); });
            });
    connect(StringGrid1, &TStringGrid::keyPress, this,
            [this](QChar& key) { Guard([&] { StringGrid1KeyPress(key); }); });
    connect(StringGrid1, &TStringGrid::resized, this,
            [this] { Guard([this] { StringGrid1Resize(); }); });
    connect(StatusBar1, &TStatusBar::resized, this,
            [this] { Guard([this] { StatusBar1Resize(); }); });

    Button4->setFocus(); // the first focused control
    Guard([this] { FormCreate(); });
}

TFrmMain::~TFrmMain() {
    try {
        FormDestroy();
    } catch (...) {
        // Nothing can be shown any more; the catalogue's rows go with it anyway.
    }
    StringGrid1->setModel(nullptr);
}

template <class F> void TFrmMain::Guard(F&& handler) {
    try {
        handler();
    } catch (...) {
        RaiseFromEvent(std::current_exception(), false);
    }
}

template <class F> void TFrmMain::GuardLater(F&& handler) {
    try {
        handler();
    } catch (...) {
        RaiseFromEvent(std::current_exception(), true);
    }
}

void TFrmMain::RaiseFromEvent(std::exception_ptr error, bool later) {
    if (later) {
        QCoreApplication::postEvent(this, new TErrorEvent(std::move(error)));
    } else {
        TErrorEvent event(std::move(error));
        QCoreApplication::sendEvent(this, &event);
    }
}

bool TFrmMain::event(QEvent* event) {
    if (event->type() == TErrorEvent::Kind()) {
        std::rethrow_exception(static_cast<TErrorEvent*>(event)->error);
    }
    return QMainWindow::event(event);
}

// ---- Lifecycle ----

void TFrmMain::FormCreate() {
    WidgetsDir = WithSeparator(WithSeparator(PathText(exeDir_)) + "widgets");
    WidgetsDirPath = exeDir_ / "widgets";
    std::error_code ec;
    fs::create_directories(WidgetsDirPath, ec); // a folder that cannot be made just stays empty
    StringGrid1->horizontalHeader()->setFixedHeight(27);
    Widgets.ClearWidgets();
    StatusBar1->SetPanelText(PanelServerIp, QString::fromStdString(tovimo::GetLocalIP()));
    SelectionList.Clear();
    SelectionFile = WithSeparator(PathText(exeDir_)) + "selected.txt";
    SelectionFilePath = exeDir_ / "selected.txt";
    tovimo::LoadSelectionFile(SelectionFilePath, SelectionFile, SelectionList);
}

void TFrmMain::FormClose() {
    // During a scan the packages not reached yet keep their ticks.
    tovimo::SaveSelection(Widgets, SelectionList, &Scan);
    tovimo::WriteSelectionFile(SelectionFilePath, SelectionFile, SelectionList);
}

void TFrmMain::FormDestroy() {
    Widgets.ClearWidgets();
    SelectionList.Clear();
}

void TFrmMain::ScanWidgets() {
    Scan.Run(WidgetsDir, WidgetsDirPath, SelectionList, SelectedCount);
}

void TFrmMain::closeEvent(QCloseEvent* event) {
    event->ignore(); // the window stays open unless FormClose gets through
    FormClose();
    event->accept();
    endRequested_ = true;
}

void TFrmMain::showEvent(QShowEvent* event) {
    if (!shown_ && isWindow()) {
        shown_ = true;
        if (const QScreen* s = screen()) {
            setGeometry(
                QStyle::alignedRect(Qt::LeftToRight, Qt::AlignCenter, size(), s->geometry()));
        }
    }
    QMainWindow::showEvent(event);
}

// ---- Handlers ----

void TFrmMain::Button1Click() {
    SelectedCount = Widgets.SetAllChecked(true);
    SetPanelNumber(PanelSelected, SelectedCount);
}

void TFrmMain::Button2Click() {
    SelectedCount = Widgets.SetAllChecked(false);
    SetPanelNumber(PanelSelected, SelectedCount);
}

void TFrmMain::Button3Click() {
    if (Scan.Running()) {
        return; // a nested rescan would drop unreached ticks and list packages twice
    }
    tovimo::SaveSelection(Widgets, SelectionList);
    ScanWidgets();
}

void TFrmMain::Button4Click() {
    std::error_code ec;
    if (!fs::is_directory(WidgetsDirPath, ec)) {
        return; // nothing to open, and nothing is shown
    }
    QDesktopServices::openUrl(QUrl::fromLocalFile(ToQString(WidgetsDirPath)));
}

void TFrmMain::StringGrid1DrawCell(QPainter& Canvas, int aCol, int aRow, const QRect& aRect,
                                   QStyle::State) {
    if (aRow == 0) {
        return;
    }
    if (aCol == ColTitle) {
        Canvas.fillRect(aRect, Canvas.brush());
        if (const QImage* icon = Widgets.RowIcon(aRow)) {
            const int boxHeight =
                StringGrid1->verticalHeader()->defaultSectionSize() - IconBoxHeightLess;
            const QRect box(aRect.left() + IconMargin, aRect.top() + IconMargin, IconBoxWidth,
                            boxHeight);
            Canvas.setRenderHint(QPainter::SmoothPixmapTransform);
            Canvas.drawImage(box, *icon); // stretched: neither aspect nor size survives
        }
        if (const auto title = Widgets.RowTitle(aRow)) {
            const QString text = QString::fromStdString(*title);
            const int h = QFontMetrics(Canvas.font()).height();
            const int bottom = aRect.top() + aRect.height(); // exclusive
            const int y = (aRect.top() + bottom - h) / 2;
            const int x = aRect.left() + TitleLeft;
            Canvas.drawText(QRect(x, y, QWIDGETSIZE_MAX, h),
                            Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, text);
        }
    } else if (aCol == ColCheck) {
        StringGrid1->DefaultDrawCell(Canvas, aCol, aRow, aRect, QStyle::State_Enabled);
    }
}

void TFrmMain::StringGrid1KeyPress(QChar& Key) {
    const QModelIndex current = StringGrid1->currentIndex();
    // Space on the check box column is the grid's own toggle; the header row is never current.
    if (Key != QLatin1Char(' ') || !current.isValid() || current.column() <= ColCheck) {
        return;
    }
    const int row = current.row() + 1;
    Widgets.FlipCheckByNumber(row);
    StringGrid1CheckboxToggled(ColCheck, row, Qt::Checked);
}

void TFrmMain::StringGrid1CheckboxToggled(int aCol, int aRow, Qt::CheckState) {
    if (Widgets.Cell(aCol, aRow) == "1") {
        ++SelectedCount;
    } else {
        --SelectedCount;
    }
    SetPanelNumber(PanelSelected, SelectedCount);
}

void TFrmMain::StringGrid1Resize() {
    QHeaderView* header = StringGrid1->horizontalHeader();
    int sum = 0;
    for (int col = 0; col < ColumnCount; ++col) {
        sum += header->sectionSize(col);
    }
    const int x = StringGrid1->width() - sum + header->sectionSize(tovimo::ColDescription);
    if (x > 0) {
        header->resizeSection(tovimo::ColDescription, x);
    }
}

void TFrmMain::StatusBar1Resize() {
    int sum = 0;
    for (int panel = 1; panel < StatusBar1->PanelCount(); ++panel) {
        sum += StatusBar1->PanelWidth(panel);
    }
    const int x = StatusBar1->width() - sum;
    if (x > 0) {
        StatusBar1->SetPanelWidth(PanelStatus, x);
    }
}

// ---- tovimo::ScanHost ----

void TFrmMain::SetStatusText(const std::string& text) {
    StatusBar1->SetPanelText(PanelStatus, QString::fromStdString(text));
}

void TFrmMain::SetProgress(int position) {
    ProgressBar1->setValue(position);
}

void TFrmMain::SetProgressVisible(bool visible) {
    ProgressBar1->setVisible(visible);
}

void TFrmMain::Yield() {
    // Packages are read faster than a screen shows them: while a scan runs, the grid (rows and
    // scroll bars) repaints at most once a frame, not at every package. Input is handled at
    // every yield all the same.
    QWidget* grid = StringGrid1;
    const bool frameDue = !gridFrame_.isValid() || gridFrame_.elapsed() >= kGridFrameMs;
    if (frameDue) {
        gridFrame_.start();
    }
    grid->setUpdatesEnabled(frameDue); // enabling again schedules one repaint of the grid
    QCoreApplication::processEvents();
    grid->setUpdatesEnabled(false);
}

void TFrmMain::ShowCatalogue(bool empty) {
    StringGrid1->setUpdatesEnabled(true);
    gridFrame_.invalidate();
    Label1->setVisible(empty);
    StringGrid1->setVisible(!empty);
    if (empty) {
        return;
    }
    StringGrid1->setFocus();
    if (!StringGrid1->currentIndex().isValid()) {
        StringGrid1->selectionModel()->setCurrentIndex(Widgets.index(0, ColCheck),
                                                       QItemSelectionModel::ClearAndSelect |
                                                           QItemSelectionModel::Rows);
    }
}

void TFrmMain::SetCounts(int packages, int selected) {
    SetPanelNumber(PanelTotal, packages);
    SetPanelNumber(PanelSelected, selected);
}

void TFrmMain::SetPanelNumber(int panel, int value) {
    StatusBar1->SetPanelText(panel, QString::number(value));
}
