/*
 * Thin helpers for the log's Start/Stop button and its memos; the logging flag lives as a dynamic
 * property on the button.
 */
#include "ui/log_panel.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextBlock>
#include <QTextDocumentFragment>

namespace kalvex {
namespace {
constexpr const char* kTag = "Tag";
}

int LoggingTag(const QPushButton& button) { return button.property(kTag).toInt(); }

void ToggleLogging(QPushButton& button) {
    // toInt() reads an unset property as 0, so a button never toggled counts as off, and its first
    // press starts logging.
    const bool off = LoggingTag(button) == 0;
    button.setText(off ? QStringLiteral("Stop") : QStringLiteral("Start"));
    button.setProperty(kTag, off ? 1 : 0);
}

void AppendLogLine(QPlainTextEdit& memo, const QString& line) { memo.appendPlainText(line); }

void CopyAll(QPlainTextEdit& memo) {
    memo.selectAll();
    QGuiApplication::clipboard()->setText(memo.textCursor().selection().toPlainText());
}

void SetMemoLine(QPlainTextEdit& memo, int index, const QString& text) {
    QTextCursor cursor(memo.document()->findBlockByNumber(index));
    // Selecting to the block's end makes insertText replace the old line instead of inserting in
    // front of it.
    cursor.movePosition(QTextCursor::EndOfBlock, QTextCursor::KeepAnchor);
    cursor.insertText(text);
}

}  // namespace kalvex
