// A line of the two sorted lists (users, connections).
#pragma once

#include <QListWidgetItem>

// Sorts as the operator reads: without regard to letter case ("alice" before "Bob"), and only
// lines that differ in case alone by their exact text, so the order is always the same.
class CListLine : public QListWidgetItem {
public:
    using QListWidgetItem::QListWidgetItem;
    bool operator<(const QListWidgetItem& other) const override {
        const int c = text().compare(other.text(), Qt::CaseInsensitive);
        return c != 0 ? c < 0 : text() < other.text();
    }
};
