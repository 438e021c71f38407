/*
 * Gathers the PNG resources, 16 to 256 pixels, into one QIcon that picks by size.
 */
#include "shell/programicon.h"

using namespace Qt::StringLiterals;

namespace tombolix {

QIcon programIcon() {
    QIcon icon;
    for (int size : {16, 22, 24, 32, 48, 64, 128, 256})
        icon.addFile(u":/tombolix/icons/tombolix-%1.png"_s.arg(size), QSize(size, size));
    return icon;
}

} // namespace tombolix
