#pragma once
// FrmMain: the program's one window. Its controls come from frm_main.ui; its handlers keep the
// names of the control and event they serve and call into the catalogue, scan and service.

#include "catalogue.h"
#include "folder_scan.h"
#include "http_server.h"
#include "selection.h"
#include "status_bar.h"
#include "string_grid.h"
#include "ui_frm_main.h"

#include <QElapsedTimer>
#include <QMainWindow>
#include <QStyle>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <string>

class QCloseEvent;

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

class TFrmMain : public QMainWindow, public Ui::FrmMain, public tovimo::ScanHost {
    Q_OBJECT
public:
    // Title painting: the icon box starts 3 pixels in from the cell's corner, is 49 wide and as
    // high as a package row less 6; the title starts 10 pixels after it.
    static constexpr int IconMargin = 3;
    static constexpr int IconBoxWidth = 49;
    static constexpr int IconBoxHeightLess = 6;
    static constexpr int TitleGap = 10;
    static constexpr int TitleLeft = IconMargin + IconBoxWidth + TitleGap;

    // `exeDir` is the folder treated as the executable's: the widgets folder and "selected.txt"
    // live there.
    explicit TFrmMain(const std::filesystem::path& exeDir, tovimo::ServerOptions serverOptions = {},
                      QWidget* parent = nullptr);
    ~TFrmMain() override;

    // ---- Fields ----
    std::string WidgetsDir;               // text, ends with a separator
    std::filesystem::path WidgetsDirPath; // the same folder as the file system knows it
    std::string SelectionFile;            // text
    std::filesystem::path SelectionFilePath;
    tovimo::SelectionList SelectionList;
    int32_t SelectedCount = 0;
    tovimo::Catalogue Widgets; // the grid's rows
    tovimo::FolderScan Scan;
    tovimo::HttpServer IdHTTPServer1; // last: released first, while the catalogue still exists

    // ---- Lifecycle (the application shell drives these) ----
    void FormCreate();
    void FormClose();
    void FormDestroy();
    void ScanWidgets();
    // The application's end request: the window has been closed.
    bool EndRequested() const override { return endRequested_; }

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

    // ---- tovimo::ScanHost ----
    void SetStatusText(const std::string& text) override;
    void SetProgress(int position) override;
    void SetProgressVisible(bool visible) override;
    void Yield() override;
    void ShowCatalogue(bool empty) override;
    void SetCounts(int packages, int selected) override;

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

    static constexpr int kGridFrameMs = 40;
    std::filesystem::path exeDir_;
    QElapsedTimer gridFrame_; // when the rows last repainted during a scan
    bool endRequested_ = false;
    bool shown_ = false;
};
