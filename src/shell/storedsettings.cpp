#include "storedsettings.h"

namespace tombolix {

void StoredSettings::StampVersion() {
    tombolix::StampVersion(store_, QByteArrayLiteral("1.6"));
}

void StoredSettings::LoadSettings(Options &options, QString &PrevFilePath) {
    tombolix::LoadSettings(store_, options, PrevFilePath);
}

void StoredSettings::StoreSettings(const Options &options, const QString &PrevFilePath) {
    tombolix::StoreSettings(store_, options, PrevFilePath);
}

void StoredSettings::StoreSaveSettingsFlag(const Options &options) {
    tombolix::StoreSaveSettingsFlag(store_, options);
}

} // namespace tombolix
