/*
 * Binds the settings interface to a single store, built from the path given at construction.
 */
#pragma once

#include "settings/settingsmodule.h"
#include "shell/settingsgateway.h"

namespace tombolix {

// The settings procedures over the settings file.
class StoredSettings final : public SettingsGateway {
public:
    explicit StoredSettings(const QString &path) : store_(path) {}

    void StampVersion() override;
    void LoadSettings(Options &options, QString &PrevFilePath) override;
    bool StoreSettings(const Options &options, const QString &PrevFilePath) override;
    bool StoreSaveSettingsFlag(const Options &options) override;

private:
    // All four overrides work on this one object, and it ends with its owner.
    RegistryStore store_;
};

} // namespace tombolix
