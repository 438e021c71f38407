#pragma once

#include "engine/options.h"

#include <QString>

namespace tombolix {

// The settings procedures as the main window calls them at start-up and exit. The real one works on the
// stored settings file; tests record.
//
// Threading: UI thread only. Each call opens, uses and closes its store within the call; failures to read
// or write are never shown (the program then runs on its defaults); the Store calls say whether the
// values reached the store, so a save that failed can be tried again.
class SettingsGateway {
public:
    virtual ~SettingsGateway();
    // Writes the program's version into the store.
    virtual void StampVersion() = 0;
    // Sets the option and device marks and the last folder from the store; leaves what is not stored.
    virtual void LoadSettings(Options &options, QString &PrevFilePath) = 0;
    // Writes every option and device mark and the last folder.
    virtual bool StoreSettings(const Options &options, const QString &PrevFilePath) = 0;
    // Writes the "Save Settings on Exit" mark only, so the rest stays as last saved.
    virtual bool StoreSaveSettingsFlag(const Options &options) = 0;
};

} // namespace tombolix
