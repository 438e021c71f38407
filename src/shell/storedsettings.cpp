/*
 * Forwards each gateway call to the free procedure of the same name, with the store this object
 * holds.
 */
#include "shell/storedsettings.h"

namespace tombolix {

void StoredSettings::StampVersion() {
    // The qualifier is needed: inside the class the member's name hides the free function.
    tombolix::StampVersion(store_, QByteArrayLiteral("1.6"));
}

void StoredSettings::LoadSettings(Options &options, QString &PrevFilePath) {
    tombolix::LoadSettings(store_, options, PrevFilePath);
}

bool StoredSettings::StoreSettings(const Options &options, const QString &PrevFilePath) {
    return tombolix::StoreSettings(store_, options, PrevFilePath);
}

bool StoredSettings::StoreSaveSettingsFlag(const Options &options) {
    return tombolix::StoreSaveSettingsFlag(store_, options);
}

} // namespace tombolix
