#include "icons.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace {

// A database drum with a plug at its foot: the server's mark at any size.
QPixmap DrawDrum(int iSize, const QColor& body, const QColor& top) {
    QPixmap pm(iSize, iSize);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    const qreal s = iSize;
    const QRectF drum(s * 0.12, s * 0.06, s * 0.76, s * 0.70);
    const qreal capH = s * 0.22;

    QPainterPath side;
    side.moveTo(drum.left(), drum.top() + capH / 2);
    side.lineTo(drum.left(), drum.bottom() - capH / 2);
    side.arcTo(QRectF(drum.left(), drum.bottom() - capH, drum.width(), capH), 180, 180);
    side.lineTo(drum.right(), drum.top() + capH / 2);
    side.closeSubpath();
    p.setPen(QPen(body.darker(160), s / 16.0));
    p.setBrush(body);
    p.drawPath(side);
    p.setBrush(top);
    p.drawEllipse(QRectF(drum.left(), drum.top(), drum.width(), capH));

    // The wire: a short stem and a bar, so it reads as "served over the network".
    p.setPen(QPen(QColor(40, 40, 40), s / 10.0, Qt::SolidLine, Qt::FlatCap));
    p.drawLine(QPointF(s / 2, drum.bottom()), QPointF(s / 2, s * 0.94));
    p.drawLine(QPointF(s * 0.2, s * 0.94), QPointF(s * 0.8, s * 0.94));
    return pm;
}

}  // namespace

QIcon MainDialogIcon() {
    QIcon icon;
    for (int iSize : {16, 32}) icon.addPixmap(DrawDrum(iSize, QColor(46, 110, 190), QColor(130, 180, 235)));
    return icon;
}

QIcon TrayIcon() {
    QIcon icon;
    for (int iSize : {16, 22}) icon.addPixmap(DrawDrum(iSize, QColor(30, 140, 90), QColor(120, 210, 160)));
    return icon;
}
