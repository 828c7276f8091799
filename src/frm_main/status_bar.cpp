/*
 * Keeps a list of text panels and paints them itself in place of QStatusBar's own contents. The
 * setters store a value and schedule a repaint only if it differs; paintEvent then lays the panels
 * out from the left by adding up their widths. PanelRect does the same sum, so the two must stay
 * in step or a text change would repaint the wrong area.
 */
#include "status_bar.h"

#include <QPainter>
#include <QResizeEvent>
#include <utility>

namespace {
constexpr int kTextPadding = 4;
}

TStatusBar::TStatusBar(QWidget* parent) : QStatusBar(parent) {}

bool TStatusBar::Valid(int index) const {
    Q_ASSERT(index >= 0 && index < PanelCount());
    return index >= 0 && index < PanelCount();
}

void TStatusBar::SetPanels(std::vector<Panel> panels) {
    panels_ = std::move(panels);
    update();
}

QString TStatusBar::PanelText(int index) const {
    return Valid(index) ? panels_[index].text : QString();
}

void TStatusBar::SetPanelText(int index, const QString& text) {
    if (!Valid(index) || panels_[index].text == text) {
        return;
    }
    panels_[index].text = text;
    // New text moves no other panel, so repainting this one is enough.
    update(PanelRect(index));
}

int TStatusBar::PanelWidth(int index) const {
    return Valid(index) ? panels_[index].width : 0;
}

void TStatusBar::SetPanelWidth(int index, int width) {
    if (!Valid(index) || panels_[index].width == width) {
        return;
    }
    panels_[index].width = width;
    update(); // every panel after this one moves
}

Qt::Alignment TStatusBar::PanelAlignment(int index) const {
    return Valid(index) ? panels_[index].alignment : Qt::Alignment();
}

// With widths 100, 150 and 80, panel 2 starts at 250.
QRect TStatusBar::PanelRect(int index) const {
    if (!Valid(index)) {
        return {};
    }
    int left = 0;
    for (int i = 0; i < index; ++i) {
        left += panels_[i].width;
    }
    return {left, 0, panels_[index].width, height()};
}

void TStatusBar::paintEvent(QPaintEvent*) {
    // Temporary messages of QStatusBar are not shown: the panels are the whole bar.
    QPainter p(this);
    p.fillRect(rect(), palette().window());
    const QColor divider = palette().color(QPalette::Mid);
    int left = 0;
    for (int i = 0; i < PanelCount(); ++i) {
        const Panel& panel = panels_[i];
        const QRect r(left, 0, panel.width, height());
        // Advanced before the width test, so that r alone describes this panel from here on.
        left += panel.width;
        if (r.width() <= 0) {
            continue;
        }
        p.save();
        // Keeps long text out of the next panel; the restore below lifts the clip again before the
        // divider is drawn.
        p.setClipRect(r);
        p.setPen(palette().color(QPalette::WindowText));
        p.drawText(r.adjusted(kTextPadding, 0, -kTextPadding, 0),
                   static_cast<int>(panel.alignment | Qt::AlignVCenter | Qt::TextSingleLine),
                   panel.text);
        p.restore();
        // The last panel has no divider. QRect::right() is the last pixel inside, so a panel 100
        // wide at 0 has its line at x = 99; at height 20 it runs from y = 3 to 16.
        if (i + 1 < PanelCount()) {
            p.setPen(divider);
            p.drawLine(r.right(), 3, r.right(), height() - 4);
        }
    }
}

void TStatusBar::resizeEvent(QResizeEvent* event) {
    // The base class goes first, so its own layout is done before listeners hear of the new size.
    QStatusBar::resizeEvent(event);
    if (event->size() != event->oldSize()) {
        emit resized();
    }
}
