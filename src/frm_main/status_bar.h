#pragma once
// StatusBar1: a status bar of fixed-width text panels, numbered from 0, with a size grip.

#include <QStatusBar>
#include <QString>
#include <vector>

class TStatusBar : public QStatusBar {
    Q_OBJECT
public:
    struct Panel {
        QString text;
        int width = 0;
        Qt::Alignment alignment = Qt::AlignLeft;
    };

    explicit TStatusBar(QWidget* parent = nullptr);

    void SetPanels(std::vector<Panel> panels);
    int PanelCount() const { return static_cast<int>(panels_.size()); }
    // Panel numbers outside 0..PanelCount()-1 are a programming error: they abort in debug builds
    // and are ignored (or read as empty) otherwise.
    QString PanelText(int index) const;
    void SetPanelText(int index, const QString& text);
    int PanelWidth(int index) const;
    void SetPanelWidth(int index, int width);
    Qt::Alignment PanelAlignment(int index) const;
    // Where panel `index` lies in the bar: panels follow one another from the left edge.
    QRect PanelRect(int index) const;

signals:
    void resized(); // StatusBar1Resize

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    bool Valid(int index) const;
    std::vector<Panel> panels_;
};
