#pragma once

#include "selection/filedialogs.h"
#include "selection/fileselectionform.h"
#include "shell/selectiongateway.h"

#include <QPointer>

namespace tombolix {

// The song selection over the "Select Files" dialog: keeps its state across openings and opens at most
// one dialog at a time.
class DialogSelection final : public SelectionGateway {
public:
    // `volumes` lists the drives the dialog offers; empty: the mounted volumes.
    explicit DialogSelection(VolumeLister volumes = {}) : volumes_(std::move(volumes)) {}
    ~DialogSelection() override;

    QString &PrevFilePath() override { return state_.PrevFilePath; }
    void showSelectFiles(Engine &engine, MessageSink &messages, QWidget *parent) override;
    void loadStartupList(Engine &engine, MessageSink &messages, const QString &fileName) override;
    void dropSelection(Engine &engine, MessageSink &messages, const QList<QUrl> &urls) override;
    void closeAll() override;

    const SelectionState &state() const { return state_; }

private:
    SelectionState state_;
    QtFileDialogs dialogs_;
    VolumeLister volumes_;
    QPointer<FileSelectionForm> form_;
};

} // namespace tombolix
