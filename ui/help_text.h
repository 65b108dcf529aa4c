#pragma once
// The help text that the "?" button shows, one entry per line.

#include <QStringList>

namespace kalvex {

const QStringList& HelpText();

}  // namespace kalvex
