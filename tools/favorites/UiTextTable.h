// The interface texts of the favorites tool, by section and index; an unknown section or index gives
// an empty text. Built on first use; read-only afterwards, so any thread may read it.
#pragma once

#include <QString>

namespace caskel {

QString UiText(const QString& section, int index);
// The text with "%1" replaced by the argument (every occurrence).
QString UiText(const QString& section, int index, const QString& arg);

}  // namespace caskel
