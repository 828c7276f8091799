/*
 * Connects the window's controls to the core and shows what the core reports. Clicks, keys and
 * resizes pass through Guard() to handlers that mostly forward to the core, while the core's
 * signals update the status bar, progress bar and grid. During a scan, ScanStepped() and
 * ShowFrame() share gridFrame_ and nextFrame_ to limit grid repaints, and ShowCatalogue() ends
 * that throttling. Grid rows count the header as row 0, whereas the model and the core count
 * packages from 0, so handlers that receive grid rows subtract one.
 */
#include "frm_main.h"

#include "icon_image.h"
#include "status_bar.h"
#include "string_grid.h"
#include "ui_frm_main.h"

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
    // The order must match the StatusPanel numbers, because later updates address panels by index.
    // The first width is only a start: StatusBar1Resize() gives that panel the space the others
    // leave.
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

// Native paths are wide strings on Windows and bytes elsewhere, where decodeName() applies Qt's
// file name encoding.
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
    // The type number is registered with Qt on the first call and kept, so the sender and event()
    // compare against the same value.
    static QEvent::Type Kind() {
        static const auto kind = static_cast<QEvent::Type>(QEvent::registerEventType());
        return kind;
    }
    explicit TErrorEvent(std::exception_ptr e) : QEvent(Kind()), error(std::move(e)) {}
    std::exception_ptr error;
};

} // namespace

TFrmMain::TFrmMain(tovimo::Core& core, QWidget* parent)
    : QMainWindow(parent), ui_(std::make_unique<Ui::FrmMain>()), core_(core), model_(core_) {
    ui_->setupUi(this);

    TStringGrid* grid = ui_->StringGrid1;
    grid->setModel(&model_);
    QHeaderView* header = grid->horizontalHeader();
    header->setSectionResizeMode(QHeaderView::Interactive);
    header->setSectionsClickable(true); // hot tracking; a click does not sort
    header->setSortIndicatorShown(false);
    header->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    for (int col = 0; col < ColumnCount; ++col) {
        header->resizeSection(col, kColumnWidths[col]);
    }
    grid->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    ui_->StatusBar1->SetPanels(LayoutPanels());

    connect(ui_->Button1, &QPushButton::clicked, this,
            [this] { Guard([this] { Button1Click(); }); });
    connect(ui_->Button2, &QPushButton::clicked, this,
            [this] { Guard([this] { Button2Click(); }); });
    connect(ui_->Button3, &QPushButton::clicked, this,
            [this] { Guard([this] { Button3Click(); }); });
    connect(ui_->Button4, &QPushButton::clicked, this,
            [this] { Guard([this] { Button4Click(); }); });
    // The model reports a package row from 0 and the handler expects a grid row, so package 0 is
    // passed as row 1. The state is the one the box is about to take, read before the toggle.
    connect(&model_, &GridModel::checkBoxToggled, this, [this](int row) {
        Guard([this, row] {
            const auto state = core_.Widgets().At(row).checked ? Qt::Unchecked : Qt::Checked;
            StringGrid1CheckboxToggled(ColCheck, row + 1, state);
        });
    });
    // Painting is under way when this runs, so an error is posted for later instead of being sent
    // at once.
    connect(grid, &TStringGrid::drawCell, this,
            [this](QPainter& canvas, int col, int row, const QRect& rect, QStyle::State state) {
                GuardLater([&] { StringGrid1DrawCell(canvas, col, row, rect, state); });
            });
    connect(grid, &TStringGrid::keyPress, this,
            [this](QChar& key) { Guard([&] { StringGrid1KeyPress(key); }); });
    connect(grid, &TStringGrid::resized, this, [this] { Guard([this] { StringGrid1Resize(); }); });
    connect(ui_->StatusBar1, &TStatusBar::resized, this,
            [this] { Guard([this] { StatusBar1Resize(); }); });

    // What the core reports.
    connect(&core_, &tovimo::Core::statusTextChanged, this,
            [this](const QString& text) { ui_->StatusBar1->SetPanelText(PanelStatus, text); });
    connect(&core_, &tovimo::Core::serverAddressChanged, this,
            [this](const QString& text) { ui_->StatusBar1->SetPanelText(PanelServerIp, text); });
    connect(&core_, &tovimo::Core::progressChanged, ui_->ProgressBar1, &QProgressBar::setValue);
    connect(&core_, &tovimo::Core::progressVisibleChanged, ui_->ProgressBar1,
            &QProgressBar::setVisible);
    connect(&core_, &tovimo::Core::selectedCountChanged, this,
            [this](int selected) { SetPanelNumber(PanelSelected, selected); });
    connect(&core_, &tovimo::Core::countsChanged, this, [this](int packages, int selected) {
        SetPanelNumber(PanelTotal, packages);
        SetPanelNumber(PanelSelected, selected);
    });
    // An invalid timer makes the first step of a new scan repaint at once.
    connect(&core_, &tovimo::Core::scanStarted, this, [this] { gridFrame_.invalidate(); });
    connect(&core_, &tovimo::Core::scanStepped, this, &TFrmMain::ScanStepped);
    nextFrame_.setSingleShot(true);
    connect(&nextFrame_, &QTimer::timeout, this, &TFrmMain::ShowFrame);
    connect(&core_, &tovimo::Core::scanFinished, this, &TFrmMain::ShowCatalogue);

    ui_->Button4->setFocus(); // the first focused control
    // Runs last, so that whatever the core reports while it is being created reaches connections
    // that already exist.
    Guard([this] { FormCreate(); });
}

// An exception must not leave a destructor, so errors from the core end here. The grid is a child
// widget and outlives the member model_, so it is detached from the model before the members are
// destroyed.
TFrmMain::~TFrmMain() {
    try {
        FormDestroy();
    } catch (...) {
        // Nothing can be shown any more; the catalogue's rows go with it anyway.
    }
    ui_->StringGrid1->setModel(nullptr);
}

QPushButton* TFrmMain::Button1() const {
    return ui_->Button1;
}
QPushButton* TFrmMain::Button2() const {
    return ui_->Button2;
}
QPushButton* TFrmMain::Button3() const {
    return ui_->Button3;
}
QPushButton* TFrmMain::Button4() const {
    return ui_->Button4;
}
QLabel* TFrmMain::Label1() const {
    return ui_->Label1;
}
QFrame* TFrmMain::Panel1() const {
    return ui_->Panel1;
}
QProgressBar* TFrmMain::ProgressBar1() const {
    return ui_->ProgressBar1;
}
TStatusBar* TFrmMain::StatusBar1() const {
    return ui_->StatusBar1;
}
TStringGrid* TFrmMain::StringGrid1() const {
    return ui_->StringGrid1;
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

// A posted event belongs to Qt's queue, which deletes it after delivery, so it must be on the
// heap. A sent event is handled before sendEvent() returns and can live on the stack.
void TFrmMain::RaiseFromEvent(std::exception_ptr error, bool later) {
    if (later) {
        QCoreApplication::postEvent(this, new TErrorEvent(std::move(error)));
    } else {
        TErrorEvent event(std::move(error));
        QCoreApplication::sendEvent(this, &event);
    }
}

// The stored exception leaves through event() to whatever delivered the event; all other events
// take the normal path.
bool TFrmMain::event(QEvent* event) {
    if (event->type() == TErrorEvent::Kind()) {
        std::rethrow_exception(static_cast<TErrorEvent*>(event)->error);
    }
    return QMainWindow::event(event);
}

// ---- Lifecycle ----

void TFrmMain::FormCreate() {
    ui_->StringGrid1->horizontalHeader()->setFixedHeight(27);
    core_.Create(); // paths, widgets folder, empty catalogue, server address, selection
}

void TFrmMain::FormClose() {
    core_.Close(); // during a scan the packages not reached yet keep their ticks
}

void TFrmMain::FormDestroy() {
    core_.Destroy();
}

void TFrmMain::ScanWidgets() {
    core_.ScanWidgets();
}

void TFrmMain::closeEvent(QCloseEvent* event) {
    event->ignore(); // the window stays open unless FormClose gets through
    FormClose();
    event->accept();
}

// Centres the window on its screen the first time it is shown, and leaves later showings where the
// user put it. A window of 800 by 600 on a 1920 by 1080 screen lands at 560, 240 within it. When
// embedded in another widget it is not moved.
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
    core_.SelectAll();
}

void TFrmMain::Button2Click() {
    core_.DeselectAll();
}

void TFrmMain::Button3Click() {
    core_.Refresh(); // refused while a scan runs
}

void TFrmMain::Button4Click() {
    std::error_code ec;
    // The error_code overload makes a missing or unreadable folder come back as false instead of
    // an exception.
    if (!fs::is_directory(core_.WidgetsDir(), ec)) {
        return; // nothing to open, and nothing is shown
    }
    QDesktopServices::openUrl(QUrl::fromLocalFile(ToQString(core_.WidgetsDir())));
}

// Paints the title cell itself and hands the check box cell back to the grid's default drawing;
// the header and other columns get nothing from here. The icon and the title are each optional,
// and the title keeps its left offset without an icon, so titles line up down the column.
void TFrmMain::StringGrid1DrawCell(QPainter& Canvas, int aCol, int aRow, const QRect& aRect,
                                   QStyle::State) {
    if (aRow == 0) {
        return;
    }
    if (aCol == ColTitle) {
        const tovimo::Catalogue::Row& row = core_.Widgets().At(aRow - 1);
        Canvas.fillRect(aRect, Canvas.brush());
        if (row.icon) {
            const QImage icon = tovimo::IconImage(row.icon);
            // Six pixels less than the row leaves a margin of 3 above and below: a row of 55 gives
            // a box 49 high.
            const int boxHeight =
                ui_->StringGrid1->verticalHeader()->defaultSectionSize() - IconBoxHeightLess;
            const QRect box(aRect.left() + IconMargin, aRect.top() + IconMargin, IconBoxWidth,
                            boxHeight);
            Canvas.setRenderHint(QPainter::SmoothPixmapTransform);
            Canvas.drawImage(box, icon); // stretched: neither aspect nor size survives
        }
        if (row.title) {
            const QString text = QString::fromStdString(*row.title);
            const int h = QFontMetrics(Canvas.font()).height();
            const int bottom = aRect.top() + aRect.height(); // exclusive
            // Centres the line of text in the cell: top 100, height 40 and a font height of 16
            // give (100 + 140 - 16) / 2 = 112. The very wide rectangle below keeps a long title
            // from being limited by its own layout box.
            const int y = (aRect.top() + bottom - h) / 2;
            const int x = aRect.left() + TitleLeft;
            Canvas.drawText(QRect(x, y, QWIDGETSIZE_MAX, h),
                            Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, text);
        }
    } else if (aCol == ColCheck) {
        // The cell's real state is not passed on, so selection and focus do not affect how the box
        // is drawn.
        ui_->StringGrid1->DefaultDrawCell(Canvas, aCol, aRow, aRect, QStyle::State_Enabled);
    }
}

void TFrmMain::StringGrid1KeyPress(QChar& Key) {
    const QModelIndex current = ui_->StringGrid1->currentIndex();
    // Space on the check box column is the grid's own toggle; the header row is never current.
    if (Key != QLatin1Char(' ') || !current.isValid() || current.column() <= ColCheck) {
        return;
    }
    // The current index comes from the model and already counts packages from 0, so nothing is
    // subtracted here.
    core_.Toggle(current.row());
}

// The column and the new state are ignored, because the core flips whatever the row holds now.
void TFrmMain::StringGrid1CheckboxToggled(int, int aRow, Qt::CheckState) {
    core_.Toggle(aRow - 1); // flips the row and applies the count rule
}

// Gives the description column the width the other columns leave. The layout's widths add up to
// 805, so a grid 905 wide makes the column 100 wider. When the others already fill the grid, it
// keeps its present width.
void TFrmMain::StringGrid1Resize() {
    QHeaderView* header = ui_->StringGrid1->horizontalHeader();
    int sum = 0;
    for (int col = 0; col < ColumnCount; ++col) {
        sum += header->sectionSize(col);
    }
    const int x = ui_->StringGrid1->width() - sum + header->sectionSize(tovimo::ColDescription);
    if (x > 0) {
        header->resizeSection(tovimo::ColDescription, x);
    }
}

// Panel 0 is left out of the sum because it takes the remainder. The layout's other panels add up
// to 520, so a bar 800 wide gives it 280; with no space left its width stays as it was.
void TFrmMain::StatusBar1Resize() {
    int sum = 0;
    TStatusBar* bar = ui_->StatusBar1;
    for (int panel = 1; panel < bar->PanelCount(); ++panel) {
        sum += bar->PanelWidth(panel);
    }
    const int x = bar->width() - sum;
    if (x > 0) {
        bar->SetPanelWidth(PanelStatus, x);
    }
}

// ---- What the scan shows ----

void TFrmMain::ScanStepped() {
    // Packages are read faster than a screen shows them: while a scan runs, the grid (rows and
    // scroll bars) repaints at most once a frame, not at every package. Input is handled between
    // packages all the same, and a slow package never holds a frame back for longer.
    const qint64 since = gridFrame_.isValid() ? gridFrame_.elapsed() : kGridFrameMs;
    // With no frame shown yet in this scan, the elapsed time counts as a full interval and the
    // grid is drawn immediately. A pending timer is stopped, since this frame replaces it.
    if (since >= kGridFrameMs) {
        nextFrame_.stop();
        ShowFrame();
        return;
    }
    // Keeps new rows from painting until ShowFrame() turns updates on again, so every path that
    // ends the wait has to do that.
    ui_->StringGrid1->setUpdatesEnabled(false);
    // A step 30 ms after the last frame starts the timer with 70 ms. Further steps leave a running
    // timer alone, otherwise steady arrivals would keep pushing the frame back.
    if (!nextFrame_.isActive()) {
        nextFrame_.start(static_cast<int>(kGridFrameMs - since));
    }
}

void TFrmMain::ShowFrame() {
    // Started before the repaint, so the time spent painting counts towards the interval.
    gridFrame_.start();
    TStringGrid* grid = ui_->StringGrid1;
    grid->setUpdatesEnabled(true);
    // Now, not at a later turn of the loop: by then the next package may have held it back.
    grid->repaint();
}

// Ends the scan's throttling before choosing between grid and label. Updates must be turned on
// here because the last step may have left them off with a frame still pending, and stopping the
// timer cancels that frame.
void TFrmMain::ShowCatalogue(bool empty) {
    TStringGrid* grid = ui_->StringGrid1;
    nextFrame_.stop();
    grid->setUpdatesEnabled(true);
    gridFrame_.invalidate();
    ui_->Label1->setVisible(empty);
    grid->setVisible(!empty);
    if (empty) {
        return;
    }
    grid->setFocus();
    // A current cell that survived the scan is kept; otherwise the first package's check box cell
    // becomes current with its whole row selected, so the keyboard has a place to start.
    if (!grid->currentIndex().isValid()) {
        grid->selectionModel()->setCurrentIndex(model_.index(0, ColCheck),
                                                QItemSelectionModel::ClearAndSelect |
                                                    QItemSelectionModel::Rows);
    }
}

void TFrmMain::SetPanelNumber(int panel, int value) {
    ui_->StatusBar1->SetPanelText(panel, QString::number(value));
}
