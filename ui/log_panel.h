#pragma once
// The measurement log: the Start/Stop toggle with its flag in the button's Tag, the log
// lines and "Copy all". Window thread.

#include <QString>

class QPlainTextEdit;
class QPushButton;

namespace kalvex {

// The logging flag kept in the Tag of the Start/Stop button: 0 off, 1 on.
int LoggingTag(const QPushButton& button);

// Start/Stop: flips the button's text and its Tag.
void ToggleLogging(QPushButton& button);

// Appends one line; the memo's text keeps growing (no limit on lines).
void AppendLogLine(QPlainTextEdit& memo, const QString& line);

// Selects the whole log and puts it on the clipboard as plain text; the text stays
// selected.
void CopyAll(QPlainTextEdit& memo);

// Replaces line `index` (from 0) of a memo that has at least index + 1 lines.
void SetMemoLine(QPlainTextEdit& memo, int index, const QString& text);

}  // namespace kalvex
