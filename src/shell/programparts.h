#pragma once

#include "mainform.h"

namespace tombolix {

// The real program's window parts: the stored settings, the selection dialog and the sound players.
MainForm::Parts programParts(const QString &commandLine);

} // namespace tombolix
