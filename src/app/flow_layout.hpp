#pragma once
// A layout that places its items left to right and starts a new line when the next item would
// not fit, so a row of controls wraps instead of being cut off in a narrow window. The last item
// may stretch: it then takes the rest of its line when its preferred width fits there, else it
// starts a line of its own. Lines are as high as their highest item; items are centred in them.

#include <QLayout>
#include <QList>
#include <QRect>
#include <QSize>

namespace dovrel {

class FlowLayout : public QLayout {
  public:
    explicit FlowLayout(QWidget* parent = nullptr, int spacing = 6);
    ~FlowLayout() override;

    // Whether the last item takes the rest of its line.
    void set_last_stretches(bool stretches) { last_stretches_ = stretches; }

    void addItem(QLayoutItem* item) override;
    int count() const override { return static_cast<int>(items_.size()); }
    QLayoutItem* itemAt(int index) const override;
    QLayoutItem* takeAt(int index) override;
    Qt::Orientations expandingDirections() const override { return {}; }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize minimumSize() const override;
    QSize sizeHint() const override;
    void setGeometry(const QRect& rect) override;

  private:
    // Lays the items out in `rect` (only measures when `apply` is false); returns the height used.
    int arrange(const QRect& rect, bool apply) const;

    QList<QLayoutItem*> items_;
    int gap_;
    bool last_stretches_ = false;
    int last_needed_ = -1;  // the height last asked of the layout around
};

}  // namespace dovrel
