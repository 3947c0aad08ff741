#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>

#include <filesystem>
#include <optional>

namespace kelpforge {

// The modal file dialogs the model asks for. Every operation blocks until the user
// answers and returns none when the dialog is cancelled.
class Panels {
public:
    virtual ~Panels() = default;

    // A folder chooser: directories only, one at a time, may create new folders.
    virtual std::optional<std::filesystem::path> pickFolder(const QString& title) = 0;

    // An open panel: one existing JSON file.
    virtual std::optional<std::filesystem::path> pickJSONFile(const QString& title) = 0;

    // A save panel for a JSON file, its name field preset to `defaultFileName`.
    virtual std::optional<std::filesystem::path> saveJSONFile(const QString& title,
                                                              const QString& defaultFileName) = 0;
};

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

// Paths and Qt strings in the file system's own encoding (UTF-8 on Linux).
std::filesystem::path pathFromQString(const QString& text);
QString qStringFromPath(const std::filesystem::path& path);

} // namespace kelpforge
