#pragma once

#include "KelpforgeApp/Panels.hpp"

#include <QPointer>
#include <QString>
#include <QWidget>

#include <filesystem>
#include <optional>

namespace kelpforge {

// The panels on QFileDialog. Needs a QApplication.
class QtPanels final : public Panels {
public:
    explicit QtPanels(QWidget* parent = nullptr) : parent_(parent) {}

    // The window the dialogs are modal to; it may be created after the model.
    void setParentWidget(QWidget* parent) { parent_ = parent; }

    std::optional<std::filesystem::path> pickFolder(const QString& title) override;
    std::optional<std::filesystem::path> pickJSONFile(const QString& title) override;
    std::optional<std::filesystem::path> saveJSONFile(const QString& title,
                                                      const QString& defaultFileName) override;

private:
    QPointer<QWidget> parent_;
};

} // namespace kelpforge
