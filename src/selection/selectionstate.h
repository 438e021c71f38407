#pragma once

#include <QString>
#include <QtGlobal>

namespace tombolix {

// What outlives one opening of the dialog; owned by the main window.
struct SelectionState {
    // Entries in the selection: while the dialog is open always its row count, never above 32767; after
    // it closes, the count it had.
    qint16 TotalFileCount = 0;
    // The folder the file list showed at the last OK; restored on the next opening.
    QString PrevFilePath;
    // The DeviceCombo entry of the last OK when it was one of the entries for every sound file, so the
    // dialog opens on it again whenever the device mode is the one that entry stands for; -1 otherwise.
    int wideEntry = -1;
};

} // namespace tombolix
