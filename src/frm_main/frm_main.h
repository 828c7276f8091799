#pragma once
// FrmMain: the program's window, one face of the core. Its handlers keep the names of the
// control and event they serve and forward to the core; what it shows comes from the core's
// signals. Its controls come from frm_main.ui and are reached through the accessors below.

#include "core.h"
#include "grid_model.h"

#include <QElapsedTimer>
#include <QMainWindow>
#include <QStyle>
#include <QTimer>
#include <exception>
#include <filesystem>
#include <memory>

class QCloseEvent;
class QLabel;
class QFrame;
class QProgressBar;
class QPushButton;
class TStatusBar;
class TStringGrid;

namespace Ui {
class FrmMain;
}

// The status bar's panels, numbered from 0.
enum StatusPanel : int {
    PanelStatus = 0,
    PanelServerIpLabel = 1,
    PanelServerIp = 2,
    PanelTotalLabel = 3,
    PanelTotal = 4,
    PanelSelectedLabel = 5,
    PanelSelected = 6,
};

class TFrmMain : public QMainWindow {
    Q_OBJECT
public:
    // Title painting: the icon box starts 3 pixels in from the cell's corner, is 49 wide and as
    // high as a package row less 6; the title starts 10 pixels after it.
    static constexpr int IconMargin = 3;
    static constexpr int IconBoxWidth = 49;
    static constexpr int IconBoxHeightLess = 6;
    static constexpr int TitleGap = 10;
    static constexpr int TitleLeft = IconMargin + IconBoxWidth + TitleGap;

    // A face of `core`, which the application owns and which outlives the window.
    explicit TFrmMain(tovimo::Core& core, QWidget* parent = nullptr);
    ~TFrmMain() override;

    tovimo::Core& Core() { return core_; }
    const tovimo::Core& Core() const { return core_; }

    // ---- Lifecycle (the application shell drives these) ----
    void FormCreate();
    void FormClose();
    void FormDestroy();
    void ScanWidgets(); // starts the scan; it runs on in the event loop
    bool EndRequested() const { return core_.EndRequested(); }

    // ---- Handlers ----
    void Button1Click();
    void Button2Click();
    void Button3Click();
    void Button4Click();
    void StringGrid1DrawCell(QPainter& Canvas, int aCol, int aRow, const QRect& aRect,
                             QStyle::State aState);
    void StringGrid1KeyPress(QChar& Key);
    void StringGrid1CheckboxToggled(int aCol, int aRow, Qt::CheckState aState);
    void StringGrid1Resize();
    void StatusBar1Resize();

    // ---- Controls ----
    QPushButton* Button1() const;
    QPushButton* Button2() const;
    QPushButton* Button3() const;
    QPushButton* Button4() const;
    QLabel* Label1() const;
    QFrame* Panel1() const;
    QProgressBar* ProgressBar1() const;
    TStatusBar* StatusBar1() const;
    TStringGrid* StringGrid1() const;
    GridModel& Model() { return model_; }

protected:
    bool event(QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    // Runs a handler reached through a signal. Its error is raised again from an event of this
    // window, so that the application's error handler sees it as it sees any handler's error,
    // and it never unwinds through Qt's signal code.
    template <class F> void Guard(F&& handler);
    // For handlers inside a paint: the error is raised once the paint is over.
    template <class F> void GuardLater(F&& handler);
    void RaiseFromEvent(std::exception_ptr error, bool later);
    void SetPanelNumber(int panel, int value);
    void ScanStepped();
    void ShowFrame();
    void ShowCatalogue(bool empty);

    // While a scan fills the grid it repaints ten times a second: more costs the scan time and
    // shows no more, since rows arrive far faster than anyone reads them.
    static constexpr int kGridFrameMs = 100;
    std::unique_ptr<Ui::FrmMain> ui_;
    tovimo::Core& core_;
    GridModel model_;
    QElapsedTimer gridFrame_; // when the rows last repainted during a scan
    QTimer nextFrame_;        // the next repaint while the scan waits for a package
    bool shown_ = false;
};
