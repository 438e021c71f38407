#pragma once

#include <QIcon>

namespace tombolix {

// The program icon in all its drawn sizes (packaging/icons), for the windows and the tray.
QIcon programIcon();

} // namespace tombolix
