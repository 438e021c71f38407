#pragma once

#include "shell/mainform.h"

namespace tombolix {

// The real program's window parts: the stored settings, the selection dialog and the sound players.
MainForm::Parts programParts(const QString &commandLine);

// From now on the user is told in the window when songs go on in silence for want of a sound server or
// device, and when sound is back.
void tellWhenSilent(MainForm &window);

} // namespace tombolix
