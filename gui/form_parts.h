#pragma once
// The three form parts that both tabs are assembled from.

#include <QGroupBox>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <optional>
#include <string>
#include <vector>

class QCheckBox;
class QComboBox;
class QDoubleSpinBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QSpinBox;

namespace corvane {

struct RunOption;

// The option's tooltip from the option table.
QString option_tooltip(const RunOption& option);

// A check box labelled `label` that switches its spin box, off at first: the spin box takes the
// option's range and initial value (and decimals, for real numbers), both its tooltip.
void make_switched_spin(const RunOption& option, const QString& label, QCheckBox*& check, QSpinBox*& spin);
void make_switched_spin(const RunOption& option, const QString& label, QCheckBox*& check,
                        QDoubleSpinBox*& spin);

// The user's list of input files and folders with a live count of the audio files it resolves to.
class InputFileListWidget : public QWidget {
    Q_OBJECT
public:
    InputFileListWidget();

    // The sorted distinct audio files that the entries stand for, scanned afresh on every call.
    // Earlier runs' folders met in the walk go to `skipped_run_folders` when given, and the lines
    // for inputs that could not be read to `unreadable`.
    std::vector<std::string> resolved_files(std::vector<std::string>* skipped_run_folders = nullptr,
                                            std::vector<std::string>* unreadable = nullptr) const;

    // Paths exactly as the dialogs gave them, in the order added; duplicates allowed. The list
    // widget is refilled from it on every change, so row i shows entry i.
    QStringList input_paths;
    QListWidget* input_list = nullptr;
    QLabel* resolved_label = nullptr;

public slots:
    void add_files();
    void add_folder();
    void remove_selected();
    void clear_inputs();
    void refresh();
};

// The choice of output format and output folder.
class OutputRow : public QWidget {
    Q_OBJECT
public:
    OutputRow();

    QString output_dir;  // empty until a folder was chosen
    QComboBox* format_combo = nullptr;
    QLineEdit* output_edit = nullptr;

public slots:
    void choose_output_folder();
};

// The optional train/val/test split of source files.
class SplitGroup : public QGroupBox {
    Q_OBJECT
public:
    SplitGroup();

    // The message to show when the split is on and its percentages do not sum to 100.
    std::optional<QString> validate() const;
    // The percentages' sum; absent when the split is off.
    std::optional<int> split_total() const;

    QCheckBox* split_check = nullptr;
    QSpinBox* train_pct_spin = nullptr;
    QSpinBox* val_pct_spin = nullptr;
    QSpinBox* test_pct_spin = nullptr;
};

}  // namespace corvane
