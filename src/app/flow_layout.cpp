#include "app/flow_layout.hpp"

#include <QWidget>
#include <algorithm>
#include <vector>

namespace dovrel {

FlowLayout::FlowLayout(QWidget* parent, int spacing) : QLayout(parent), gap_(spacing) {}

FlowLayout::~FlowLayout() {
    while (QLayoutItem* item = takeAt(0)) delete item;
}

void FlowLayout::addItem(QLayoutItem* item) {
    items_.append(item);
}

QLayoutItem* FlowLayout::itemAt(int index) const {
    return index >= 0 && index < items_.size() ? items_.at(index) : nullptr;
}

QLayoutItem* FlowLayout::takeAt(int index) {
    return index >= 0 && index < items_.size() ? items_.takeAt(index) : nullptr;
}

int FlowLayout::heightForWidth(int width) const {
    return arrange(QRect(0, 0, width, 0), false);
}

QSize FlowLayout::minimumSize() const {
    // Every item on a line of its own is the narrowest the layout can be.
    QSize size;
    for (const QLayoutItem* item : items_) size = size.expandedTo(item->minimumSize());
    const QMargins m = contentsMargins();
    return size + QSize(m.left() + m.right(), m.top() + m.bottom());
}

QSize FlowLayout::sizeHint() const {
    // All items on one line.
    int width = 0;
    int height = 0;
    for (const QLayoutItem* item : items_) {
        if (item->isEmpty()) continue;
        const QSize hint = item->sizeHint();
        width += (width > 0 ? gap_ : 0) + hint.width();
        height = std::max(height, hint.height());
    }
    const QMargins m = contentsMargins();
    return QSize(width + m.left() + m.right(), height + m.top() + m.bottom());
}

void FlowLayout::setGeometry(const QRect& rect) {
    QLayout::setGeometry(rect);
    const int needed = arrange(rect, true);
    // A change of an item (a longer status text) can change the number of lines without a
    // change of the width: the layout around then has to ask for the new height.
    if (needed != rect.height() && needed != last_needed_ && parentWidget() != nullptr) {
        last_needed_ = needed;
        parentWidget()->updateGeometry();
    }
}

int FlowLayout::arrange(const QRect& rect, bool apply) const {
    const QRect area = rect.marginsRemoved(contentsMargins());
    struct Placed {
        QLayoutItem* item;
        int x;
        int width;
    };
    std::vector<Placed> line;
    int y = area.y();
    int line_height = 0;

    const auto finish_line = [&] {
        if (apply)
            for (const Placed& p : line) {
                const int h = std::min(p.item->sizeHint().height(), line_height);
                p.item->setGeometry(QRect(p.x, y + (line_height - h) / 2, p.width, h));
            }
        line.clear();
    };

    int x = area.x();
    for (qsizetype i = 0; i < items_.size(); ++i) {
        QLayoutItem* item = items_.at(i);
        if (item->isEmpty()) continue;
        const bool stretches = last_stretches_ && i == items_.size() - 1;
        // A stretching item stays on the line only where its whole text fits; on a line of its
        // own it takes the full width, and shortens its text only if even that is too narrow.
        const int wanted = stretches ? std::min(item->sizeHint().width(), area.width())
                                     : item->sizeHint().width();
        if (!line.empty() && x + wanted > area.right() + 1) {
            finish_line();
            y += line_height + gap_;
            line_height = 0;
            x = area.x();
        }
        int width = stretches ? std::max(wanted, area.right() + 1 - x) : wanted;
        width = std::min(width, std::max(area.width(), item->minimumSize().width()));
        line.push_back({item, x, width});
        line_height = std::max(line_height, item->sizeHint().height());
        x += width + gap_;
    }
    const int used = line.empty() && y == area.y() ? 0 : y + line_height - rect.y();
    finish_line();
    const QMargins m = contentsMargins();
    return used + m.bottom() + (used == 0 ? m.top() : 0);
}

}  // namespace dovrel
