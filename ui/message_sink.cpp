/*
 * Shows each message as a modal box whose exec() blocks until the user dismisses it.
 */
#include "ui/message_sink.h"

#include <QGuiApplication>
#include <QMessageBox>

namespace kalvex {

void ModalMessageBoxes::show(MessageKind kind, const QString& text) {
    // Error gets the critical icon; Information gets none.
    QMessageBox box(kind == MessageKind::Error ? QMessageBox::Critical : QMessageBox::NoIcon,
                    QGuiApplication::applicationDisplayName(), text, QMessageBox::Ok, parent_);
    box.exec();
}

}  // namespace kalvex
